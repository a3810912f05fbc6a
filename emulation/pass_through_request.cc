/*
 * Copies the request block out of a driver record, checks the data and sense areas it names, and
 * puts the outcome back into the same record. The constructor fixes the spans once, and the later
 * writes and length limits rest on them. Handlers write straight into the record through those
 * spans, while status and lengths stay in members until Finish stores them, so Finish has to come
 * last.
 */
#include "emulation/pass_through_request.h"

#include <algorithm>
#include <cstring>

#include "platform/request_deadline.h"

namespace tessera::emulation {
namespace {

constexpr std::uint32_t kBlockSize = sizeof(ScsiPassThroughDirect32);

// A region of IoBuffer named by an offset from the block's start: valid when
// empty, or when it starts after the block and ends inside the record.
bool RegionFits(std::uint32_t offset, std::uint32_t length) {
  if (length == 0) return true;
  // Subtracting from the record size avoids the wrap that offset + length could suffer in 32 bits;
  // the middle test keeps that subtraction from going below zero.
  return offset >= kBlockSize && offset <= kIoBufferSize && length <= kIoBufferSize - offset;
}

}  // namespace

std::size_t BoundedLength(const char* text, std::size_t size) {
  const void* end = std::memchr(text, 0, size);
  return end == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(end) - text);
}

PassThroughRequest::PassThroughRequest(DriverBuffer& buffer) : buffer_(buffer) {
  std::memcpy(&block_, buffer.IoBuffer, sizeof(block_));
  uid_.assign(buffer.AdapterUid, BoundedLength(buffer.AdapterUid, sizeof(buffer.AdapterUid)));

  data_fits_ = RegionFits(block_.DataBuffer, block_.DataTransferLength);
  if (data_fits_ && block_.DataTransferLength > 0) {
    data_ = std::span<std::uint8_t>(buffer.IoBuffer + block_.DataBuffer, block_.DataTransferLength);
  }
  sense_fits_ = RegionFits(block_.SenseInfoOffset, block_.SenseInfoLength);
  if (sense_fits_ && block_.SenseInfoLength > 0) {
    sense_ =
        std::span<std::uint8_t>(buffer.IoBuffer + block_.SenseInfoOffset, block_.SenseInfoLength);
  }
}

std::span<std::uint8_t> PassThroughRequest::DataIn(std::uint32_t allocation_length) const {
  // The clamp is required because span::first past the end is undefined.
  return data_.first(std::min<std::size_t>(allocation_length, data_.size()));
}

void PassThroughRequest::WriteSense(std::span<const std::uint8_t> bytes) {
  std::size_t n = std::min(bytes.size(), sense_.size());
  if (n > 0) std::memcpy(sense_.data(), bytes.data(), n);
  // What is returned is the sense data's own length: 8 + its additional
  // sense length, not the whole area.
  if (bytes.size() >= 8) n = std::min(n, 8 + std::size_t{bytes[7]});
  sense_written_ = static_cast<std::uint8_t>(n);
  // Kept from the full input, so last_sense is complete even when the host gave no sense area.
  last_sense_.fill(0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), last_sense_.size()), last_sense_.begin());
}

void PassThroughRequest::set_transferred(std::size_t bytes) {
  transferred_ = static_cast<std::uint32_t>(std::min(bytes, data_.size()));
}

bool PassThroughRequest::DeadlinePassed() const { return RequestDeadlinePassed(buffer_); }

std::optional<std::chrono::steady_clock::time_point> PassThroughRequest::AnswerBy() const {
  const std::optional<std::int32_t> left = RequestTimeLeftMs(buffer_);
  if (!left) return std::nullopt;
  const std::chrono::milliseconds time_left(*left);
  // With 300 ms left the margin is 30 ms, with 60 s it is 1 s; an overdue request gets none, and
  // its moment already lies in the past.
  const std::chrono::milliseconds margin =
      std::clamp(time_left / 10, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
  return std::chrono::steady_clock::now() + time_left - margin;
}

void PassThroughRequest::Finish() {
  buffer_.IoBuffer[offsetof(ScsiPassThroughDirect32, ScsiStatus)] = block_.ScsiStatus;
  // A request whose areas do not fit was refused untouched.
  if (!Fits()) return;
  std::memcpy(buffer_.IoBuffer + offsetof(ScsiPassThroughDirect32, DataTransferLength),
              &transferred_, sizeof transferred_);
  if (block_.ScsiStatus == kStatusCheckCondition && sense_written_ > 0) {
    buffer_.IoBuffer[offsetof(ScsiPassThroughDirect32, SenseInfoLength)] = sense_written_;
  }
}

}  // namespace tessera::emulation
