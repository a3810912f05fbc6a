/*
 * Offers a profile-style interface of sections, names and values on top of the registry. Each
 * section is a subkey of one base key, while numbered settings are values stored directly in that
 * base key. Reads go through OpenSection and ReadValue, which never create a key; writes go
 * through CreateSection, or CreateKey for settings, so the first write makes the key. Text and
 * number reads hide errors behind the caller's default, while the other calls return a Win32 error
 * code. No handle or data is kept between calls.
 */
#include "outside/mediakit/mediakit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/win32_types.h"

namespace mediakit {
namespace {

using tessera::DWORD;
using tessera::ERROR_FILE_NOT_FOUND;
using tessera::ERROR_INVALID_PARAMETER;
using tessera::ERROR_MORE_DATA;
using tessera::ERROR_SUCCESS;
namespace reg = tessera::reg;

constexpr std::string_view kTapeEngineKey = "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine";

// Null and "" both select the registry. With any other store name, text and number reads give
// their default, and the calls that return an error code answer ERROR_INVALID_PARAMETER.
bool IsOwnStore(const char* store) { return store == nullptr || store[0] == '\0'; }

// A section name is one key name: no path separator may lead elsewhere.
bool IsSectionName(const char* section) {
  return section != nullptr && section[0] != '\0' && std::strchr(section, '\\') == nullptr;
}

// Expects a name that already passed IsSectionName: "Jobs" gives the base key followed by "\Jobs".
std::string SectionPath(const char* section) {
  std::string path(kTapeEngineKey);
  path += '\\';
  path += section;
  return path;
}

// Used by reads, probes and deletes, so asking about a missing section reports an error instead of
// leaving an empty key behind.
DWORD OpenSection(const char* section, reg::RegKey* key) {
  if (!IsSectionName(section)) return ERROR_INVALID_PARAMETER;
  return reg::OpenKey(reg::RegKey::LocalMachine(), SectionPath(section), key);
}

DWORD CreateSection(const char* section, reg::RegKey* key) {
  if (!IsSectionName(section)) return ERROR_INVALID_PARAMETER;
  return reg::CreateKey(reg::RegKey::LocalMachine(), SectionPath(section), key);
}

// The whole value, whatever its size.
DWORD ReadValue(const reg::RegKey& key, const char* name, DWORD* type,
                std::vector<std::uint8_t>* data) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  // The size is asked for first and the data fetched second, and the value can change between the
  // two calls. Growth causes a retry with a fresh size; after four such rounds the caller gets
  // ERROR_MORE_DATA instead of an endless loop.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    if (DWORD error = reg::QueryValue(key, name, type, nullptr, &size); error != ERROR_SUCCESS) {
      return error;
    }
    data->resize(size);
    DWORD got = size;
    DWORD error = reg::QueryValue(key, name, type, data->data(), &got);
    if (error == ERROR_MORE_DATA) continue;  // grew in between
    if (error != ERROR_SUCCESS) return error;
    // The value may also have shrunk in between, so the vector is cut to the bytes really
    // delivered.
    data->resize(got);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

DWORD ReadSectionValue(const char* section, const char* name, DWORD* type,
                       std::vector<std::uint8_t>* data) {
  reg::RegKey key;
  if (DWORD error = OpenSection(section, &key); error != ERROR_SUCCESS) return error;
  return ReadValue(key, name, type, data);
}

bool IsText(DWORD type) { return type == reg::REG_SZ || type == reg::REG_EXPAND_SZ; }

// The text of a stored string: up to its first terminator.
std::string_view AsText(const std::vector<std::uint8_t>& data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Without a terminator find gives npos and the whole value is taken. The view points into data,
  // which must outlive it.
  return text.substr(0, text.find('\0'));
}

// Cuts the text to fit, terminates it and returns the length without the terminator: "engine" into
// 4 bytes gives "eng" and 3. A null or zero-sized buffer gives 0.
std::uint32_t CopyText(std::string_view text, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<std::uint32_t>(n);
}

// Code 7 is stored under the value name "Setting7".
std::string SettingValueName(std::uint32_t code) { return "Setting" + std::to_string(code); }

}  // namespace

std::uint32_t ReadProfileText(const char* section, const char* name, const char* default_text,
                              char* buffer, std::uint32_t size, const char* store) {
  std::string_view fallback = default_text != nullptr ? default_text : "";
  DWORD type = 0;
  std::vector<std::uint8_t> data;
  // A value of a non-text type is treated like a missing one. A stored empty text is a real value,
  // though, and does not bring in the default.
  if (!IsOwnStore(store) || ReadSectionValue(section, name, &type, &data) != ERROR_SUCCESS ||
      !IsText(type)) {
    return CopyText(fallback, buffer, size);
  }
  return CopyText(AsText(data), buffer, size);
}

std::int32_t ReadProfileNumber(const char* section, const char* name, std::int32_t default_number,
                               const char* store) {
  DWORD type = 0;
  std::vector<std::uint8_t> data;
  if (!IsOwnStore(store) || ReadSectionValue(section, name, &type, &data) != ERROR_SUCCESS) {
    return default_number;
  }
  // The bytes are copied out rather than read through a cast pointer, which avoids alignment
  // trouble. Stored 0xFFFFFFFF comes back as -1.
  if (type == reg::REG_DWORD && data.size() == 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data(), 4);
    return static_cast<std::int32_t>(value);
  }
  if (IsText(type)) {
    std::string text(AsText(data));
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // At least one digit must have been read: "12abc" gives 12, while "abc" and "" fall through to
    // the default.
    if (end != text.c_str() && errno == 0) return static_cast<std::int32_t>(value);
  }
  return default_number;
}

