#include "sg_bridge/sg_request.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ntddscsi.h"
#include "platform/win32_types.h"

namespace tessera::sg_bridge {
namespace {

constexpr std::size_t kBlock = sizeof(ScsiPassThroughDirect32);
// The result a pass-through to a target without a virtual library gets
// (ERROR_DEVICE_NOT_CONNECTED): the selection time-out of an empty target.
constexpr std::uint32_t kNoDeviceAtTarget = 1167;
// As the kernel's UIO_MAXIOV.
constexpr unsigned kMaxIovecs = 1024;

// The caller's buffer as pieces: dxferp itself, or its iovec array, cut at
// dxfer_len as the kernel cuts it.
bool Segments(const sg_io_hdr_t& header, std::uint32_t length,
              std::vector<std::span<std::uint8_t>>* out) {
  out->clear();
  if (length == 0) return true;
  if (header.dxferp == nullptr) return false;
  if (header.iovec_count == 0) {
    out->emplace_back(static_cast<std::uint8_t*>(header.dxferp), length);
    return true;
  }
  const auto* iov = static_cast<const sg_iovec_t*>(header.dxferp);
  std::uint32_t left = length;
  for (unsigned i = 0; i < header.iovec_count && left > 0; ++i) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(iov[i].iov_len, left));
    if (n == 0) continue;
    if (iov[i].iov_base == nullptr) return false;
    out->emplace_back(static_cast<std::uint8_t*>(iov[i].iov_base), n);
    left -= n;
  }
  return true;
}

// Total bytes the iovec array can hold, bounded by dxfer_len.
std::uint32_t IovecCapacity(const sg_io_hdr_t& header) {
  const auto* iov = static_cast<const sg_iovec_t*>(header.dxferp);
  std::uint64_t total = 0;
  for (unsigned i = 0; i < header.iovec_count; ++i) total += iov[i].iov_len;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, header.dxfer_len));
}

void SetInfo(sg_io_hdr_t* header) {
  header->info = (header->status != 0 || header->host_status != 0 || header->driver_status != 0)
                     ? SG_INFO_CHECK
                     : SG_INFO_OK;
}

}  // namespace

int PlanPassThrough(const sg_io_hdr_t& header, Address address, std::uint32_t max_transfer,
                    PassThroughPlan* plan) {
  if (header.interface_id != 'S') return ENOSYS;
  if (header.cmdp == nullptr || header.cmd_len < 6 || header.cmd_len > 16) return EMSGSIZE;
  if ((header.flags & kSgFlagMmapIo) != 0) return EINVAL;
  if (header.iovec_count > kMaxIovecs) return EINVAL;
  if (header.iovec_count > 0 && header.dxferp == nullptr) return EFAULT;

  std::uint32_t length =
      header.iovec_count > 0 && header.dxfer_len > 0 ? IovecCapacity(header) : header.dxfer_len;
  std::uint8_t direction = SCSI_IOCTL_DATA_UNSPECIFIED;
  switch (header.dxfer_direction) {
    case SG_DXFER_NONE:
      length = 0;
      break;
    case SG_DXFER_TO_DEV:
      direction = SCSI_IOCTL_DATA_OUT;
      break;
    case SG_DXFER_FROM_DEV:
    case SG_DXFER_TO_FROM_DEV:
    case kSgDxferUnknown:
      direction = SCSI_IOCTL_DATA_IN;
      break;
    default:
      return EINVAL;
  }
  if (length == 0) direction = SCSI_IOCTL_DATA_UNSPECIFIED;
  // A changer answers no more than its allocation length, which the host
  // side limits to what a request carries: a larger buffer is read into as
  // far as that, and resid says the rest was not filled. What is to be sent
  // must fit whole.
  if (length > max_transfer) {
    if (direction != SCSI_IOCTL_DATA_IN) return EINVAL;
    length = max_transfer;
  }
  std::vector<std::span<std::uint8_t>> pieces;
  if (!Segments(header, length, &pieces)) return EFAULT;

  ScsiPassThroughDirect32 block{};
  block.Length = kBlock;
  block.PathId = address.bus;
  block.TargetId = address.target;
  block.Lun = address.lun;
  block.CdbLength = header.cmd_len;
  const std::uint8_t sense = std::min(header.mx_sb_len, kMaxSenseBytes);
  block.SenseInfoLength = sense;
  block.DataIn = direction;
  block.DataTransferLength = length;
  plan->timeout_ms = header.timeout == 0 ? kDefaultTimeoutMs : header.timeout;
  // Whole seconds, rounded up: a short time-out must not become "none".
  block.TimeOutValue = static_cast<std::uint32_t>((std::uint64_t{plan->timeout_ms} + 999) / 1000);
  std::memcpy(block.Cdb, header.cmdp, header.cmd_len);

  const bool out = direction == SCSI_IOCTL_DATA_OUT;
  plan->input.resize(kBlock + (out ? length : 0));
  std::memcpy(plan->input.data(), &block, kBlock);
  if (out) {
    std::size_t at = kBlock;
    for (std::span<std::uint8_t> piece : pieces) {
      std::memcpy(plan->input.data() + at, piece.data(), piece.size());
      at += piece.size();
    }
  }
  plan->data_in_length = direction == SCSI_IOCTL_DATA_IN ? length : 0;
  plan->output_capacity = static_cast<std::uint32_t>(kBlock + sense + plan->data_in_length);
  return 0;
}

