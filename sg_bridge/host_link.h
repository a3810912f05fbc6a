// One request and its reply on a virtual adapter's host side
// (run/scsi/ScsiN), in the device I/O control wire format, on a connection
// of its own that is closed again before the call returns. A connection per
// request keeps descriptors shared by threads, duplicates and forked
// children independent of each other: no connection, lock or buffer is
// shared between them.
//
// Thread safety: any number of calls at once. Does not call read, write or
// any function the bridge interposes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessera::sg_bridge {

struct HostReply {
  std::uint32_t result = 0;  // the host side's Win32 result
  std::vector<std::uint8_t> output;
};

// Sends `code` with `input` and waits at most `timeout_ms` for the reply.
// 0 when the host side answered (*reply filled, its result may be an
// error), else why there is no answer (*reply untouched):
//   ERROR_FILE_NOT_FOUND  no host side at `socket_path` (none, or refused)
//   ERROR_ACCESS_DENIED   the socket is not open to this user
//   ERROR_BROKEN_PIPE     the connection broke before the reply was whole
//   ERROR_SEM_TIMEOUT     no reply within timeout_ms
//   ERROR_INVALID_DATA    the reply does not follow the format
std::uint32_t Exchange(const std::string& socket_path, std::uint32_t code,
                       std::span<const std::uint8_t> input, std::uint32_t output_capacity,
                       std::int64_t timeout_ms, HostReply* reply);

}  // namespace tessera::sg_bridge
