// A second process that runs the request entry, for tests of what the named
// mutexes exclude across processes.
//
//   emulation_request_client BOARD BUS ID LUN TARGET CDB-HEX
//
// Builds the two-way split of the physical library at BOARD:BUS:ID:LUN (maps
// built), sends the CDB to the virtual library at TARGET through the entry
// and prints "status=S scsi=T". Exits 0 when the request was answered, 2 on
// bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/emulator_state.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/split_library.h"

namespace {

bool ParseHex(const std::string& text, std::vector<std::uint8_t>* out) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 32) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = text.substr(i, 2);
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (end != byte.c_str() + 2) return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessera::emulation;
  std::vector<std::uint8_t> cdb;
  if (argc != 7 || !ParseHex(argv[6], &cdb)) {
    std::fprintf(stderr, "usage: %s BOARD BUS ID LUN TARGET CDB-HEX\n", argv[0]);
    return 2;
  }
  testing::PhysicalLibraryLayout physical;
  physical.absl = Absl{static_cast<std::uint16_t>(std::atoi(argv[1])),
                       static_cast<std::uint16_t>(std::atoi(argv[2])),
                       static_cast<std::uint16_t>(std::atoi(argv[3])),
                       static_cast<std::uint16_t>(std::atoi(argv[4]))};
  EmulatorState& state = ChgemuState();
  testing::BuildSplitLibrary(state, physical, testing::TwoWaySplit(), true);
  state.Changer = NewCdbxferChanger();

  const testing::ScsiAnswer answer =
      testing::Send(testing::Request(cdb, 0, static_cast<std::uint8_t>(std::atoi(argv[5]))));
  std::printf("status=%u scsi=%u\n", answer.status, answer.scsi_status);
  return 0;
}
