// Test helper: writes to the registry of TESSERA_MACHINE from a process of
// its own.
//
//   platform_registry_writer write <id> <count>
//       writes <count> values "P<id>_<i>" under "Shared" and adds 1 to the
//       DWORD "Shared\Counter" <count> times, each in a transaction that
//       reads and rewrites it.
//   platform_registry_writer forever <tag>
//       until killed: in one transaction per round, sets "Pair<tag>\A" and
//       "Pair<tag>\B" to the round number and adds a key
//       "Pair<tag>\Round<n>"; between rounds, one value "Single<tag>\V<n>"
//       on its own.
//
// Exits 0 when done, 1 (with a message) at the first failed call.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

namespace reg = tessera::reg;
using tessera::DWORD;

namespace {

int Fail(const char* what, DWORD error) {
  std::fprintf(stderr, "platform_registry_writer: %s failed: %u\n", what, error);
  return 1;
}

int Write(int id, int count) {
  reg::RegKey shared;
  if (DWORD e = reg::CreateKey(reg::RegKey::LocalMachine(), "Shared", &shared)) {
    return Fail("CreateKey", e);
  }
  for (int i = 0; i < count; ++i) {
    std::string name = "P" + std::to_string(id) + "_" + std::to_string(i);
    if (DWORD e = reg::SetDword(shared, name, static_cast<DWORD>(i))) return Fail("SetDword", e);
    reg::Transaction txn;
    if (DWORD e = txn.status()) return Fail("Transaction", e);
    DWORD counter = 0;
    DWORD e = reg::QueryDword(shared, "Counter", &counter);
    if (e != tessera::ERROR_SUCCESS && e != tessera::ERROR_FILE_NOT_FOUND) {
      return Fail("QueryDword", e);
    }
    if (DWORD e = reg::SetDword(shared, "Counter", counter + 1)) return Fail("SetDword", e);
    if (DWORD e = txn.Commit()) return Fail("Commit", e);
  }
  return 0;
}

int Forever(const std::string& tag) {
  reg::RegKey pair, single;
  if (DWORD e = reg::CreateKey(reg::RegKey::LocalMachine(), "Pair" + tag, &pair)) {
    return Fail("CreateKey", e);
  }
  if (DWORD e = reg::CreateKey(reg::RegKey::LocalMachine(), "Single" + tag, &single)) {
    return Fail("CreateKey", e);
  }
  for (DWORD n = 1;; ++n) {
    {
      reg::Transaction txn;
      if (DWORD e = txn.status()) return Fail("Transaction", e);
      if (DWORD e = reg::SetDword(pair, "A", n)) return Fail("SetDword", e);
      reg::RegKey round;
      if (DWORD e = reg::CreateKey(pair, "Round" + std::to_string(n), &round)) {
        return Fail("CreateKey", e);
      }
      if (DWORD e = reg::SetDword(pair, "B", n)) return Fail("SetDword", e);
      if (DWORD e = txn.Commit()) return Fail("Commit", e);
    }
    if (DWORD e = reg::SetString(single, "V" + std::to_string(n), std::string(100, 'x'))) {
      return Fail("SetString", e);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) return Write(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "forever" && argc == 3) return Forever(argv[2]);
  std::fprintf(stderr,
               "usage: platform_registry_writer write <id> <count>\n"
               "       platform_registry_writer forever <tag>\n");
  return 2;
}
