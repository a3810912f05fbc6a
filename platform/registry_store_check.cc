/*
 * Judges whether the registry store can be used and words the resulting error for an
 * administrator. The quick check is an ordinary open of the root key, so it meets the errors other
 * registry calls would meet. The thorough one, InspectStoreFile, opens a given file with SQLite
 * directly and gathers its findings in a report. RefuseUnusableRegistryStore ties the quick check
 * to the text functions for a program's start, passing them the error code the check gave.
 */
#include "platform/registry_store_check.h"

#include <sqlite3.h>

#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/registry.h"
#include "platform/registry_last_good.h"
#include "platform/registry_seal.h"
#include "platform/registry_store.h"
#include "platform/registry_store_file.h"

namespace tessera::reg {

DWORD CheckRegistryStore() {
  RegKey root;
  DWORD error = OpenKey(RegKey::LocalMachine(), "", &root);
  // A store without its root key is not one of ours.
  return error == ERROR_KEY_DELETED ? ERROR_REGISTRY_CORRUPT : error;
}

DWORD CheckRegistryStoreIfPresent() {
  std::error_code ec;
  const std::filesystem::path store = platform::RegistryPathName();
  // A log left without its store counts as a store here: the full check then runs and can report
  // the loss, where success would hide it.
  if (!std::filesystem::exists(store, ec) &&
      !std::filesystem::exists(store.string() + "-wal", ec)) {
    return ERROR_SUCCESS;
  }
  return CheckRegistryStore();
}

std::string RegistryStoreProblem(DWORD error) {
  const std::string store = platform::RegistryPath().string();
  const std::string code = " (error " + std::to_string(error) + ")";
  switch (error) {
    case ERROR_SUCCESS:
      return "the registry store " + store + " is intact";
    case ERROR_REGISTRY_CORRUPT:
      return "the registry store " + store + " is damaged" + code;
    case ERROR_ACCESS_DENIED:
      return "permission denied: the registry store " + store + " cannot be read by this user" +
             code;
    case ERROR_BUSY:
      return "the registry store " + store + " stays locked by another process" + code;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "no space left on the device holding the registry store " + store + code;
    default:
      return "the registry store " + store + " cannot be opened" + code;
  }
}

std::string FileWriteProblem(DWORD error, const std::filesystem::path& file) {
  const std::string code = " (error " + std::to_string(error) + ")";
  switch (error) {
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
      return "no space left on the device holding " + file.string() + code;
    case ERROR_ACCESS_DENIED:
      return "permission denied: " + file.string() + " cannot be written by this user" + code;
    // The source of the copy failed, not the target, so this sentence leaves `file` out.
    case ERROR_REGISTRY_CORRUPT:
      return "the registry store it would be copied from is damaged" + code;
    default:
      return file.string() + " could not be written" + code;
  }
}

std::string RegistryStoreAdvice(DWORD error) {
  // Only damage has advice; for other codes the empty text makes RefuseUnusableRegistryStore print
  // the problem alone.
  if (error != ERROR_REGISTRY_CORRUPT) return "";
  std::string text = "Nothing was written to it. 'tessera store check' shows what is wrong";
  std::error_code ec;
  if (std::filesystem::exists(LastGoodCopyPath(), ec)) {
    text += "; 'tessera store restore " + LastGoodCopyPath().string() +
            "' puts back the copy kept at the last configuration save";
  }
  return text + ".";
}

int RefuseUnusableRegistryStore(std::FILE* err, std::string_view program) {
  const DWORD error = CheckRegistryStore();
  if (error == ERROR_SUCCESS) return 0;
  // A string_view need not end in a zero byte, so its length goes along as the precision, which
  // printf takes as an int.
  std::fprintf(err, "%.*s: %s\n", static_cast<int>(program.size()), program.data(),
               RegistryStoreProblem(error).c_str());
  if (const std::string advice = RegistryStoreAdvice(error); !advice.empty()) {
    std::fprintf(err, "%s\n", advice.c_str());
  }
  return 1;
}

// Goes from cheap to thorough: file shape, SQLite open, VerifyStore, then root key and row counts.
// The first stage that fails decides the result, and the counts stay 0 unless both could be read.
StoreInspection InspectStoreFile(const std::filesystem::path& file) {
  StoreInspection report;
  report.result = internal::CheckStoreFileShape(file.string());
  if (report.result == ERROR_REGISTRY_CORRUPT) {
    report.problems.emplace_back("the file is empty or not a regular file");
  } else if (report.result == ERROR_FILE_NOT_FOUND && internal::LogHoldsData(file.string())) {
    // Data in the log shows that a store once existed, so a missing file is damage here and not a
    // fresh machine.
    report.result = ERROR_REGISTRY_CORRUPT;
    report.problems.emplace_back("the store is missing, but its log " + file.string() +
                                 "-wal holds data");
  }
  if (report.result != ERROR_SUCCESS) return report;
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE, a file that vanished since the shape check gives an error instead
  // of a new, empty database.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // Only reads follow: no checkpoint may write into what is being judged.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db, 30000);
  }
  // Reads the first column of the first row and leaves `value` alone on failure. Finalizing the
  // null statement of a failed prepare does nothing.
  auto query = [&](const char* sql, std::int64_t* value) {
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) *value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return ok;
  };
  if (rc != SQLITE_OK) {
    report.result = internal::ErrorFromSqlite(rc);
    if (report.result == ERROR_REGISTRY_IO_FAILED) report.result = ERROR_CANTOPEN;
    // sqlite3_errstr needs only the code, so it works even when the failed open left `db` null.
    report.problems.emplace_back(sqlite3_errstr(rc));
  } else if (DWORD verified = internal::VerifyStore(db, &report.problems, 20);
             verified != ERROR_SUCCESS) {
    report.result = verified;
  } else {
    std::int64_t root = 0, keys = 0, values = 0;
    if (!query("SELECT count(*) FROM keys WHERE id = 1 AND parent = 0", &root) || root != 1) {
      report.problems.emplace_back("the root key is missing");
    } else if (!query("SELECT count(*) FROM keys", &keys) ||
               !query("SELECT count(*) FROM vals", &values)) {
      report.problems.emplace_back(sqlite3_errmsg(db));
    } else {
      report.keys = static_cast<std::uint64_t>(keys);
      report.values = static_cast<std::uint64_t>(values);
    }
    if (!report.problems.empty()) report.result = ERROR_REGISTRY_CORRUPT;
  }
  // Needed after a failed open too, which can still leave a handle; closing null does nothing.
  sqlite3_close(db);
  return report;
}

}  // namespace tessera::reg
