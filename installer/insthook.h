// libinsthook.so: the installer actions of the Halvard option, and the calls
// of the product's setup host. Only these nine functions are exported.
//
// Custom actions take the installer session's handle and return 0 (go on),
// 1602 (no administrator rights: modification, removal), 4097 (no
// administrator rights: installation), 4099 (a prerequisite is missing) or
// 4115 (the action failed, or removal is blocked). A refusal's explanation is
// the session's "ERRORMSG" property; running host services are named in
// "SERVICEMSG". No exception leaves an export.
//
// Thread safety: none; the installer calls one action at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "installer/installer_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INSTHOOK_EXPORT __attribute__((visibility("default")))

// What AllowInstallation fills in for its caller: a flag at byte 108 (1 when
// the option is installed on the machine) and the host product's home
// directory with its terminator at byte 112.
typedef struct AllowInstallationResult {
  uint8_t Reserved[108];
  uint32_t OptionInstalled;
  char HomeDir[260];
} AllowInstallationResult;

// What GetProductInfo fills in: the option's display name at the start, then
// the 32-bit values 1 and 0 after the first 100 bytes.
typedef struct ProductInfoRecord {
  char DisplayName[100];
  uint32_t First;
  uint32_t Second;
} ProductInfoRecord;

// Message buffers handed to AllowInstallation hold at least this many bytes.
#define INSTHOOK_MESSAGE_CAPACITY 200
// Paths handed to CreateSilentConfigIni are buffers of this many bytes.
#define INSTHOOK_PATH_CAPACITY 260

INSTHOOK_EXPORT uint32_t PreInstall(MSIHANDLE session);
INSTHOOK_EXPORT uint32_t AllowInstall(MSIHANDLE session);
INSTHOOK_EXPORT uint32_t PostInstall(MSIHANDLE session);
INSTHOOK_EXPORT uint32_t AllowModify(MSIHANDLE session);
INSTHOOK_EXPORT uint32_t AllowUninstall(MSIHANDLE session);
INSTHOOK_EXPORT uint32_t PreUninstall(MSIHANDLE session);

// 1 when the option may be installed on `machine`, 0 with the reason in
// `message` (INSTHOOK_MESSAGE_CAPACITY bytes). Arguments 2, 3 and 5 are not
// used; `result` may be null.
INSTHOOK_EXPORT int AllowInstallation(const char* machine, void* unused2, void* unused3,
                                      char* message, void* unused5, void* result);
// Always 1.
INSTHOOK_EXPORT int GetProductInfo(void* record);
// 1 when the default silent configuration was copied to `path`
// (INSTHOOK_PATH_CAPACITY bytes; a path ending in "/" or "\" gets the
// default file name appended in place); 0 when a file is there already or the
// copy failed. Arguments 1 to 4 are not used.
INSTHOOK_EXPORT int CreateSilentConfigIni(void* unused1, void* unused2, void* unused3,
                                          void* unused4, char* path);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(offsetof(AllowInstallationResult, OptionInstalled) == 108);
static_assert(offsetof(AllowInstallationResult, HomeDir) == 112);
static_assert(sizeof(AllowInstallationResult) == 372);
static_assert(offsetof(ProductInfoRecord, First) == 100);
static_assert(offsetof(ProductInfoRecord, Second) == 104);
static_assert(sizeof(ProductInfoRecord) == 108);
#endif
