// The simulated library killed (SIGKILL) at random moments while clients
// move cartridges, and started again: every cartridge is in the library
// exactly once afterwards, and the restarted library goes on moving.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "outside/changer_sim/description.h"
#include "outside/changer_sim/sim_process.h"
#include "raw_scsi/sim_client.h"
#include "raw_scsi/simulated_libraries.h"
#include "testing/machine_root.h"
#include "testing/trial_count.h"

namespace tessera::changer_sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ExampleDescription;
using testing::SimulatedLibrary;

// One client connection of the raw SCSI library to the simulator.
class Client {
 public:
  explicit Client(const SimulatedLibrary& lib)
      : absl_(lib.absl()), connection_(cdbxfer::FindSimulatedLibrary(lib.absl())->socket) {}

  // The SCSI status, or the transport's error when the library is gone.
  std::uint32_t Move(std::uint16_t source, std::uint16_t destination) {
    Bytes cdb(12, 0);
    cdb[0] = scsi::kMoveMedium;
    scsi::PutBe16(&cdb[4], source);
    scsi::PutBe16(&cdb[6], destination);
    cdbxfer::Command c;
    c.cdb = cdb;
    return connection_.Execute(absl_, c).result;
  }

  // Volume tags of every full element, sorted: a cartridge lost or doubled
  // shows as a difference from the description's.
  std::vector<std::string> Inventory() {
    const Bytes cdb = {scsi::kReadElementStatus, 0x10, 0, 0, 0xFF, 0xFF, 0, 0, 0x40, 0, 0, 0};
    Bytes d(0x4000);
    cdbxfer::Command c;
    c.cdb = cdb;
    c.direction = scsi_wire::Direction::kIn;
    c.data_in = d;
    cdbxfer::Outcome o = connection_.Execute(absl_, c);
    EXPECT_EQ(o.result, 0u);
    std::vector<std::string> tags;
    for (std::size_t at = 8; at + 8 <= std::min<std::size_t>(d.size(), o.transferred);) {
      std::size_t len = scsi::Be16(&d[at + 2]), bytes = scsi::Be24(&d[at + 5]);
      for (std::size_t p = at + 8; len >= 44 && p + len <= at + 8 + bytes; p += len) {
        if (d[p + 2] & 0x01) {
          std::string tag(d.begin() + static_cast<long>(p + 12),
                          d.begin() + static_cast<long>(p + 44));
          tags.push_back(tag.substr(0, tag.find(' ')));
        }
      }
      at += 8 + bytes;
    }
    std::sort(tags.begin(), tags.end());
    return tags;
  }

 private:
  cdbxfer::Absl absl_;
  cdbxfer::SimConnection connection_;
};

std::vector<std::string> DescribedTags(const std::string& text) {
  Description d;
  std::string error;
  EXPECT_TRUE(ParseDescription(text, "d", &d, &error)) << error;
  std::vector<std::string> tags;
  for (const auto& [address, cartridge] : d.cartridges) tags.push_back(cartridge.volume_tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST(ChangerSimKillTrial, EveryCartridgeExactlyOnceAfterEachKillAndRestart) {
  tessera::testing::ScopedMachineRoot root;
  // 2000 ms per move in the description: 20 ms at the tests' time scale, so
  // that most kills fall inside a move.
  const std::string text = ExampleDescription("library-4x20.library");
  const std::vector<std::string> described = DescribedTags(text);
  SimulatedLibrary lib(text);
  const int trials = tessera::testing::TrialCount(10, 3);
  std::mt19937 random(20261218);
  // Elements 0x01-0x04 (drives), 0x10-0x11 (mail slots), 0x20-0x33 (slots).
  std::vector<std::uint16_t> elements = {0x01, 0x02, 0x03, 0x04, 0x10, 0x11};
  for (std::uint16_t a = 0x20; a <= 0x33; ++a) elements.push_back(a);

  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    ASSERT_TRUE(lib.Start()) << lib.Output();
    std::atomic<bool> stop{false};
    std::atomic<int> moved{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
      const unsigned seed = static_cast<unsigned>(random());
      clients.emplace_back([&, seed] {
        Client client(lib);
        std::mt19937 pick(seed);
        while (!stop.load()) {
          const std::uint32_t r =
              client.Move(elements[pick() % elements.size()], elements[pick() % elements.size()]);
          if (r == 0) ++moved;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 120));
    lib.Kill();
    stop = true;
    for (std::thread& t : clients) t.join();

    ASSERT_TRUE(lib.Start()) << lib.Output();
    Client client(lib);
    EXPECT_EQ(client.Inventory(), described);
    lib.Kill();
  }
  // The restarted library still moves.
  ASSERT_TRUE(lib.Start()) << lib.Output();
  Client client(lib);
  const std::uint32_t first = client.Move(0x20, 0x01);
  EXPECT_TRUE(first == 0 || first == scsi::kCheckCondition) << first;
  EXPECT_EQ(client.Inventory(), described);
  EXPECT_EQ(lib.Stop(), 0);
}

}  // namespace
}  // namespace tessera::changer_sim