void CompleteFromReply(const PassThroughPlan& plan, std::span<const std::uint8_t> reply,
                       sg_io_hdr_t* header) {
  ScsiPassThroughDirect32 sent;
  ScsiPassThroughDirect32 answer;
  if (reply.size() < kBlock || plan.input.size() < kBlock) {
    CompleteWithHostStatus(kDidError, header);
    return;
  }
  std::memcpy(&sent, plan.input.data(), kBlock);
  std::memcpy(&answer, reply.data(), kBlock);
  // Offsets and lengths come from the other side: they must lie inside what
  // arrived and inside what was asked for.
  const std::uint64_t sense_end = std::uint64_t{answer.SenseInfoOffset} + answer.SenseInfoLength;
  const std::uint32_t data_in = plan.data_in_length > 0 ? answer.DataTransferLength : 0;
  const std::uint64_t data_end = std::uint64_t{answer.DataBuffer} + data_in;
  if (answer.SenseInfoLength > sent.SenseInfoLength ||
      (answer.SenseInfoLength > 0 &&
       (answer.SenseInfoOffset < kBlock || sense_end > reply.size())) ||
      answer.DataTransferLength > sent.DataTransferLength ||
      (data_in > 0 && (answer.DataBuffer < kBlock || data_end > reply.size()))) {
    CompleteWithHostStatus(kDidError, header);
    return;
  }
  header->status = answer.ScsiStatus;
  header->masked_status = static_cast<unsigned char>((answer.ScsiStatus >> 1) & 0x7f);
  header->msg_status = 0;
  header->host_status = kDidOk;
  header->driver_status = 0;
  header->sb_len_wr = 0;
  if (answer.SenseInfoLength > 0 && header->sbp != nullptr && header->mx_sb_len > 0) {
    const std::uint8_t n = std::min(answer.SenseInfoLength, header->mx_sb_len);
    std::memcpy(header->sbp, reply.data() + answer.SenseInfoOffset, n);
    header->sb_len_wr = n;
    header->driver_status = kDriverSense;
  }
  if (data_in > 0) {
    std::vector<std::span<std::uint8_t>> pieces;
    Segments(*header, data_in, &pieces);
    std::size_t at = answer.DataBuffer;
    for (std::span<std::uint8_t> piece : pieces) {
      std::memcpy(piece.data(), reply.data() + at, piece.size());
      at += piece.size();
    }
  }
  // Against the caller's length: a read cut to what a request carries
  // leaves the rest of the buffer unfilled.
  header->resid = sent.DataTransferLength == 0
                      ? 0
                      : static_cast<int>(header->dxfer_len - answer.DataTransferLength);
  SetInfo(header);
}

void CompleteWithHostStatus(std::uint16_t host_status, sg_io_hdr_t* header) {
  header->status = 0;
  header->masked_status = 0;
  header->msg_status = 0;
  header->sb_len_wr = 0;
  header->host_status = host_status;
  header->driver_status = host_status == kDidTimeOut ? kDriverTimeout : 0;
  header->resid = static_cast<int>(header->dxfer_len);
  SetInfo(header);
}

std::uint16_t HostStatusForResult(std::uint32_t result) {
  switch (result) {
    case ERROR_SUCCESS:
      return kDidOk;
    case kNoDeviceAtTarget:        // no virtual library at that target
    case ERROR_FILE_NOT_FOUND:     // no host side for the adapter
    case ERROR_BROKEN_PIPE:        // the host side went away
    case ERROR_OPERATION_ABORTED:  // the adapter's port is no longer connected
      return kDidNoConnect;
    case ERROR_SEM_TIMEOUT:
      return kDidTimeOut;
    default:
      return kDidError;
  }
}

}  // namespace tessera::sg_bridge
