#include "emulation/element_status.h"

#include <algorithm>

#include "emulation/command_handler.h"

namespace tessera::emulation {

void ElementStatusPage::Append(std::span<const std::uint8_t> descriptor) {
  // With a length of 16, a 12-byte descriptor gains 4 zeros and a 20-byte one loses its last 4, so
  // count() stays exact. DescriptorLength must be set before the first call.
  const std::size_t n = std::min<std::size_t>(descriptor.size(), DescriptorLength);
  Descriptors.insert(Descriptors.end(), descriptor.begin(), descriptor.begin() + n);
  Descriptors.resize(Descriptors.size() + (DescriptorLength - n), 0);
}

std::vector<ElementStatusPage> ParseElementStatus(std::span<const std::uint8_t> answer) {
  std::vector<ElementStatusPage> pages;
  pages.reserve(4);  // one per element type, as a library answers
  if (answer.size() < kElementStatusHeaderSize) return pages;
  const std::size_t end = std::min<std::size_t>(
      answer.size(), kElementStatusHeaderSize + std::size_t{GetU24(answer.data() + 5)});
  std::size_t pos = kElementStatusHeaderSize;
  while (pos + kElementPageHeaderSize <= end) {
    const std::uint8_t* h = answer.data() + pos;
    const std::size_t bytes = GetU24(h + 5);
    const std::size_t first = pos + kElementPageHeaderSize;
    const std::size_t last = std::min(end, first + bytes);
    ElementStatusPage page;
    page.TypeCode = h[0] & 0x0F;
    page.Flags = h[1];
    page.DescriptorLength = GetU16(h + 2);
    if (page.DescriptorLength >= kMinDescriptorLength) {
      const std::size_t whole = (last - first) / page.DescriptorLength * page.DescriptorLength;
      page.Descriptors.assign(answer.begin() + first, answer.begin() + first + whole);
      pages.push_back(std::move(page));
    }
    pos = first + bytes;
  }
  return pages;
}

std::uint32_t ElementStatusReportSize(std::span<const std::uint8_t> answer) {
  if (answer.size() < kElementStatusHeaderSize) return 0;
  return kElementStatusHeaderSize + GetU24(answer.data() + 5);
}

std::vector<std::uint8_t> SerializeElementStatus(const std::vector<ElementStatusPage>& pages) {
  std::size_t total = kElementStatusHeaderSize;
  for (const ElementStatusPage& page : pages)
    total += kElementPageHeaderSize + page.Descriptors.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.resize(kElementStatusHeaderSize, 0);
  std::size_t elements = 0;
  for (const ElementStatusPage& page : pages) {
    if (page.count() == 0) continue;
    if (elements == 0) PutU16(&out[0], GetU16(page.Descriptors.data()));
    elements += page.count();
    std::uint8_t h[kElementPageHeaderSize] = {};
    h[0] = page.TypeCode;
    h[1] = page.Flags;
    PutU16(h + 2, page.DescriptorLength);
    PutU24(h + 5, static_cast<std::uint32_t>(page.Descriptors.size()));
    out.insert(out.end(), h, h + sizeof(h));
    out.insert(out.end(), page.Descriptors.begin(), page.Descriptors.end());
  }
  PutU16(&out[2], static_cast<std::uint16_t>(elements));
  PutU24(&out[5], static_cast<std::uint32_t>(out.size() - kElementStatusHeaderSize));
  return out;
}

}  // namespace tessera::emulation
