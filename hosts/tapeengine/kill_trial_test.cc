// The tape engine killed (SIGKILL) at random moments while a host moves a
// cartridge through a virtual changer: the host gets an error or a true
// success (the cartridge is where the move put it), no cartridge is lost or
// doubled, and the next start of the tape engine serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_store/registry_names.h"
#include "outside/changer_sim/sim_process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/testing/virtual_adapter.h"
#include "port_driver/host_client.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "testing/trial_count.h"
#include "testing/wait_and_read.h"

namespace tessera::tapeengine {
namespace {

namespace fs = std::filesystem;
using changer_sim::testing::SimulatedLibrary;
using scsi_host::Direction;
using scsi_host::HostAdapter;
using scsi_host::ScsiCommand;
using scsi_host::ScsiResult;
using tessera::testing::BinPath;
using tessera::testing::Subprocess;

constexpr char kDriverService[] = "vhbadrv";

// Three drives, ten slots (the last holds the cleaning cartridge). A move
// takes 4000 ms, 40 ms at the tests' time scale: most kills fall inside one.
std::string LibraryDescription() {
  return "vendor E2ETEST\nproduct SPLIT LIB 3X10\nrevision 1.00\nserial E2E-KILL01\n"
         "transport 1 0x0000\ndata_transfer 3 0x0001\nimport_export 1 0x0010\n"
         "storage 10 0x0020\n"
         "cartridge 0x0020 VT0001L5 VT0002L5 VT0003L5 VT0004L5 VT0005L5 VT0006L5 VT0007L5 "
         "VT0008L5 VT0009L5\n"
         "cleaning 0x0029 CLN001L1\nmove_time_ms 4000\ninitialize_time_ms 0\n";
}

using tessera::testing::ReadFile;
using tessera::testing::WaitFor;

// One element of a virtual changer's READ ELEMENT STATUS answer.
struct Element {
  int type;  // 1 transport, 2 storage, 3 mail slot, 4 drive
  std::uint16_t address;
  std::string tag;  // empty when the element is empty
};

ScsiCommand Command(std::vector<std::uint8_t> cdb, Direction direction) {
  ScsiCommand command;
  command.target_id = 0;
  command.cdb = std::move(cdb);
  command.direction = direction;
  command.timeout_seconds = 1500;
  return command;
}

class TapeEngineKillTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "system32" / "drivers");
    std::ofstream(root_.path() / "system32" / "changers.txt")
        << "E2ETEST | SPLIT LIB 3X10 | 0x1 | 0x0 | 1 | 3 | 10 | 1 | 990 | test library\n";
    std::ofstream(root_.path() / "system32" / "drivers" / "vhbadrv.sys")
        << BinPath("vhbadrv") << "\n";
    ASSERT_TRUE(library_.Start()) << library_.Output();
    ASSERT_EQ(
        Tool({"tessera-engine-config", "add-library", "--board",
              std::to_string(library_.absl().board), "--bus", std::to_string(library_.absl().bus),
              "--target", std::to_string(library_.absl().id), "--lun",
              std::to_string(library_.absl().lun), "--probe", "--cleaning-slot", "10"}),
        0);
    ASSERT_EQ(Tool({"tessera", "split", "0", "--part", "1:2", "--part", "2:3", "--part", "3:4"}),
              0);
  }

  void TearDown() override {
    engine_.reset();
    tessera::testing::StopDriverService();
  }

  int Tool(std::vector<std::string> args) {
    const fs::path out = root_.path() / ("tool-" + std::to_string(runs_++) + ".out");
    args[0] = BinPath(args[0]);
    Subprocess tool(args, out.string());
    const int code = tool.WaitExitCode();
    if (code != 0) ADD_FAILURE() << ReadFile(out);
    return code;
  }

  // Starts a tape engine and waits until it serves.
  bool StartEngine() {
    engine_output_ = root_.path() / ("engine-" + std::to_string(runs_++) + ".out");
    engine_ = std::make_unique<Subprocess>(std::vector<std::string>{BinPath("tapeengine")},
                                           engine_output_.string());
    WaitFor([&] {
      return ReadFile(engine_output_).find("tapeengine: serving") != std::string::npos ||
             !engine_->running();
    });
    return engine_->running();
  }

  int VirtualPort() const { return tessera::testing::VirtualAdapterPort(); }

  // One command to virtual changer 0; a changer just started reports a unit
  // attention once, so CHECK CONDITION is tried again.
  static bool Run(HostAdapter& host, std::vector<std::uint8_t> cdb, std::vector<std::uint8_t>* d) {
    ScsiResult result;
    DWORD rc = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 3; ++attempt) {
      rc = host.PassThrough(Command(cdb, Direction::kIn), *d, &result);
      if (rc != ERROR_SUCCESS || result.scsi_status == 0) break;
    }
    if (rc != ERROR_SUCCESS || result.scsi_status != 0) {
      ADD_FAILURE() << "command 0x" << std::hex << int{cdb[0]} << std::dec << ": error " << rc
                    << ", status " << int{result.scsi_status};
      return false;
    }
    d->resize(std::min<std::size_t>(result.transferred, d->size()));
    return true;
  }

  // The elements of virtual changer 0, type by type as its element address
  // assignment page gives them; empty when it does not answer.
  static std::vector<Element> Elements(HostAdapter& host) {
    std::vector<Element> elements;
    std::vector<std::uint8_t> page(64);
    if (!Run(host, {0x1A, 0x08, 0x1D, 0, 64, 0}, &page) || page.size() < 4 + 20) return elements;
    const std::uint8_t* p = page.data() + 4 + page[3];
    auto be16 = [](const std::uint8_t* b) {
      return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    };
    for (int type = 1; type <= 4; ++type) {
      const std::uint16_t first = be16(p + 2 + (type - 1) * 4);
      const std::uint16_t count = be16(p + 4 + (type - 1) * 4);
      if (count == 0) continue;
      const std::uint32_t alloc = 16 + count * 52u;
      std::vector<std::uint8_t> d(alloc);
      std::vector<std::uint8_t> cdb = {0xB8,
                                       static_cast<std::uint8_t>(0x10 | type),
                                       static_cast<std::uint8_t>(first >> 8),
                                       static_cast<std::uint8_t>(first),
                                       static_cast<std::uint8_t>(count >> 8),
                                       static_cast<std::uint8_t>(count),
                                       0,
                                       static_cast<std::uint8_t>(alloc >> 16),
                                       static_cast<std::uint8_t>(alloc >> 8),
                                       static_cast<std::uint8_t>(alloc),
                                       0,
                                       0};
      if (!Run(host, cdb, &d)) return {};
      for (std::size_t at = 8; at + 8 <= d.size();) {
        const bool tags = (d[at + 1] & 0x80) != 0;
        const std::size_t length = be16(&d[at + 2]);
        const std::size_t bytes = (d[at + 5] << 16) | (d[at + 6] << 8) | d[at + 7];
        const std::size_t page_end = std::min(d.size(), at + 8 + bytes);
        for (std::size_t q = at + 8; length >= 12 && q + length <= page_end; q += length) {
          Element e{d[at], be16(&d[q]), ""};
          if ((d[q + 2] & 0x01) != 0) {
            e.tag = "?";
            if (tags && length >= 44) {
              std::string tag(d.begin() + static_cast<long>(q + 12),
                              d.begin() + static_cast<long>(q + 44));
              e.tag = tag.substr(0, tag.find(' '));
            }
          }
          elements.push_back(e);
        }
        at += 8 + bytes;
      }
    }
    return elements;
  }

  static std::multiset<std::string> Tags(const std::vector<Element>& elements) {
    std::multiset<std::string> tags;
    for (const Element& e : elements) {
      if (!e.tag.empty()) tags.insert(e.tag);
    }
    return tags;
  }

  tessera::testing::ScopedMachineRoot root_;
  SimulatedLibrary library_{LibraryDescription()};
  std::unique_ptr<Subprocess> engine_;
  fs::path engine_output_;
  int runs_ = 0;
};

