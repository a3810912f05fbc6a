// MEDIAKIT, the tape engine's configuration access, kept in the registry.
//
// A section is a key under the tape engine key
// "SOFTWARE\Quarrix\Stellan\Base\TapeEngine" (the device sections are
// "DEVICE0", "DEVICE1", ...); a value of a section is a registry value of
// that key. Section and value names match without regard to case, as the
// registry matches them, so "READSHOTS" finds a value written as
// "ReadShots". Texts are stored as REG_SZ with their terminator, numbers as
// REG_DWORD, binary values as REG_BINARY.
//
// `store` names the configuration store a call works on. Null and the empty
// text mean the tape engine's own, the only one there is; any other name is
// refused with ERROR_INVALID_PARAMETER (reads then give their default).
//
// Settings records: the tape engine's settings record of code c is the
// binary value "Setting<c>" (for example "Setting65") under the tape engine
// key. Code 65 is the device sharing record, DeviceSharingSettings below.
//
// Every call goes through the registry on the calling thread, so it belongs
// to that thread's registry transaction when one is open. No state is kept;
// every function may be called from any thread. Buffers are the caller's;
// nothing is written beyond the capacity the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mediakit {

// Copies the text of value `name` of `section` into `buffer` (`size` bytes,
// always terminated when size > 0), or `default_text` when the value is
// absent or not a text. A longer text is cut to size - 1 characters. Returns
// the number of characters copied.
std::uint32_t ReadProfileText(const char* section, const char* name, const char* default_text,
                              char* buffer, std::uint32_t size, const char* store);

// The value as a 32-bit integer: a REG_DWORD, or a text read as a decimal
// number; `default_number` when absent or of another kind.
std::int32_t ReadProfileNumber(const char* section, const char* name, std::int32_t default_number,
                               const char* store);

// Writes `number` as REG_DWORD, creating the section when missing. Returns 0
// or the registry's error.
std::uint32_t WriteProfileNumber(const char* section, const char* name, std::int32_t number,
                                 const char* store);

// Reads the bytes of value `name`. *length holds the buffer's capacity on
// entry; when the value is there, its first min(capacity, size) bytes are
// copied and *length receives the number copied. An absent value leaves
// buffer and *length as they were and returns ERROR_FILE_NOT_FOUND.
std::uint32_t ReadProfileBinary(const char* section, const char* name, void* buffer,
                                std::uint32_t* length, const char* store);

// Writes `length` bytes as REG_BINARY, creating the section when missing.
std::uint32_t WriteProfileBinary(const char* section, const char* name, const void* data,
                                 std::uint32_t length, const char* store);

// 0 when the section exists (then *value_count, when given, receives its
// number of values), nonzero (the registry's error) when it does not.
std::uint32_t ProbeProfileSection(const char* section, std::uint32_t* value_count);

// Writes `text` as REG_SZ, creating the section when missing. 0 on success.
std::uint32_t WriteProfileText(const char* section, const char* name, const char* text);

// Deletes value `name`; ERROR_FILE_NOT_FOUND when there is none.
std::uint32_t DeleteProfileValue(const char* section, const char* name);

// What QuerySetting tells about a settings record: 52 bytes.
struct SettingInfo {
  std::uint32_t Code;
  std::uint32_t RecordLength;  // bytes stored
  char ValueName[44];          // terminated
};
static_assert(sizeof(SettingInfo) == 52);
static_assert(offsetof(SettingInfo, Code) == 0);
static_assert(offsetof(SettingInfo, RecordLength) == 4);
static_assert(offsetof(SettingInfo, ValueName) == 8);

inline constexpr std::uint32_t kSettingDeviceSharing = 65;

// The device sharing record (code 65), 76 bytes. DetectSharedDevices
// nonzero: devices with a world wide identifier or behind a shared host
// adapter are taken to be shared by other hosts and are never split.
struct DeviceSharingSettings {
  std::uint8_t Reserved0[24];
  std::uint32_t DetectSharedDevices;
  std::uint8_t Reserved28[48];
};
static_assert(sizeof(DeviceSharingSettings) == 76);
static_assert(offsetof(DeviceSharingSettings, DetectSharedDevices) == 24);
static_assert(offsetof(DeviceSharingSettings, Reserved28) == 28);

// 0 when the settings record of `code` exists; `info` (52 bytes, a
// SettingInfo) is then filled. Otherwise the registry's error, info cleared.
std::uint32_t QuerySetting(std::uint32_t code, void* info);

// Reads the settings record of `code` into `record`. `instance` must be 0
// (the tape engine keeps one record per code). *length holds the capacity
// on entry and the stored size on return. The bytes of the record beyond
// the stored size are cleared. ERROR_MORE_DATA when the record is longer
// than the capacity (record cleared), ERROR_FILE_NOT_FOUND when there is
// none, ERROR_INVALID_PARAMETER for another instance or a null argument.
std::uint32_t ReadSettingRecord(std::uint32_t instance, std::uint32_t code, void* record,
                                std::uint32_t* length);

// Stores the settings record of `code` (for the set-up tool and tests).
std::uint32_t WriteSettingRecord(std::uint32_t code, const void* record, std::uint32_t length);

}  // namespace mediakit
