// libpartcfg.so: the configuration API. Through it the wizard, the installer
// actions and the `tessera` command read the tape engine's devices and split
// a physical tape library into virtual libraries.
//
// One process-wide set-up context: PARTCFGInitialize loads the whole device
// configuration from the registry into a table; queries, creation and
// deletion work on that table only; PARTCFGClose writes the table back when
// something changed. Abandoning a context (never closing it) discards every
// change. PARTCFGUninstall and PARTCFGInstallDriver need no context.
//
// Thread safety: none. The context is process-wide and unguarded; calls come
// one at a time from one thread.
//
// Records cross the interface by copy: TesseraDeviceInfo, 312 bytes, in the
// layout of config_store/device_info.h. Device numbers are 32-bit arguments
// of which the low 16 bits are used. Results are 0 for success, a code of
// config_api/result_codes.h, or a Win32 error. No exception leaves an export.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include "config_store/device_info.h"
using PartcfgDeviceInfo = tessera::TesseraDeviceInfo;
extern "C" {
#else
// C callers pass the 312 bytes as an opaque record.
typedef struct TesseraDeviceInfo PartcfgDeviceInfo;
#endif

#define PARTCFG_EXPORT __attribute__((visibility("default")))

// Opens a new context from the registry (an earlier one is discarded,
// unsaved). 0: at least one tape library with drives is configured; 1204:
// none is, but the context is open and can be queried; anything else (1202
// no valid device, a load error, a Win32 error): the context is not usable.
PARTCFG_EXPORT uint32_t PARTCFGInitialize(void);

// Ends the context. When nothing changed since the library was loaded it does
// nothing at all and the context stays queryable. Otherwise it saves the
// table (in one registry transaction: all of it or nothing), disconnects the
// virtual adapter's port object "TESSERA_UID_0" unless a tape engine serves
// it, and releases the table; the result is then that of the save: 0, or the
// error with which it failed (the registry is as it was before): 6800 when
// another process saved after this context was opened (open it again and
// repeat the change).
PARTCFG_EXPORT uint32_t PARTCFGClose(void);

// Stores the number of devices in the table in *count (0 when no table is
// open); a null `count` is ignored. Always 0.
PARTCFG_EXPORT uint32_t PARTCFGGetNoOfDevices(uint32_t* count);

// Copies the device with that number into *info. 1207 when the table is
// empty (tested first), 1203 when `info` is null, 1206 when no entry has the
// number (then *info is all zeros).
PARTCFG_EXPORT uint32_t PARTCFGGetDeviceInfo(uint32_t device_number, PartcfgDeviceInfo* info);

// Stores in *answered 1 when the slot count of device `device_number` is
// its library's own answer (its element address assignment page, read when
// the context was opened), 0 when it is only the changer list's, as for a
// library that did not answer, or the device is no library. Such a library
// is not split (1216). 1207 when the table is empty, 1203 when `answered` is
// null, 1206 when no entry has the number (*answered then 0).
PARTCFG_EXPORT uint32_t PARTCFGGetSlotCountAnswered(uint32_t device_number, uint32_t* answered);

// Carves one virtual library out of physical library `device_number`. In:
// info->NumberOfDrives, info->Drives (drawn from the library's remaining
// drives, each once) and info->NumberOfSlots. On success *info holds the new
// virtual library's record; on failure *info is unchanged. Codes: 1203 no
// record, 1211 no drive, 1212 no slot, 1206 not an ordinary library, 1213 a
// library the changer list flags (never split), 1215 another library is
// being split, 1208/1209 more drives/slots than are left, 1214 drives and
// slots would not run out together, 1207 drives not among those left or
// repeated, 8 the device table is full, 1216 beyond a limit of
// config_api/configuration_limits.h (among them a library whose slot count
// it did not confirm itself).
PARTCFG_EXPORT uint32_t PARTCFGCreateVirtualLibrary(uint32_t device_number,
                                                    PartcfgDeviceInfo* info);

// Deletes the virtual library `device_number` with every other virtual
// library of its physical library, which becomes an ordinary library again.
// A number that is not a virtual library's changes nothing. Always 0.
PARTCFG_EXPORT uint32_t PARTCFGDeleteVirtualLibrary(uint32_t device_number);

// The installer's counterpart of PARTCFGUninstall: does nothing, 0.
PARTCFG_EXPORT uint32_t PARTCFGInstallDriver(void);

// Removes the whole virtual library configuration from the registry (every
// split library's device section is restored, every virtual library's section
// and every library record removed), then disconnects, stops and removes the
// driver service "vhbadrv". 1 when the service was present (its removal was
// attempted), 0 when it was not. Failed steps are traced, not returned.
PARTCFG_EXPORT uint32_t PARTCFGUninstall(void);

// 1 when the configuration is complete, 0 when some physical library has
// virtual libraries while its split is still under way.
PARTCFG_EXPORT uint32_t PARTCFGCheckForIncompleteConfiguration(void);

// Stores in *error why the last good copy of the registry store was not
// refreshed after this process's most recent save (a Win32 error, e.g. 39
// when the disk is full; the copy then still holds an earlier save), or 0
// when it was, or when nothing was saved yet. 1203 when `error` is null,
// else 0.
PARTCFG_EXPORT uint32_t PARTCFGGetLastGoodCopyResult(uint32_t* error);

// Copies into `text` (`size` bytes, always terminated, cut to fit) why the
// index-th stored virtual library record of the open context cannot be
// served ("DEVICE19 (a virtual library of Library0) cannot be served: ...");
// such a record is not in the table. 0; 259 past the last (or without a
// context); 87 without a buffer.
PARTCFG_EXPORT uint32_t PARTCFGGetUnservableVirtualLibrary(uint32_t index, char* text,
                                                           uint32_t size);

// A virtual library's volume-tag rule as it crosses the interface: a
// prefix ("LB") or a range of tags of one length ("LB0001-LB0099"); a
// cartridge an operator puts in a mail slot whose primary volume tag falls
// under it belongs at once to that virtual library. Text terminated within
// the field, zeros after it; empty for no rule.
typedef struct PartcfgVolumeTagRule {
  char Text[72];
} PartcfgVolumeTagRule;

// Sets the rule of the virtual library `device_number` in the open context
// (an empty text removes it); PARTCFGClose saves it beside the library's
// records, and the tape engine applies it at its next start or reload.
// 1203 when `rule` is null, 1207 when the table is empty, 1206 when the
// number is no virtual library's, 87 when the text is not terminated within
// the field or is no rule; the context is then unchanged.
PARTCFG_EXPORT uint32_t PARTCFGSetVolumeTagRule(uint32_t device_number,
                                                const PartcfgVolumeTagRule* rule);

// Copies the rule of the virtual library `device_number` into *rule (empty
// text for none). 1203 when `rule` is null, 1207, 1206 as above.
PARTCFG_EXPORT uint32_t PARTCFGGetVolumeTagRule(uint32_t device_number,
                                                PartcfgVolumeTagRule* rule);

#ifdef __cplusplus
}  // extern "C"
#endif
