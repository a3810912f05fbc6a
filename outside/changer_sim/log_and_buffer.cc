// LOG SENSE (supported pages, the move counters) and READ BUFFER.
#include <algorithm>
#include <string>

#include "outside/changer_sim/commands.h"

namespace tessera::changer_sim {
namespace {

constexpr std::uint8_t kSupportedPages = 0x00;
constexpr std::uint8_t kCounterPage = 0x30;
constexpr std::uint32_t kBufferBytes = 64;

// The length at bytes 2-3 counts the body without the 4-byte header: two 8-byte parameters give 16
// in a 20-byte page.
std::vector<std::uint8_t> LogPage(std::uint8_t code, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> d(4 + body.size(), 0);
  d[0] = code;
  scsi::PutBe16(&d[2], static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), d.begin() + 4);
  return d;
}

}  // namespace

// Reads CDB bytes up to index 8 without checking the size, so the caller must pass at least 9.
Reply LogSense(const Counters& counters, std::span<const std::uint8_t> cdb) {
  if (cdb[1] & 0x02) return CdbError(1, 1);  // PPC
  if (cdb[1] & 0x01) return CdbError(1, 0);  // SP: nothing is saved
  const std::uint8_t pc = cdb[2] >> 6;
  const std::uint8_t code = cdb[2] & 0x3F;
  // The first parameter code wanted: 0 returns both counters, 1 only the failed moves. The
  // supported-pages reply does not use it.
  const std::uint16_t pointer = scsi::Be16(&cdb[5]);
  const std::uint32_t alloc = scsi::Be16(&cdb[7]);
  if (cdb[3] != 0) return CdbError(3);
  if (code == kSupportedPages) {
    return DataReply(LogPage(code, {kSupportedPages, kCounterPage}), alloc);
  }
  if (code != kCounterPage) return CdbError(2, 5);
  // Cumulative values (page control 1); thresholds and defaults are zero.
  const std::uint32_t values[] = {pc == 1 ? counters.moves : 0,
                                  pc == 1 ? counters.failed_moves : 0};
  if (pointer > 1) return CdbError(5);
  std::vector<std::uint8_t> body;
  for (std::uint16_t p = pointer; p < 2; ++p) {
    // Two bytes of parameter code, a control byte, the value's length (4), then the value itself.
    std::uint8_t param[8] = {0, static_cast<std::uint8_t>(p), 0x00, 4};
    scsi::PutBe32(param + 4, values[p]);
    body.insert(body.end(), param, param + 8);
  }
  return DataReply(LogPage(code, body), alloc);
}

Reply ReadBuffer(const Identity& id, const Counters& counters, std::span<const std::uint8_t> cdb) {
  const std::uint8_t mode = cdb[1] & 0x1F;
  const std::uint8_t buffer_id = cdb[2];
  const std::uint32_t offset = scsi::Be24(&cdb[3]);
  const std::uint32_t alloc = scsi::Be24(&cdb[6]);
  if (mode != 0x00 && mode != 0x02 && mode != 0x03) return CdbError(1, 4);
  if (buffer_id != 0) return CdbError(2);
  // Answered before the offset is looked at, since a descriptor carries no buffer contents.
  if (mode == 0x03) {
    std::vector<std::uint8_t> d(4, 0);  // byte boundary, then the capacity
    scsi::PutBe24(&d[1], kBufferBytes);
    return DataReply(std::move(d), alloc);
  }
  // An offset equal to the size is accepted and leaves no buffer bytes to return; 60 leaves just
  // the move counter.
  if (offset > kBufferBytes) return CdbError(3);
  std::string text;
  // Cuts or space-fills to exactly n characters, so every field starts at a fixed offset whatever
  // the identity's lengths.
  auto pad = [&](const std::string& s, std::size_t n) {
    std::string t = s.substr(0, n);
    t.resize(n, ' ');
    text += t;
  };
  pad(id.vendor, 8);
  pad(id.product, 16);
  pad(id.revision, 4);
  pad(id.serial, 32);
  std::vector<std::uint8_t> buffer(text.begin(), text.end());
  // The fields add up to 8 + 16 + 4 + 32 = 60 bytes, which leaves the last 4 of 64 for the move
  // counter.
  buffer.resize(kBufferBytes - 4, ' ');
  buffer.resize(kBufferBytes, 0);
  scsi::PutBe32(&buffer[kBufferBytes - 4], counters.moves);
  std::vector<std::uint8_t> d;
  if (mode == 0x00) {
    // Mode 0 puts a 4-byte header with the capacity before the data; the offset below skips buffer
    // bytes, not header bytes.
    d.assign(4, 0);
    scsi::PutBe24(&d[1], kBufferBytes);
  }
  d.insert(d.end(), buffer.begin() + offset, buffer.end());
  return DataReply(std::move(d), alloc);
}

}  // namespace tessera::changer_sim
