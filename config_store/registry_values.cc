/*
 * Reads registry values through reg::QueryValue into local buffers of a stated capacity, and gives
 * the caller a result only once the query has succeeded, so a failed read leaves an empty text or
 * 0.
 */
#include "config_store/registry_values.h"

#include "platform/text.h"

#include <cctype>
#include <vector>

namespace tessera {

DWORD ReadStringValue(const reg::RegKey& key, std::string_view name, DWORD capacity,
                      std::string* text) {
  text->clear();
  // One spare byte, so that the buffer is never null: a null buffer would
  // ask for the size only.
  std::vector<char> buffer(static_cast<std::size_t>(capacity) + 1);
  DWORD type = 0;
  DWORD size = capacity;
  DWORD error = reg::QueryValue(key, name, &type, buffer.data(), &size);
  if (error != ERROR_SUCCESS) return error;
  // Without this check the view below could reach past the buffer.
  if (size > capacity) return ERROR_MORE_DATA;
  std::string_view stored(buffer.data(), size);
  *text = stored.substr(0, stored.find('\0'));
  return ERROR_SUCCESS;
}

DWORD ReadDwordValue(const reg::RegKey& key, std::string_view name, DWORD* value) {
  *value = 0;
  // Zeroed so that a one-byte value 2 reads as 2.
  DWORD read = 0;
  DWORD type = 0;
  DWORD size = sizeof read;
  DWORD error = reg::QueryValue(key, name, &type, &read, &size);
  if (error == ERROR_SUCCESS) *value = read;
  return error;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return platform::EqualsIgnoringCase(a, b);
}

}  // namespace tessera
