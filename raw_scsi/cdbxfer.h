// CDBXFER, the raw SCSI command library: one SCSI command to the device at an
// ABSL (board, bus, SCSI id, LUN), waiting for the outcome.
//
// Result of every operation: 0 when the command completed with GOOD status;
// otherwise nonzero, with the SCSI status in the low byte (2 CHECK CONDITION,
// 8 BUSY, ...). A command that could not be delivered at all (no such device,
// the simulator not running, a transport error) returns 0x100 | 2, so that
// callers that keep only the low byte still see CHECK CONDITION, and its
// sense reads HARDWARE ERROR.
//
// Data-in operations write at most `length` bytes to `data`; the caller
// provides at least that many. Data-out operations read exactly `length`.
// A data-in length beyond what the command's allocation length field holds
// (255 for 6-byte commands, 65535 for INQUIRY and LOG SENSE) asks for that
// field's maximum. An argument that cannot be sent as given (a data-out
// length, page code or element address too large for its field, a null
// buffer with a nonzero length) is refused without sending anything:
// 0x100 | 2, with sense ILLEGAL REQUEST, INVALID FIELD IN CDB (5/24/00).
// Undelivered commands read HARDWARE ERROR, INTERNAL TARGET FAILURE
// (4/44/00).
//
// RawGetSense fills `sense` (kRawSenseLength bytes, fixed format) with the
// sense data of the last failed command of that device, sent from any thread
// of this process; zeros when there is none. The sense is the last
// command's: any later command on the device replaces it, and RawGetSense
// hands it out once (as REQUEST SENSE does). For a simulated library it is
// fetched with REQUEST SENSE; for SG_IO it is the failed command's
// autosense. Its result is 0, or nonzero when the sense could not be
// fetched.
//
// Thread safety: calls for different devices run in parallel; calls for one
// device are serialised inside the library, but callers that pair a failed
// command with its RawGetSense hold their own lock around both.
//
// Backends, per ABSL: the simulated library (changer-sim) when the machine's
// registry lists the ABSL under the simulated libraries
// (HKLM\HARDWARE\DEVICEMAP\ChangerSim\<board>:<bus>:<id>:<lun>, see
// simulated_libraries.h), else Linux SG_IO on the /dev/sg node whose
// host:channel:target:lun is board:bus:id:lun (sysfs and /dev may be moved
// with TESSERA_SYSFS_ROOT and TESSERA_DEV_ROOT, see sg_device.h). The
// simulator sees this process as one initiator, whichever thread calls.
//
// Waits: each command has a time-out (60 s, READ ELEMENT STATUS 600 s,
// MOVE MEDIUM 1800 s, INITIALIZE ELEMENT STATUS 3600 s) at the platform's
// time scale, never below 10 s; an answer that does not come in time makes
// the command undelivered.
#pragma once

#include <stdint.h>

#if defined(CDBXFER_BUILD)
#define CDBXFER_API __attribute__((visibility("default")))
#else
#define CDBXFER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { kRawSenseLength = 32 };

CDBXFER_API uint32_t RawTestUnitReady(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun);
CDBXFER_API uint32_t RawInitElementStatus(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun);
CDBXFER_API uint32_t RawInquiry(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                uint8_t* data, uint32_t length);
CDBXFER_API uint32_t RawCompaqInquiry(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                      uint8_t* data, uint32_t length);
CDBXFER_API uint32_t RawInquiryPage(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                    uint8_t* data, uint32_t length, uint32_t page_code);
CDBXFER_API uint32_t RawModeSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                  uint8_t* data, uint32_t length, uint32_t page_control,
                                  uint32_t page_code);
// `dbd` is CDB byte 1 (8: disable block descriptors).
CDBXFER_API uint32_t RawModeSenseDbd(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                     uint8_t* data, uint32_t length, uint32_t dbd,
                                     uint32_t page_control, uint32_t page_code);
CDBXFER_API uint32_t RawModeSelect(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                   const uint8_t* data, uint32_t length);
CDBXFER_API uint32_t RawLogSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                 uint8_t* data, uint32_t length, uint32_t page_control,
                                 uint32_t page_code);
// `mode` is CDB byte 2 of READ BUFFER as the caller passes it.
CDBXFER_API uint32_t RawCompaqReadBuffer(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                         uint32_t mode, uint8_t* data, uint32_t length);
// `cdb1` is CDB byte 1 (VOLTAG bit 0x10, element type code in the low nibble).
CDBXFER_API uint32_t RawReadElementStatus(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                          uint32_t cdb1, uint32_t starting_address,
                                          uint32_t number_of_elements, uint8_t* data,
                                          uint32_t allocation_length);
// As RawReadElementStatus, with CDB byte 6 (DVCID 0x01, CURDATA 0x02) as
// given.
CDBXFER_API uint32_t RawReadElementStatusEx(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                            uint32_t cdb1, uint32_t cdb6, uint32_t starting_address,
                                            uint32_t number_of_elements, uint8_t* data,
                                            uint32_t allocation_length);
CDBXFER_API uint32_t RawMoveMedium(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                   uint32_t transport, uint32_t source, uint32_t destination);
CDBXFER_API uint32_t RawGetSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                 uint8_t* sense);
// Discovery: INQUIRY into `buffer` (`length` bytes; bytes 8-35 are used).
CDBXFER_API uint32_t RawIdentify(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                 uint8_t* buffer, uint32_t length);
// Discovery: MODE SENSE(6) with CDB byte 1 = `a` and the page code.
CDBXFER_API uint32_t RawDeviceModeSense(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                        uint8_t* buffer, uint32_t length, uint32_t a,
                                        uint32_t page_code);
// Discovery: MODE SENSE(6) with CDB byte 1 = `a`, page control `b` and the page code.
CDBXFER_API uint32_t RawDeviceModeSenseDbd(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                           uint8_t* buffer, uint32_t length, uint32_t a, uint32_t b,
                                           uint32_t page_code);

// Any command: `cdb_length` (6 to 16) bytes of CDB; `direction` 0 data out
// (`length` bytes read from `data`), 1 data in (at most `length` bytes
// written to `data`), 2 no data. *transferred, when given, receives the
// data-in bytes written (0 otherwise). Sense as for the other operations.
CDBXFER_API uint32_t RawExecuteCdb(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun,
                                   const uint8_t* cdb, uint32_t cdb_length, uint32_t direction,
                                   uint8_t* data, uint32_t length, uint32_t* transferred);

// Which backend the ABSL reaches now: 1 a simulated library, 2 a SCSI generic
// node, 0 none.
enum { kRawBackendNone = 0, kRawBackendSimulated = 1, kRawBackendScsiGeneric = 2 };
CDBXFER_API uint32_t RawGetBackend(uint32_t board, uint32_t bus, uint32_t id, uint32_t lun);

#ifdef __cplusplus
}
#endif
