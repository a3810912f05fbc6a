// A process that saves configurations for the save's tests: it loads the
// machine's configuration, splits the example library at DEVICE2 into two
// virtual libraries when it is not split and undoes the split when it is,
// and saves. With --once it does that once; with --loop until killed.
#include <cstdio>
#include <cstring>

#include "config_store/configuration_load.h"
#include "config_store/configuration_save.h"
#include "config_store/test_support.h"

namespace {

constexpr std::uint16_t kLibrary = 2;
constexpr std::uint16_t kVirtualBoard = 1;

int Toggle() {
  tessera::DeviceTable table;
  if (tessera::DWORD error = tessera::LoadConfiguration(&table); error != 0) {
    std::fprintf(stderr, "save_child: load failed with %u\n", error);
    return 1;
  }
  if (table.Devices[kLibrary].VirtualState == tessera::kVirtualStateVirtualized) {
    tessera::testing::UnsplitLibrary(&table, kLibrary);
  } else {
    tessera::testing::SplitLibrary(&table, kLibrary, {2, 2}, 20, kVirtualBoard);
  }
  if (tessera::DWORD error = tessera::SaveConfiguration(&table); error != 0) {
    std::fprintf(stderr, "save_child: save failed with %u\n", error);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--once") == 0) return Toggle();
  if (argc == 2 && std::strcmp(argv[1], "--loop") == 0) {
    for (;;) {
      if (Toggle() != 0) return 1;
    }
  }
  std::fprintf(stderr, "usage: save_child --once|--loop\n");
  return 2;
}
