// Read snapshots: a deferred SQLite transaction on the thread's connection,
// made to hold its snapshot at once by a first read. The registry's calls
// then run nested in it (registry_store.cc), as they do in a Transaction.
#include "platform/registry_snapshot.h"

#include "platform/registry_store.h"

namespace tessera::reg {

ReadSnapshot::ReadSnapshot() : status_(ERROR_SUCCESS) {
  status_ = internal::Guarded([&]() -> DWORD {
    internal::Connection* conn = nullptr;
    if (DWORD error = internal::ThreadConnection(&conn); error != ERROR_SUCCESS) return error;
    if (conn->in_transaction || !conn->autocommit()) return ERROR_ALREADY_EXISTS;
    if (DWORD error = conn->Exec("BEGIN"); error != ERROR_SUCCESS) return error;
    // A deferred transaction takes its snapshot at its first read.
    if (DWORD error = conn->Exec("SELECT count(*) FROM keys WHERE id = 1");
        error != ERROR_SUCCESS) {
      if (!conn->autocommit()) conn->Exec("ROLLBACK");
      return error;
    }
    conn->in_transaction = true;
    conn->transaction_error = ERROR_SUCCESS;
    connection_ = conn;
    return ERROR_SUCCESS;
  });
}

ReadSnapshot::~ReadSnapshot() {
  if (connection_ == nullptr) return;
  internal::Guarded([&]() -> DWORD {
    auto* conn = static_cast<internal::Connection*>(connection_);
    if (!conn->autocommit()) conn->Exec("ROLLBACK");
    conn->in_transaction = false;
    conn->transaction_error = ERROR_SUCCESS;
    return ERROR_SUCCESS;
  });
}

}  // namespace tessera::reg