TEST_F(TapeEngineKillTrial, HostGetsAnErrorOrATrueSuccessAndTheNextStartServes) {
  ASSERT_TRUE(StartEngine()) << ReadFile(engine_output_);
  const int port = VirtualPort();
  ASSERT_GE(port, 0);
  std::vector<Element> before;
  {
    HostAdapter host;
    ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    before = Elements(host);
  }
  ASSERT_FALSE(before.empty());
  const std::multiset<std::string> cartridges = Tags(before);
  std::mt19937 random(1218);
  int successes = 0;
  int errors = 0;

  const int trials = tessera::testing::TrialCount(6, 2);
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    HostAdapter host;
    ASSERT_EQ(host.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    const std::vector<Element> now = Elements(host);
    ASSERT_EQ(Tags(now), cartridges);
    // A full storage slot to an empty drive, or a full drive back to an
    // empty slot.
    const Element* source = nullptr;
    const Element* destination = nullptr;
    std::uint16_t transport = 0;
    for (const Element& e : now) {
      if (e.type == 1) transport = e.address;
      if (e.type == 4 && !e.tag.empty()) source = &e;
    }
    for (const Element& e : now) {
      if (source != nullptr && source->type == 4 && e.type == 2 && e.tag.empty() &&
          destination == nullptr) {
        destination = &e;
      }
      if (source == nullptr && e.type == 2 && !e.tag.empty() && e.tag.rfind("CLN", 0) != 0) {
        source = &e;
      }
    }
    for (const Element& e : now) {
      if (source != nullptr && source->type == 2 && e.type == 4 && e.tag.empty() &&
          destination == nullptr) {
        destination = &e;
      }
    }
    ASSERT_TRUE(source != nullptr && destination != nullptr);
    const std::string moved_tag = source->tag;
    const std::uint16_t to = destination->address;
    std::vector<std::uint8_t> move(12, 0);
    move[0] = 0xA5;
    move[2] = static_cast<std::uint8_t>(transport >> 8);
    move[3] = static_cast<std::uint8_t>(transport);
    move[4] = static_cast<std::uint8_t>(source->address >> 8);
    move[5] = static_cast<std::uint8_t>(source->address);
    move[6] = static_cast<std::uint8_t>(to >> 8);
    move[7] = static_cast<std::uint8_t>(to);

    std::future<std::pair<DWORD, int>> answer = std::async(std::launch::async, [&] {
      ScsiResult result;
      const DWORD rc = host.PassThrough(Command(move, Direction::kNone), {}, &result);
      return std::make_pair(rc, static_cast<int>(result.scsi_status));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    engine_->Kill();
    engine_->Wait();
    const auto [rc, status] = answer.get();
    host.Close();

    ASSERT_TRUE(StartEngine()) << ReadFile(engine_output_);
    ASSERT_EQ(VirtualPort(), port);
    HostAdapter next;
    ASSERT_EQ(next.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    // The element status is read one element type at a time. A move that
    // the killed engine had sent may still reach the library while the next
    // engine starts (the library reads it from the dead connection
    // late on a loaded machine), so a read that sees it half way is read
    // again; a cartridge really lost or doubled stays so.
    std::vector<Element> after = Elements(next);
    for (int again = 0; again < 10 && Tags(after) != cartridges; ++again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      after = Elements(next);
    }
    std::string where;
    for (const Element& e : after) {
      if (!e.tag.empty()) where += " " + e.tag + "@" + std::to_string(e.address);
    }
    EXPECT_EQ(Tags(after), cartridges)
        << "a cartridge was lost or doubled: the host was told error " << rc << ", status "
        << status << " for " << moved_tag << " to " << to << "; now" << where;
    if (rc == ERROR_SUCCESS && status == 0) {
      ++successes;
      bool there = false;
      for (const Element& e : after) there |= e.address == to && e.tag == moved_tag;
      EXPECT_TRUE(there) << "the host was told " << moved_tag << " moved, and it did not";
    } else {
      ++errors;
    }
    for (std::uint8_t t = 0; t < 3; ++t) {
      ScsiCommand ready = Command({0x00, 0, 0, 0, 0, 0}, Direction::kNone);
      ready.target_id = t;
      ScsiResult result;
      EXPECT_EQ(next.PassThrough(ready, {}, &result), ERROR_SUCCESS) << "target " << int{t};
    }
  }
  // Both outcomes should occur over the trials; this only reports them.
  RecordProperty("successes", successes);
  RecordProperty("errors", errors);
}

}  // namespace
}  // namespace tessera::tapeengine
