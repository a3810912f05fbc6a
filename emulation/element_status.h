// Element status data of READ ELEMENT STATUS, read from a changer's answer
// and written back for the host: an 8-byte header, then one page per element
// type, each an 8-byte page header and descriptors of equal length.
//
//   header: 0-1 first element address reported, 2-3 number of elements
//           available, 5-7 byte count of report available
//   page:   0 element type code, 1 PVolTag/AVolTag flags, 2-3 element
//           descriptor length, 5-7 byte count of descriptor data available
//   descriptor: 0-1 element address, 9 bit 7 source valid, 10-11 source
//           storage element address
//
// All multi-byte fields most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::emulation {

inline constexpr std::size_t kElementStatusHeaderSize = 8;
inline constexpr std::size_t kElementPageHeaderSize = 8;
// A descriptor must reach its source address to be rewritten.
inline constexpr std::size_t kMinDescriptorLength = 12;

struct ElementStatusPage {
  std::uint8_t TypeCode = 0;
  std::uint8_t Flags = 0;
  std::uint16_t DescriptorLength = 0;
  // count() whole descriptors of DescriptorLength bytes.
  std::vector<std::uint8_t> Descriptors;

  std::size_t count() const {
    return DescriptorLength == 0 ? 0 : Descriptors.size() / DescriptorLength;
  }
  std::span<std::uint8_t> descriptor(std::size_t i) {
    return std::span<std::uint8_t>(Descriptors).subspan(i * DescriptorLength, DescriptorLength);
  }
  std::span<const std::uint8_t> descriptor(std::size_t i) const {
    return std::span<const std::uint8_t>(Descriptors)
        .subspan(i * DescriptorLength, DescriptorLength);
  }
  // Appends `descriptor`, cut or zero-filled to DescriptorLength.
  void Append(std::span<const std::uint8_t> descriptor);
};

// The pages of an answer, as far as the answer and its byte counts reach;
// a page or descriptor cut short is left out. Pages whose descriptors are
// shorter than kMinDescriptorLength are left out as well.
std::vector<ElementStatusPage> ParseElementStatus(std::span<const std::uint8_t> answer);

// 8 + the header's byte count of report available (0 for a short answer):
// the allocation length that receives the whole report.
std::uint32_t ElementStatusReportSize(std::span<const std::uint8_t> answer);

// The element status data of `pages`, pages without descriptors left out;
// the header counts what is written.
std::vector<std::uint8_t> SerializeElementStatus(const std::vector<ElementStatusPage>& pages);

}  // namespace tessera::emulation
