/*
 * Converts a changer's node between its struct and its "key value" text, and derives the file
 * names under which the node can be found. Formatting and parsing must agree on the keys, while
 * the order of the lines is free when reading. The functions share no state.
 */
#include "sg_bridge/device_node.h"

#include <charconv>

namespace tessera::sg_bridge {
namespace {

// Writes *out only on success. Signs, blanks, trailing characters, an empty text and values too
// large for unsigned all fail.
bool ParseNumber(std::string_view text, unsigned limit, unsigned* out) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > limit) return false;
  *out = value;
  return true;
}

// Node values are single-line text.
std::string OneLine(std::string_view text) {
  // A line break inside a value would start a new line for ParseDeviceNode: a serial of "A\nlun 5"
  // would otherwise change the LUN. It becomes "A lun 5".
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string FormatDeviceNode(const DeviceNode& node) {
  return "port " + std::to_string(node.port) + "\nbus " + std::to_string(node.bus) + "\ntarget " +
         std::to_string(node.target) + "\nlun " + std::to_string(node.lun) + "\nserial " +
         OneLine(node.serial) + "\nvendor " + OneLine(node.vendor) + "\nproduct " +
         OneLine(node.product) + "\n";
}

std::optional<DeviceNode> ParseDeviceNode(std::string_view text) {
  DeviceNode node;
  // One bit for each required number: port 1, bus 2, target 4, lun 8, together 15. Text keys set
  // no bit, so they may be absent.
  unsigned seen = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; the rest of the text is then consumed, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Only the first space separates, so a value keeps its own spaces. A line without a space is a
    // key with an empty value: fine for text, but a number then fails and the whole node is
    // refused.
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    unsigned number = 0;
    if (key == "port") {
      if (!ParseNumber(value, 9999, &number)) return std::nullopt;
      node.port = number;
      seen |= 1;
    } else if (key == "bus" || key == "target" || key == "lun") {
      if (!ParseNumber(value, 255, &number)) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(number);
      if (key == "bus") {
        node.bus = byte;
        seen |= 2;
      } else if (key == "target") {
        node.target = byte;
        seen |= 4;
      } else {
        node.lun = byte;
        seen |= 8;
      }
    } else if (key == "serial") {
      node.serial = value;
    } else if (key == "vendor") {
      node.vendor = value;
    } else if (key == "product") {
      node.product = value;
    }
  }
  // A repeated key overwrites the earlier value and sets the same bit again, so the last one
  // counts.
  if (seen != 15) return std::nullopt;
  return node;
}

std::string NodeFileName(const DeviceNode& node) {
  return "scsi" + std::to_string(node.port) + "-" + std::to_string(node.bus) + "-" +
         std::to_string(node.target) + "-" + std::to_string(node.lun);
}

std::string AddressLinkName(const DeviceNode& node) {
  // Port 2, target 1 gives "virtual-2-1" when bus and LUN are 0, and "virtual-2-1-1-0" on bus 1.
  // The two forms differ in their number of fields, so they cannot collide.
  std::string name = "virtual-" + std::to_string(node.port) + "-";
  if (node.bus == 0 && node.lun == 0) return name + std::to_string(node.target);
  return name + std::to_string(node.bus) + "-" + std::to_string(node.target) + "-" +
         std::to_string(node.lun);
}

std::string SerialLinkName(std::string_view serial) {
  std::string name;
  for (char c : serial) {
    // Explicit ranges instead of isalnum keep the result independent of the locale. A slash
    // becomes '_', so the name stays a single path component.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  if (!name.empty() && name.front() == '.') name.front() = '_';
  // A serial that looks like an address name would shadow another changer.
  if (name.rfind("virtual-", 0) == 0) name.insert(0, "serial-");
  return name;
}

}  // namespace tessera::sg_bridge
