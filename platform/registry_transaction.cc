// Registry transactions: an open SQLite transaction on the calling thread's
// connection; each registry call inside it is a savepoint (registry_store.cc).
#include "platform/registry.h"
#include "platform/registry_store.h"

namespace tessera::reg {
namespace {

// The connection whose transaction this thread has open, if any.
thread_local internal::Connection* thread_transaction = nullptr;

void EndTransaction(internal::Connection* conn, bool commit, DWORD* status) {
  if (commit) *status = conn->Exec("COMMIT");
  if (!conn->autocommit()) conn->Exec("ROLLBACK");
  conn->in_transaction = false;
  conn->transaction_error = ERROR_SUCCESS;
  thread_transaction = nullptr;
}

}  // namespace

Transaction::Transaction() : status_(ERROR_SUCCESS) {
  status_ = internal::Guarded([&]() -> DWORD {
    if (thread_transaction != nullptr) return ERROR_ALREADY_EXISTS;
    internal::Connection* conn = nullptr;
    if (DWORD error = internal::ThreadConnection(&conn); error != ERROR_SUCCESS) return error;
    // The write lock is taken at the start: writers of other threads and
    // processes wait for the commit rather than conflict with it.
    if (DWORD error = conn->Exec("BEGIN IMMEDIATE"); error != ERROR_SUCCESS) {
      if (!conn->autocommit()) conn->Exec("ROLLBACK");
      return error;
    }
    conn->in_transaction = true;
    conn->transaction_error = ERROR_SUCCESS;
    thread_transaction = conn;
    return ERROR_SUCCESS;
  });
  open_ = status_ == ERROR_SUCCESS;
}

Transaction::~Transaction() { Rollback(); }

DWORD Transaction::Commit() {
  if (!open_) return status_ != ERROR_SUCCESS ? status_ : ERROR_INVALID_FUNCTION;
  open_ = false;
  internal::Connection* conn = thread_transaction;
  DWORD status = internal::TakeInjectedWriteFailure();
  if (status == ERROR_SUCCESS) status = conn->transaction_error;
  if (status == ERROR_SUCCESS && conn->damaged) status = ERROR_REGISTRY_CORRUPT;
  EndTransaction(conn, status == ERROR_SUCCESS, &status);
  return status;
}

void Transaction::Rollback() {
  if (!open_) return;
  open_ = false;
  DWORD ignored = ERROR_SUCCESS;
  EndTransaction(thread_transaction, false, &ignored);
}

}  // namespace tessera::reg
