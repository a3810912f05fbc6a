#include "platform/registry_store_file.h"

#include "platform/machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tessera::reg::internal {

mode_t StoreFileMode(const std::string& path) {
  return static_cast<mode_t>(platform::FileModeIn(std::filesystem::path(path).parent_path()));
}

namespace {

std::string FolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::string(".") : folder.string();
}

// Temporaries of `purpose` beside `path` whose process no longer exists:
// a save killed in the middle left them.
void RemoveLeftTemporaries(const std::string& path, const char* purpose) {
  const std::filesystem::path base(path);
  const std::string prefix = base.filename().string() + "." + purpose + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(FolderOf(path), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // "<pid>-<tid>-<attempt>", maybe with a journal's suffix after it.
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || errno != 0 || pid <= 0 || pid > INT32_MAX) continue;
    // Only a process that no longer exists has left it for good.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(entry.path().c_str());
  }
}

DWORD ErrorFromErrno(int error) {
  return error == EACCES || error == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
}

// A store, its log or its index file owned by this user with other modes
// than its folder calls for.
void FitModes(const std::string& path) {
  const mode_t want = StoreFileMode(path);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != want) {
      ::chmod(file.c_str(), want);
    }
  }
}

DWORD CreateStore(const std::string& path,
                  const std::function<DWORD(const std::string& fresh)>& make_new) {
  StoreFolderLock lock(path);
  // Another process may have made it while this one waited for the lock.
  if (DWORD shape = CheckStoreFileShape(path); shape != ERROR_FILE_NOT_FOUND) return shape;
  if (LogHoldsData(path)) return ERROR_REGISTRY_CORRUPT;
  std::string fresh = NewTemporaryBeside(path, "new");
  if (fresh.empty()) return ErrorFromErrno(errno);
  DWORD error = make_new(fresh);
  if (error == ERROR_SUCCESS && !SyncFile(fresh)) error = ERROR_REGISTRY_IO_FAILED;
  // link() never replaces: a store made by someone else in the meantime wins.
  if (error == ERROR_SUCCESS && ::link(fresh.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    error = ErrorFromErrno(errno);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((fresh + suffix).c_str());
  if (error == ERROR_SUCCESS) SyncFolderOf(path);
  return error;
}

}  // namespace

bool LogHoldsData(const std::string& path) {
  struct stat st {};
  return ::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

DWORD CheckStoreFileShape(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return ERROR_REGISTRY_CORRUPT;
  // The mode bits alone do not say it (root reads anything): ask the kernel.
  // Never by opening the file: closing any descriptor of it would drop the
  // locks SQLite holds on it for this process's other connections, and a
  // store whose readers hold no locks has its log removed under them.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

DWORD PrepareStoreFile(const std::string& path,
                       const std::function<DWORD(const std::string& fresh)>& make_new) {
  DWORD shape = CheckStoreFileShape(path);
  if (shape == ERROR_FILE_NOT_FOUND) {
    if (LogHoldsData(path)) return ERROR_REGISTRY_CORRUPT;
    shape = CreateStore(path, make_new);
  }
  if (shape == ERROR_SUCCESS) FitModes(path);
  return shape;
}

DWORD RunStoreCheck(sqlite3* db, const char* pragma, std::vector<std::string>* problems,
                    int max_problems) {
  const std::string sql = "PRAGMA " + std::string(pragma);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  bool intact = rc == SQLITE_OK;
  int found = 0;
  while (intact && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    std::string_view answer = text != nullptr ? text : "";
    if (answer == "ok") continue;
    intact = false;
    if (problems != nullptr && found++ < max_problems) problems->emplace_back(answer);
  }
  if (intact && rc != SQLITE_DONE) intact = false;
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE && problems != nullptr) {
    problems->emplace_back(sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  return intact ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

StoreFolderLock::StoreFolderLock(const std::string& store_path) {
  fd_ = ::open(FolderOf(store_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StoreFolderLock::~StoreFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NewTemporaryBeside(const std::string& path, const char* purpose) {
  // What a killed process left behind would stay forever otherwise.
  RemoveLeftTemporaries(path, purpose);
  // Process and thread make the name unique among the living; the attempt
  // steps over what a killed process left behind.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + "." + purpose + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(::gettid()) + "-" + std::to_string(attempt);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::fchmod(fd, StoreFileMode(path));
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

bool SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool SyncFolderOf(const std::string& path) {
  int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tessera::reg::internal
