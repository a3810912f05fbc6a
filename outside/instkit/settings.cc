/*
 * Builds a run's settings in layers: member defaults, then the record's texts and the uninstall
 * flag, then whatever registry values Initialize finds. A value that cannot be read leaves its
 * member as it was, so a partial configuration keeps the other defaults. Log depends only on the
 * record's file name and therefore works before Initialize.
 */
#include "outside/instkit/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "outside/instkit/host_keys.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace tessera::instkit {
namespace {

// A record array may be full with no terminator, so the scan stops at the array's size.
std::string Bounded(const char* text, std::size_t capacity) {
  return std::string(text, strnlen(text, capacity));
}

// "C:\dir\file" names a file under the machine's drive root; anything else
// is taken as a Linux path.
std::string LogPath(const std::string& name) {
  // "C:\logs\a.txt" becomes logs/a.txt under the drive root; a path on another drive letter is
  // returned unchanged.
  if (name.size() >= 3 && (name[0] == 'C' || name[0] == 'c') && name[1] == ':' && name[2] == '\\') {
    std::string rest = name.substr(3);
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    return (platform::DriveRoot() / rest).string();
  }
  return name;
}

}  // namespace

CSettings::CSettings(const tagSETUP_INFO& info, bool uninstall)
    : uninstall_(uninstall),
      setup_dir_(Bounded(info.SetupDir, sizeof info.SetupDir)),
      log_file_(Bounded(info.LogFile, sizeof info.LogFile)) {}

bool CSettings::Initialize() {
  reg::RegKey product;
  std::string home;
  host_present_ =
      reg::OpenKey(reg::RegKey::LocalMachine(), kProductKey, &product) == ERROR_SUCCESS &&
      reg::QueryString(product, "HomeDir", &home) == ERROR_SUCCESS && !home.empty();

  reg::RegKey setup;
  DWORD open = reg::OpenKey(reg::RegKey::LocalMachine(), kSetupKey, &setup);
  // A missing key is a valid set-up that runs on defaults; other errors are failures.
  // host_present_ is already decided by this point.
  if (open == ERROR_FILE_NOT_FOUND) return true;
  if (open != ERROR_SUCCESS) return false;
  DWORD flag = 0;
  if (reg::QueryDword(setup, "RemoteStatus", &flag) == ERROR_SUCCESS) remote_status_ = flag != 0;
  if (reg::QueryDword(setup, "StatusReports", &flag) == ERROR_SUCCESS) status_reports_ = flag != 0;
  if (reg::QueryDword(setup, "Quiet", &flag) == ERROR_SUCCESS) quiet_ = flag != 0;
  std::string text;
  if (reg::QueryString(setup, "RemoteStatusTarget", &text) == ERROR_SUCCESS) {
    remote_status_target_ = text;
  }
  // An empty name is skipped so that the default group stays, whereas the target above may be set
  // to empty.
  if (reg::QueryString(setup, "AdministratorsGroup", &text) == ERROR_SUCCESS && !text.empty()) {
    administrators_group_ = text;
  }
  if (reg::QueryString(setup, "TapeEngineService", &text) == ERROR_SUCCESS && !text.empty()) {
    tape_engine_service_ = text;
  }
  if (reg::QueryString(setup, "DeviceService", &text) == ERROR_SUCCESS && !text.empty()) {
    device_service_ = text;
  }
  return true;
}

void CSettings::Log(const std::string& line) const {
  if (log_file_.empty()) return;
  std::string path = LogPath(log_file_);
  // O_APPEND places each write at the end of the file, O_NOFOLLOW refuses a symbolic link as the
  // last path component, and 0600 limits a new file to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string out = line + "\n";
  ssize_t ignored = ::write(fd, out.data(), out.size());
  (void)ignored;
  ::close(fd);
}

}  // namespace tessera::instkit
