// The byte layout of the TCMU shared area, as the kernel's target_core_user
// interface (version 2 of the mailbox) fixes it. Written out here because the
// kernel's own header is not valid C++; every offset is checked.
//
//   mailbox at 0: the ring's place and size, the kernel's head, our tail
//   command ring at cmdr_off, cmdr_size bytes of entries (8-byte aligned
//     lengths; a PAD entry fills the ring's end so no entry wraps)
//   data area after it; every offset in an entry counts from the area's start
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera::tcmu {

inline constexpr std::uint16_t kMailboxFlagReadLength = 1 << 1;
inline constexpr std::uint16_t kMailboxFlagTaskManagement = 1 << 3;
inline constexpr std::uint32_t kOpMask = 0x7;
inline constexpr std::uint32_t kOpPad = 0;
inline constexpr std::uint32_t kOpCommand = 1;
inline constexpr std::uint32_t kOpTaskManagement = 2;
inline constexpr std::uint8_t kUserFlagUnknownOp = 0x1;
inline constexpr std::uint8_t kUserFlagReadLength = 0x2;
inline constexpr std::size_t kSenseBufferSize = 96;

#pragma pack(push, 1)
struct Mailbox {
  std::uint16_t version;
  std::uint16_t flags;
  std::uint32_t cmdr_off;
  std::uint32_t cmdr_size;
  std::uint32_t cmd_head;
  std::uint8_t reserved[48];
  std::uint32_t cmd_tail;  // ours, on its own cache line
};

struct EntryHeader {
  std::uint32_t len_op;
  std::uint16_t cmd_id;
  std::uint8_t kflags;
  std::uint8_t uflags;
};

struct IoVector {
  std::uint64_t offset;  // iov_base: an offset into the area
  std::uint64_t length;
};

struct CommandRequest {
  EntryHeader hdr;
  std::uint32_t iov_cnt;
  std::uint32_t iov_bidi_cnt;
  std::uint32_t iov_dif_cnt;
  // The kernel packs the entry but not the request inside it: its 64-bit
  // fields keep their natural alignment.
  std::uint32_t pad0;
  std::uint64_t cdb_off;
  std::uint64_t pad1;
  std::uint64_t pad2;
  // IoVector iov[iov_cnt] follows
};

// What the kernel tells of task management (with the backstore's
// tmr_notification on): the commands in the ring it aborted.
struct TaskManagementEntry {
  EntryHeader hdr;
  std::uint8_t tmr_type;
  std::uint8_t pad1;
  std::uint16_t pad2;
  std::uint32_t cmd_cnt;
  std::uint64_t pad3;
  std::uint64_t pad4;
  // std::uint16_t cmd_ids[cmd_cnt] follows
};

struct CommandResponse {
  EntryHeader hdr;
  std::uint8_t scsi_status;
  std::uint8_t pad1;
  std::uint16_t pad2;
  std::uint32_t read_len;
  std::uint8_t sense_buffer[kSenseBufferSize];
};
#pragma pack(pop)

static_assert(offsetof(Mailbox, cmdr_off) == 4);
static_assert(offsetof(Mailbox, cmdr_size) == 8);
static_assert(offsetof(Mailbox, cmd_head) == 12);
static_assert(offsetof(Mailbox, cmd_tail) == 64);
static_assert(sizeof(Mailbox) == 68);
static_assert(sizeof(EntryHeader) == 8);
static_assert(sizeof(IoVector) == 16);
static_assert(offsetof(CommandRequest, iov_cnt) == 8);
static_assert(offsetof(CommandRequest, cdb_off) == 24);
static_assert(sizeof(CommandRequest) == 48);
static_assert(offsetof(CommandResponse, scsi_status) == 8);
static_assert(offsetof(CommandResponse, read_len) == 12);
static_assert(offsetof(CommandResponse, sense_buffer) == 16);
static_assert(sizeof(CommandResponse) == 112);
static_assert(offsetof(TaskManagementEntry, tmr_type) == 8);
static_assert(offsetof(TaskManagementEntry, cmd_cnt) == 12);
static_assert(sizeof(TaskManagementEntry) == 32);

}  // namespace tessera::tcmu
