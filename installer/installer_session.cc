/*
 * Keeps installer sessions in one process-wide table that maps handles to properties, run modes
 * and a quiet flag. The host opens a session and passes its handle around; each later call takes
 * the table's mutex, looks the handle up and works on the entry while the lock is held. Functions
 * that can run out of memory turn exceptions into result codes, so none crosses the C interface.
 */
#include "installer/installer_session.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/win32_types.h"

namespace {

struct Session {
  std::map<std::string, std::string> properties;
  std::set<std::uint32_t> modes;
  bool quiet = false;
};

// The open sessions of the process, by handle.
struct Sessions {
  // Guards `open`, `next` and the contents of each Session, so a reference into the map must not
  // be used after the lock is released.
  std::mutex mutex;
  std::map<MSIHANDLE, Session> open;
  // Starts at 1 because InstallerSessionOpen returns 0 for failure.
  MSIHANDLE next = 1;
};

Sessions& AllSessions() {
  static Sessions* sessions = new Sessions;  // outlives every caller
  return *sessions;
}

}  // namespace

extern "C" {

MSIHANDLE InstallerSessionOpen(void) {
  try {
    Sessions& all = AllSessions();
    std::lock_guard lock(all.mutex);
    MSIHANDLE handle = all.next++;
    // After handle 0xFFFFFFFF the counter wraps to 0, which is skipped to keep it free as the
    // failure value.
    if (all.next == 0) all.next = 1;
    all.open.emplace(handle, Session{});
    return handle;
  } catch (...) {
    return 0;
  }
}

void InstallerSessionClose(MSIHANDLE session) {
  Sessions& all = AllSessions();
  std::lock_guard lock(all.mutex);
  // Erasing a handle that is not open does nothing.
  all.open.erase(session);
}

uint32_t InstallerSessionSetMode(MSIHANDLE session, uint32_t mode, int on) {
  try {
    Sessions& all = AllSessions();
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(session);
    if (it == all.open.end()) return tessera::ERROR_INVALID_HANDLE;
    if (on) {
      it->second.modes.insert(mode);
    } else {
      it->second.modes.erase(mode);
    }
    return tessera::ERROR_SUCCESS;
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

uint32_t InstallerSessionSetQuiet(MSIHANDLE session, int quiet) {
  Sessions& all = AllSessions();
  std::lock_guard lock(all.mutex);
  auto it = all.open.find(session);
  if (it == all.open.end()) return tessera::ERROR_INVALID_HANDLE;
  it->second.quiet = quiet != 0;
  return tessera::ERROR_SUCCESS;
}

// Reports the full length even when the value is cut. With "hello" and a capacity of 4, n is
// min(5, 3) = 3: the buffer gets "hel" and a terminator, *size becomes 5 and the result is
// ERROR_MORE_DATA.
uint32_t MsiGetPropertyA(MSIHANDLE session, const char* name, char* value, uint32_t* size) {
  try {
    if (name == nullptr || size == nullptr) return tessera::ERROR_INVALID_PARAMETER;
    Sessions& all = AllSessions();
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(session);
    if (it == all.open.end()) return tessera::ERROR_INVALID_HANDLE;
    auto property = it->second.properties.find(name);
    const std::string text = property == it->second.properties.end() ? "" : property->second;
    // Must be read before the next line overwrites *size with the value's length.
    const std::uint32_t capacity = *size;
    *size = static_cast<std::uint32_t>(text.size());
    if (value == nullptr) return tessera::ERROR_SUCCESS;
    // Without room for a terminator nothing is written. This also keeps `capacity - 1` below from
    // wrapping around to a huge count.
    if (capacity == 0) return tessera::ERROR_MORE_DATA;
    std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
    return n < text.size() ? tessera::ERROR_MORE_DATA : tessera::ERROR_SUCCESS;
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

uint32_t MsiSetPropertyA(MSIHANDLE session, const char* name, const char* value) {
  try {
    if (name == nullptr) return tessera::ERROR_INVALID_PARAMETER;
    Sessions& all = AllSessions();
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(session);
    if (it == all.open.end()) return tessera::ERROR_INVALID_HANDLE;
    // Storing no empty values makes an unset property and an empty one the same to readers.
    if (value == nullptr || *value == '\0') {
      it->second.properties.erase(name);
    } else {
      it->second.properties[name] = value;
    }
    return tessera::ERROR_SUCCESS;
  } catch (...) {
    return tessera::ERROR_NOT_ENOUGH_MEMORY;
  }
}

int MsiGetMode(MSIHANDLE session, uint32_t mode) {
  Sessions& all = AllSessions();
  std::lock_guard lock(all.mutex);
  auto it = all.open.find(session);
  return it != all.open.end() && it->second.modes.count(mode) ? 1 : 0;
}

int InstallerSessionMessageBox(MSIHANDLE session, const char* text) {
  // Stays true for a handle that is not open, so such a call shows nothing and returns 0.
  bool quiet = true;
  {
    Sessions& all = AllSessions();
    std::lock_guard lock(all.mutex);
    auto it = all.open.find(session);
    if (it != all.open.end()) quiet = it->second.quiet;
  }
  // The lock is already released here, so a slow write to standard error does not hold up other
  // sessions.
  if (quiet || text == nullptr) return 0;
  std::fprintf(stderr, "%s\n", text);
  return 1;
}

}  // extern "C"
