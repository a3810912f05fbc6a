/*
 * Turns drive lists between comma-separated text and arrays of 16-bit numbers. ParseDriveList
 * copies the text, because NextListItem cuts it in place, and walks the copy item by item;
 * FormatDriveList goes the other way and checks the length at the end.
 */
#include "config_store/drive_list.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace tessera {

char* NextListItem(char* text, int* last) {
  *last = 0;
  if (text == nullptr || *text == '\0') return nullptr;
  char* comma = std::strchr(text, ',');
  if (comma != nullptr) {
    *comma = '\0';
  } else {
    *last = 1;
  }
  return text;
}

std::uint16_t ParseDriveList(std::string_view text, std::span<std::uint16_t, kMaxDrives> drives) {
  // The text with two terminators: the end of the last item is followed by
  // an empty text.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  buffer.push_back('\0');
  std::uint16_t count = 0;
  char* rest = buffer.data();
  while (count < kMaxDrives) {
    int last = 0;
    char* item = NextListItem(rest, &last);
    if (item == nullptr) break;
    unsigned short number = 0;
    if (std::sscanf(item, "%hu", &number) == 1) drives[count] = number;
    ++count;
    rest = item + std::strlen(item) + 1;
    // After "4" in "3,4," the rest is empty and the list ends with two items. An empty item in the
    // middle still has its comma here, so it is counted.
    if (*rest == '\0') break;
  }
  return count;
}

bool FormatDriveList(std::span<const std::uint16_t> drives, std::string* text) {
  text->clear();
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (i != 0) *text += ',';
    *text += std::to_string(drives[i]);
  }
  if (text->size() > kMaxDriveListChars) {
    text->clear();
    return false;
  }
  return true;
}

}  // namespace tessera
