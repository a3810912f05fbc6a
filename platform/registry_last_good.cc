#include "platform/registry_last_good.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/machine.h"
#include "platform/registry_store.h"
#include "platform/registry_store_check.h"
#include "platform/registry_seal.h"
#include "platform/registry_store_file.h"
#include "platform/registry_volatile_keys.h"

namespace tessera::reg {
namespace {

// The empty suffix stands for the file itself. Files that do not exist are passed over, as the
// results of unlink are ignored.
void RemoveWithJournals(const std::string& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((file + suffix).c_str());
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_HANDLE_DISK_FULL;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// Copies the bytes of `from` over the existing file `to` (never through a
// link), cut to their length and synced.
DWORD CopyBytes(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrorFromErrno(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    DWORD error = ErrorFromErrno(errno);
    ::close(in);
    return error;
  }
  DWORD error = ERROR_SUCCESS;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = ErrorFromErrno(errno);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && error == ERROR_SUCCESS;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error = ErrorFromErrno(errno);
      if (w > 0) done += w;
    }
    if (error != ERROR_SUCCESS) break;
  }
  if (::fsync(out) != 0 && error == ERROR_SUCCESS) error = ErrorFromErrno(errno);
  ::close(out);
  ::close(in);
  return error;
}

DWORD ReplaceVolatileKeysOf(const std::string& file, const std::string& current) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  DWORD error = internal::ErrorFromSqlite(rc);
  if (error == ERROR_SUCCESS) {
    error = internal::ErrorFromSqlite(internal::RegisterSealFunction(db));
  }
  if (error == ERROR_SUCCESS) {
    error = internal::ReplaceVolatileKeys(db, current, platform::BootId());
  }
  // Closing checkpoints a log into the file, so that the file is whole.
  sqlite3_close(db);
  if (error == ERROR_SUCCESS && InspectStoreFile(file).result != ERROR_SUCCESS) {
    error = ERROR_REGISTRY_CORRUPT;
  }
  return error;
}

std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // Sixteen characters without a colon, exact to the second.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

std::filesystem::path LastGoodCopyPath() {
  return platform::RegistryPath().string() + ".last-good";
}

DWORD KeepLastGoodCopy() {
  return internal::Guarded([&]() -> DWORD {
    internal::Connection* conn = nullptr;
    if (DWORD error = internal::ThreadConnection(&conn); error != ERROR_SUCCESS) return error;
    if (conn->in_transaction) return ERROR_INVALID_FUNCTION;
    if (conn->damaged) return ERROR_REGISTRY_CORRUPT;
    const std::string copy = LastGoodCopyPath().string();
    const std::string temp = internal::NewTemporaryBeside(copy, "tmp");
    if (temp.empty()) return ErrorFromErrno(errno);
    // One read snapshot of the whole store, compacted, in the rollback
    // journal format: a plain file that needs no log beside it.
    internal::Statement vacuum;
    DWORD error = conn->Prepare("VACUUM INTO ?1", &vacuum);
    if (error == ERROR_SUCCESS) {
      vacuum.Bind(1, temp);
      error = internal::ErrorFromSqlite(vacuum.Step());
    }
    vacuum = internal::Statement();
    if (error == ERROR_REGISTRY_CORRUPT) conn->MarkDamaged();
    if (error == ERROR_SUCCESS && InspectStoreFile(temp).result != ERROR_SUCCESS) {
      error = ERROR_REGISTRY_CORRUPT;
    }
    if (error == ERROR_SUCCESS && !internal::SyncFile(temp)) error = ERROR_REGISTRY_IO_FAILED;
    if (error == ERROR_SUCCESS && ::rename(temp.c_str(), copy.c_str()) != 0) {
      // In a shared machine's sticky root only a file's owner may replace
      // it: another administrator's copy is then written over in place.
      error = errno == EPERM || errno == EACCES ? CopyBytes(temp, copy) : ErrorFromErrno(errno);
      if (error == ERROR_SUCCESS) ::unlink(temp.c_str());
    }
    if (error == ERROR_SUCCESS) {
      internal::SyncFolderOf(copy);
      for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((temp + suffix).c_str());
    } else {
      RemoveWithJournals(temp);
    }
    return error;
  });
}

DWORD RestoreStoreFrom(const std::filesystem::path& copy, std::vector<std::string>* problems,
                       std::filesystem::path* kept_as) {
  if (kept_as != nullptr) kept_as->clear();
  return internal::Guarded([&]() -> DWORD {
    const std::string store = platform::RegistryPath().string();
    internal::StoreFolderLock lock(store);
    const std::string temp = internal::NewTemporaryBeside(store, "restore");
    if (temp.empty()) return ErrorFromErrno(errno);
    // What is checked is the very file that is put in place.
    if (DWORD error = CopyBytes(copy.string(), temp); error != ERROR_SUCCESS) {
      RemoveWithJournals(temp);
      return error;
    }
    StoreInspection inspection = InspectStoreFile(temp);
    if (inspection.result != ERROR_SUCCESS) {
      RemoveWithJournals(temp);
      if (problems != nullptr) *problems = std::move(inspection.problems);
      return ERROR_NOT_REGISTRY_FILE;
    }
    // The copy's volatile keys are the processes' of the time it was made;
    // this boot's come from the store it replaces, when that is intact.
    const bool current_intact = InspectStoreFile(store).result == ERROR_SUCCESS;
    if (DWORD error = ReplaceVolatileKeysOf(temp, current_intact ? store : std::string());
        error != ERROR_SUCCESS) {
      RemoveWithJournals(temp);
      return error;
    }
    // The store first, then its log: until the new store is in place, no
    // process can open a store under this name and start a log of its own.
    const std::string aside = store + ".damaged-" + UtcStamp();
    struct stat st {};
    if (::lstat(store.c_str(), &st) == 0) {
      if (::rename(store.c_str(), aside.c_str()) != 0) {
        DWORD error = ErrorFromErrno(errno);
        RemoveWithJournals(temp);
        return error;
      }
      if (kept_as != nullptr) *kept_as = aside;
    }
    // A log left without its store goes aside as well: SQLite would lay it
    // over the new store.
    if (::rename((store + "-wal").c_str(), (aside + "-wal").c_str()) == 0 && kept_as != nullptr &&
        kept_as->empty()) {
      *kept_as = aside + "-wal";
    }
    ::unlink((store + "-shm").c_str());
    if (::rename(temp.c_str(), store.c_str()) != 0) {
      DWORD error = ErrorFromErrno(errno);
      RemoveWithJournals(temp);
      return error;
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((temp + suffix).c_str());
    internal::SyncFolderOf(store);
    return ERROR_SUCCESS;
  });
}

}  // namespace tessera::reg
