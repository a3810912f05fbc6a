// Device handles and device I/O control (CreateFile, DeviceIoControl) over
// Unix stream sockets.
//
// A device is a listening socket under the machine's run folder:
//
//   "\\.\ScsiN:"  (N decimal)   run/scsi/ScsiN        host side of a virtual adapter
//   "\\.\<name>"                run/devices/<encoded> any other device, e.g.
//                                                     "\\.\RemoteDevDir\RemoteDeviceObject"
//
// <encoded> is the name with every byte outside [A-Za-z0-9_-] written as %XX
// (upper-case hex), so no name can reach outside that folder. Names are
// matched exactly (case-sensitive).
//
// A connection is one open handle; each DeviceIoControl sends one request
// frame and reads one reply frame. All integers little-endian:
//
//   request: u32 control code, u32 input length, u32 output capacity, input bytes
//   reply:   u32 result (0 or a Win32 error), u32 output length (<= capacity),
//            output bytes
//
// Lengths above kMaxFrameBytes are refused on both sides.
//
// A device may send a doorbell page with a reply (SCM_RIGHTS; see
// platform/doorbell.h): the handle then counts its requests on it and
// watches the device's count before it sleeps for a reply. Any other
// descriptor that comes with a reply is closed.
//
// Thread safety: a DeviceHandle may be used by several threads; their calls
// on one handle are serialised (one request at a time per connection). A
// blocking request (a worker waiting for a command) blocks only its own
// handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/win32_types.h"

namespace tessera::platform {

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;

// Largest input or output of one frame.
inline constexpr std::uint32_t kMaxFrameBytes = 1u << 20;
// Size of a request and of a reply frame header.
inline constexpr std::size_t kFrameHeaderBytes = 12;
inline constexpr std::size_t kReplyHeaderBytes = 8;

// The socket file a device path maps to, or nullopt when `device_path` is not
// of the form "\\.\<name>" (empty name, or an embedded zero byte).
std::optional<std::filesystem::path> DeviceSocketPath(std::string_view device_path);

// An open device (one socket connection). Invalid when default-made or when
// CreateFile failed; an invalid handle closes nothing. Movable, not copyable.
class DeviceHandle {
 public:
  DeviceHandle();
  ~DeviceHandle();
  DeviceHandle(DeviceHandle&& other) noexcept;
  DeviceHandle& operator=(DeviceHandle&& other) noexcept;
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  bool valid() const;
  explicit operator bool() const { return valid(); }
  // CloseHandle. Safe to call twice.
  void Close();

  struct State;  // the connection; opaque

 private:
  friend DeviceHandle CreateFile(std::string_view, DWORD, DWORD, DWORD, DWORD);
  friend bool DeviceIoControl(const DeviceHandle&, DWORD, std::span<const std::uint8_t>,
                              std::span<std::uint8_t>, DWORD*);
  friend void ReadsWork(const DeviceHandle&);
  friend bool DeviceIoControlWithin(const DeviceHandle&, DWORD, std::span<const std::uint8_t>,
                                    std::span<std::uint8_t>, DWORD*, std::chrono::milliseconds);
  std::unique_ptr<State> state_;
};

// CreateFile for a device path. Only OPEN_EXISTING is accepted (any other
// disposition: ERROR_INVALID_PARAMETER); access, share mode and attributes
// are taken as given, since a connection is always read-write. On failure
// the handle is invalid and the thread's last error holds:
//   ERROR_PATH_NOT_FOUND   not a device path
//   ERROR_FILE_NOT_FOUND   no such device, or no daemon behind it
//   ERROR_ACCESS_DENIED    the socket is not open to this user
//   another Win32 code     for other socket errors
DeviceHandle CreateFile(std::string_view device_path,
                        DWORD desired_access = GENERIC_READ | GENERIC_WRITE,
                        DWORD share_mode = FILE_SHARE_READ | FILE_SHARE_WRITE,
                        DWORD creation_disposition = OPEN_EXISTING,
                        DWORD flags_and_attributes = FILE_ATTRIBUTE_SYSTEM);

// DeviceIoControl: sends `code` with `in` and the capacity out.size(), waits
// for the reply, copies its output into `out` and stores its length in
// *returned (when given). `in` and `out` may be the same memory. True when
// the device answered 0; otherwise false with the device's error as the
// thread's last error (any output it sent is still copied). Errors of the
// connection itself:
//   ERROR_INVALID_HANDLE     the handle is invalid
//   ERROR_INVALID_PARAMETER  in or out larger than kMaxFrameBytes (nothing sent)
//   ERROR_BROKEN_PIPE        the connection broke (daemon gone, connection
//                            closed by the device); every later call on the
//                            handle fails the same way
//   ERROR_INVALID_DATA       the reply did not follow the format; the
//                            connection is closed
// On any failure without output *returned is 0.
bool DeviceIoControl(const DeviceHandle& handle, DWORD code, std::span<const std::uint8_t> in,
                     std::span<std::uint8_t> out, DWORD* returned);

// DeviceIoControl with a deadline of its own, for callers that must not wait
// forever on a device that has stopped answering (a stopped daemon): when
// the request is not sent and answered within `limit` (real time, not
// scaled), false with ERROR_SEM_TIMEOUT. The connection is then closed,
// since a late reply would be taken for the next request's: every later
// call on the handle fails with ERROR_BROKEN_PIPE.
bool DeviceIoControlWithin(const DeviceHandle& handle, DWORD code, std::span<const std::uint8_t> in,
                           std::span<std::uint8_t> out, DWORD* returned,
                           std::chrono::milliseconds limit);

// Marks `handle` as a reader of work: its replies come when the device has
// work for it (a request worker's next command), not as answers to what it
// sent, so its waits never nap until a reply seems due (platform::SpinWatch);
// they still watch while replies have lately come within microseconds. No
// effect on an invalid handle.
void ReadsWork(const DeviceHandle& handle);

// Pieces of the wire format, shared with the daemons that answer it.
std::uint32_t GetLe32(const std::uint8_t* p);
void PutLe32(std::uint8_t* p, std::uint32_t v);
// Sends every byte of `head`, then of `body`, on the socket `fd` (as one
// message where the socket takes it); false on a broken connection.
bool SendAll(int fd, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
// One sendmsg of `head` then `body` on `fd` with the descriptor `passed`
// attached (SCM_RIGHTS): the bytes the socket took, or -1 with errno.
long SendWithDescriptor(int fd, std::span<const std::uint8_t> head,
                        std::span<const std::uint8_t> body, int passed);

}  // namespace tessera::platform
