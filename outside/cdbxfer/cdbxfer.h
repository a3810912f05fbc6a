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
//
// RawGetSense fills `sense` (kRawSenseLength bytes, fixed format) with the
// sense data of the last failed command of that device, sent from any thread
// of this process; zeros when there is none.
//
// Thread safety: calls for different devices run in parallel; calls for one
// device are serialised inside the library, but callers that pair a failed
// command with its RawGetSense hold their own lock around both.
//
// Backends, per ABSL: the simulated library (changer-sim) when the machine's
// registry lists the ABSL under the simulated libraries, else Linux SG_IO on
// the /dev/sg node whose host:channel:target:lun is board:bus:id:lun.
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
CDBXFER_API uint32_t RawDeviceModeSenseDbd(uint32_t board, uint32_t bus, uint32_t id,
                                           uint32_t lun, uint8_t* buffer, uint32_t length,
                                           uint32_t a, uint32_t b, uint32_t page_code);

#ifdef __cplusplus
}
#endif