std::uint32_t WriteProfileNumber(const char* section, const char* name, std::int32_t number,
                                 const char* store) {
  if (!IsOwnStore(store) || name == nullptr) return ERROR_INVALID_PARAMETER;
  reg::RegKey key;
  if (DWORD error = CreateSection(section, &key); error != ERROR_SUCCESS) return error;
  // A negative number is stored as its unsigned 32-bit pattern, which ReadProfileNumber turns back
  // into the same number.
  return reg::SetDword(key, name, static_cast<DWORD>(number));
}

std::uint32_t ReadProfileBinary(const char* section, const char* name, void* buffer,
                                std::uint32_t* length, const char* store) {
  if (!IsOwnStore(store) || buffer == nullptr || length == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD type = 0;
  std::vector<std::uint8_t> data;
  if (DWORD error = ReadSectionValue(section, name, &type, &data); error != ERROR_SUCCESS) {
    return error;
  }
  // A longer value is cut to the buffer and still succeeds: 10 stored bytes with *length 4 copy 4
  // and leave *length at 4. The value's type is not checked.
  std::uint32_t n = std::min<std::uint32_t>(*length, static_cast<std::uint32_t>(data.size()));
  std::memcpy(buffer, data.data(), n);
  *length = n;
  return ERROR_SUCCESS;
}

std::uint32_t WriteProfileBinary(const char* section, const char* name, const void* data,
                                 std::uint32_t length, const char* store) {
  // Null data is accepted with length 0, which stores an empty value.
  if (!IsOwnStore(store) || name == nullptr || (data == nullptr && length != 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  reg::RegKey key;
  if (DWORD error = CreateSection(section, &key); error != ERROR_SUCCESS) return error;
  return reg::SetValue(key, name, reg::REG_BINARY,
                       {static_cast<const std::uint8_t*>(data), length});
}

std::uint32_t ProbeProfileSection(const char* section, std::uint32_t* value_count) {
  reg::RegKey key;
  if (DWORD error = OpenSection(section, &key); error != ERROR_SUCCESS) return error;
  if (value_count != nullptr) {
    DWORD values = 0;
    // The count is an extra: if it cannot be read, *value_count stays as it was and the probe
    // still succeeds, because the section exists.
    if (reg::QueryInfoKey(key, nullptr, &values) == ERROR_SUCCESS) *value_count = values;
  }
  return ERROR_SUCCESS;
}

std::uint32_t WriteProfileText(const char* section, const char* name, const char* text) {
  if (name == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
  reg::RegKey key;
  if (DWORD error = CreateSection(section, &key); error != ERROR_SUCCESS) return error;
  return reg::SetString(key, name, text);
}

std::uint32_t DeleteProfileValue(const char* section, const char* name) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  reg::RegKey key;
  // A missing section returns the error from OpenKey; it is not taken as already deleted.
  if (DWORD error = OpenSection(section, &key); error != ERROR_SUCCESS) return error;
  return reg::DeleteValue(key, name);
}

std::uint32_t QuerySetting(std::uint32_t code, void* info) {
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  SettingInfo out{};
  // The caller's record is zeroed before anything can fail, so an error leaves no old contents in
  // it. The buffer must hold a full SettingInfo.
  std::memcpy(info, &out, sizeof out);
  reg::RegKey key;
  if (DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), kTapeEngineKey, &key);
      error != ERROR_SUCCESS) {
    return error;
  }
  std::string name = SettingValueName(code);
  DWORD type = 0;
  DWORD size = 0;
  // With no data buffer, the query yields only the type and size; the size becomes RecordLength,
  // which tells a caller how much room ReadSettingRecord needs.
  if (DWORD error = reg::QueryValue(key, name, &type, nullptr, &size); error != ERROR_SUCCESS) {
    return error;
  }
  out.Code = code;
  out.RecordLength = size;
  CopyText(name, out.ValueName, sizeof out.ValueName);
  std::memcpy(info, &out, sizeof out);
  return ERROR_SUCCESS;
}

std::uint32_t ReadSettingRecord(std::uint32_t instance, std::uint32_t code, void* record,
                                std::uint32_t* length) {
  if (instance != 0 || record == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
  std::uint32_t capacity = *length;
  // The whole capacity is cleared first, so bytes beyond a shorter record read as zero, and so
  // does the entire buffer after an error.
  std::memset(record, 0, capacity);
  reg::RegKey key;
  if (DWORD error = reg::OpenKey(reg::RegKey::LocalMachine(), kTapeEngineKey, &key);
      error != ERROR_SUCCESS) {
    return error;
  }
  DWORD type = 0;
  std::vector<std::uint8_t> data;
  if (DWORD error = ReadValue(key, SettingValueName(code).c_str(), &type, &data);
      error != ERROR_SUCCESS) {
    return error;
  }
  *length = static_cast<std::uint32_t>(data.size());
  // *length already holds the needed size here, so the caller can retry: a 100-byte record with
  // capacity 64 sets *length to 100 and copies nothing. Earlier errors leave *length unchanged.
  if (data.size() > capacity) return ERROR_MORE_DATA;
  std::memcpy(record, data.data(), data.size());
  return ERROR_SUCCESS;
}

std::uint32_t WriteSettingRecord(std::uint32_t code, const void* record, std::uint32_t length) {
  if (record == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
  reg::RegKey key;
  if (DWORD error = reg::CreateKey(reg::RegKey::LocalMachine(), kTapeEngineKey, &key);
      error != ERROR_SUCCESS) {
    return error;
  }
  // Stored under the same name that QuerySetting and ReadSettingRecord build from the code,
  // replacing the value's earlier contents.
  return reg::SetValue(key, SettingValueName(code), reg::REG_BINARY,
                       {static_cast<const std::uint8_t*>(record), length});
}

}  // namespace mediakit
