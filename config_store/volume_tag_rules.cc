/*
 * Keeps one rule per virtual library as a string value under the library's key, and checks the
 * text when it is read back.
 */
#include "config_store/volume_tag_rules.h"

#include "config_store/library_keys.h"
#include "platform/registry.h"

namespace tessera {

std::string VolumeTagRuleValueName(unsigned device_number) {
  return "VolumeTagRule" + std::to_string(device_number);
}

DWORD ReadVolumeTagRule(std::uint16_t n, std::uint16_t device_number, std::string* rule) {
  // Cleared first, so the caller sees no rule when the key does not open or the stored text is
  // dropped as invalid.
  rule->clear();
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  std::string text;
  if (reg::QueryString(library, VolumeTagRuleValueName(device_number), &text) == ERROR_SUCCESS &&
      ValidVolumeTagRule(text)) {
    *rule = std::move(text);
  }
  return ERROR_SUCCESS;
}

DWORD WriteVolumeTagRule(std::uint16_t n, std::uint16_t device_number, std::string_view rule) {
  // Returns before the key is opened, so an empty rule succeeds even where the library's key
  // cannot be opened.
  if (rule.empty()) return ERROR_SUCCESS;
  reg::RegKey library;
  if (DWORD error = OpenLibraryKey(n, &library); error != ERROR_SUCCESS) return error;
  return reg::SetString(library, VolumeTagRuleValueName(device_number), rule);
}

}  // namespace tessera
