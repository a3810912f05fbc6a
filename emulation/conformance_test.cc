// Conformance of the virtual changers through the host side of the virtual
// adapter (run/scsi/ScsiN): the example 4-drive, 20-slot library, split as
// the demo splits it and with drives out of physical order, served by the
// tape engine, the driver daemon and changer-sim in processes of their own.
// For every command and element of the table, a virtual changer answers what
// the physical library answers for the corresponding physical element, with
// addresses rewritten, and nothing of a sibling shows.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_store/registry_names.h"
#include "outside/cdbxfer/cdbxfer.h"
#include "outside/changer_sim/sim_process.h"
#include "outside/vhbadrv/host_client.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "testing/virtual_adapter.h"
#include "testing/wait_and_read.h"

namespace tessera::emulation {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using scsi_host::Direction;
using scsi_host::HostAdapter;
using scsi_host::ScsiCommand;
using scsi_host::ScsiResult;
using tessera::testing::BinPath;
using tessera::testing::Subprocess;

constexpr std::uint16_t kFirstSlot = 0x20;
constexpr std::uint16_t kCleaningSlot = 0x33;  // slot 20
constexpr std::uint16_t kFirstDrive = 0x01;

using tessera::testing::ReadFile;
using tessera::testing::WaitFor;

std::uint16_t Be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t Be24(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}
void PutBe16(Bytes* b, std::size_t at, std::uint32_t v) {
  (*b)[at] = static_cast<std::uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<std::uint8_t>(v);
}

// One virtual library of a split: its drives as device numbers of the
// library's drives (1 to 4, in physical order) and its run of slots.
struct Part {
  std::vector<int> drives;
  int first_slot;  // 0-based
  int slots;
};

int SlotsOf(const Part& p) {
  const bool ends_on_cleaning_slot = kFirstSlot + p.first_slot + p.slots - 1 == kCleaningSlot;
  return p.slots + (ends_on_cleaning_slot ? 0 : 1);
}

struct Element {
  std::uint8_t type;
  std::uint16_t virtual_address;
  std::uint16_t physical_address;
};

// The elements of part `k` of `parts`, as the virtual changer should show
// them: the picker and mail slots shared, its slots at their physical
// addresses with the last one standing for the cleaning slot, its drives
// from where the previous parts' drives end.
std::vector<Element> ElementsOf(const std::vector<Part>& parts, std::size_t k) {
  std::vector<Element> out = {{1, 0x00, 0x00}, {3, 0x10, 0x10}, {3, 0x11, 0x11}};
  const Part& p = parts[k];
  // Its run, and the shared cleaning slot as one more last slot unless the
  // run ends on it.
  const int n = SlotsOf(p);
  for (int s = 0; s < n; ++s) {
    const auto a = static_cast<std::uint16_t>(kFirstSlot + p.first_slot + s);
    out.push_back({2, a, s == n - 1 ? kCleaningSlot : a});
  }
  std::uint16_t dea = kFirstDrive;
  for (std::size_t i = 0; i < k; ++i)
    dea = static_cast<std::uint16_t>(dea + parts[i].drives.size());
  for (std::size_t d = 0; d < p.drives.size(); ++d) {
    out.push_back({4, static_cast<std::uint16_t>(dea + d),
                   static_cast<std::uint16_t>(kFirstDrive + p.drives[d] - 1)});
  }
  std::sort(out.begin(), out.end(), [](const Element& a, const Element& b) {
    return a.virtual_address < b.virtual_address;
  });
  return out;
}

// The descriptors of element status data by page: (type, descriptor bytes).
std::vector<std::pair<std::uint8_t, Bytes>> Descriptors(const Bytes& d) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  if (d.size() < 8) return out;
  const std::size_t end = std::min<std::size_t>(d.size(), 8 + Be24(d, 5));
  for (std::size_t at = 8; at + 8 <= end;) {
    const std::size_t length = Be16(d, at + 2);
    const std::size_t bytes = Be24(d, at + 5);
    for (std::size_t p = at + 8; length > 0 && p + length <= std::min(end, at + 8 + bytes);
         p += length) {
      out.emplace_back(d[at] & 0x0F, Bytes(d.begin() + static_cast<long>(p),
                                           d.begin() + static_cast<long>(p + length)));
    }
    at += 8 + bytes;
  }
  return out;
}

class ConformanceTest : public ::testing::TestWithParam<std::vector<Part>> {
 protected:
  void SetUp() override {
    // The example with the mechanism's times left out: quick moves.
    std::istringstream example(changer_sim::testing::ExampleDescription("library-4x20.library"));
    std::string description;
    for (std::string line; std::getline(example, line);) {
      if (line.rfind("move_time_ms", 0) != 0 && line.rfind("initialize_time_ms", 0) != 0) {
        description += line + "\n";
      }
    }
    library_ = std::make_unique<changer_sim::testing::SimulatedLibrary>(description);
    ASSERT_TRUE(library_->Start()) << library_->Output();
    const auto& a = library_->absl();
    ASSERT_EQ(Tool({"tessera-engine-config", "add-library", "--board", std::to_string(a.board),
                    "--bus", std::to_string(a.bus), "--target", std::to_string(a.id), "--lun",
                    std::to_string(a.lun), "--probe", "--cleaning-slot", "20"}),
              0);
    std::vector<std::string> split = {"tessera", "split", "0"};
    for (const Part& p : GetParam()) {
      std::string drives;
      for (int d : p.drives) drives += (drives.empty() ? "" : ",") + std::to_string(d);
      split.push_back("--part");
      // SLOTS counts the part's own slots, never the shared cleaning slot.
      const bool ends_on_cleaning_slot = kFirstSlot + p.first_slot + p.slots - 1 == kCleaningSlot;
      split.push_back(drives + ":" + std::to_string(p.slots - (ends_on_cleaning_slot ? 1 : 0)));
    }
    ASSERT_EQ(Tool(split), 0);
    fs::create_directories(root_.path() / "system32" / "drivers");
    std::ofstream(root_.path() / "system32" / "drivers" / "vhbadrv.sys")
        << BinPath("vhbadrv") << "\n";
    engine_ = std::make_unique<Subprocess>(std::vector<std::string>{BinPath("tapeengine")},
                                           (root_.path() / "engine.out").string());
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(root_.path() / "engine.out").find("tapeengine: serving") != std::string::npos;
    })) << ReadFile(root_.path() / "engine.out");
    const int port = VirtualPort();
    ASSERT_GE(port, 0);
    ASSERT_EQ(host_.Open(static_cast<unsigned>(port)), ERROR_SUCCESS);
    // Each virtual changer's first command reports its start.
    for (std::size_t t = 0; t < GetParam().size(); ++t) {
      const Answer first = Virtual(static_cast<std::uint8_t>(t), {0x00, 0, 0, 0, 0, 0}, 0);
      EXPECT_EQ(first.status, 2);
      EXPECT_EQ(first.sense.size() > 12 ? first.sense[12] : 0, 0x29);
    }
  }

  void TearDown() override {
    host_.Close();
    if (engine_) {
      engine_->Signal(SIGTERM);
      engine_->WaitExitCode();
    }
    tessera::testing::StopDriverService();
  }

  int Tool(std::vector<std::string> args) {
    args[0] = BinPath(args[0]);
    const fs::path out = root_.path() / ("tool-" + std::to_string(runs_++) + ".out");
    Subprocess tool(args, out.string());
    const int code = tool.WaitExitCode();
    EXPECT_EQ(code, 0) << ReadFile(out);
    return code;
  }

  int VirtualPort() const { return tessera::testing::VirtualAdapterPort(); }

  struct Answer {
    std::uint8_t status = 0;
    Bytes data;
    Bytes sense;
  };

  Answer Virtual(std::uint8_t target, Bytes cdb, std::uint32_t length) {
    ScsiCommand c;
    c.target_id = target;
    c.cdb = std::move(cdb);
    c.direction = length > 0 ? Direction::kIn : Direction::kNone;
    c.timeout_seconds = 600;
    Bytes data(length, 0);
    ScsiResult r;
    EXPECT_EQ(host_.PassThrough(c, data, &r), ERROR_SUCCESS);
    data.resize(std::min<std::size_t>(r.transferred, data.size()));
    return {r.scsi_status, data, r.sense};
  }

  Answer Physical(const Bytes& cdb, std::uint32_t length) {
    const auto& a = library_->absl();
    Bytes data(length, 0);
    std::uint32_t transferred = 0;
    const std::uint32_t result = RawExecuteCdb(
        a.board, a.bus, a.id, a.lun, cdb.data(), static_cast<std::uint32_t>(cdb.size()),
        length > 0 ? 1 : 2, data.data(), length, &transferred);
    Answer answer;
    answer.status = static_cast<std::uint8_t>(result & 0xFF);
    data.resize(transferred);
    answer.data = data;
    if (result != 0) {
      Bytes sense(kRawSenseLength, 0);
      RawGetSense(a.board, a.bus, a.id, a.lun, sense.data());
      answer.sense = sense;
    }
    return answer;
  }

  // The physical descriptor of element `e` as part `k` should show it: its
  // own address, and a source address of its own or none.
  Bytes Expected(const std::vector<Element>& own, const Element& e, Bytes d) const {
    PutBe16(&d, 0, e.virtual_address);
    if (d[9] & 0x80) {
      const std::uint16_t source = Be16(d, 10);
      auto it = std::find_if(own.begin(), own.end(),
                             [&](const Element& o) { return o.physical_address == source; });
      if (it != own.end()) {
        PutBe16(&d, 10, it->virtual_address);
      } else {
        d[9] &= 0x7F;
        PutBe16(&d, 10, 0);
      }
    }
    return d;
  }

  static Bytes Res(std::uint8_t type, std::uint16_t start, std::uint16_t count, bool dvcid) {
    Bytes c = {0xB8,
               static_cast<std::uint8_t>(0x10 | type),
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(dvcid ? 1 : 0),
               0,
               0x40,
               0,
               0,
               0};
    PutBe16(&c, 2, start);
    PutBe16(&c, 4, count);
    return c;
  }

  // Every element of every part, one by one and all at once, with and
  // without device identifiers.
  void CheckElementStatus() {
    const std::vector<Part>& parts = GetParam();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto t = static_cast<std::uint8_t>(k);
      const std::vector<Element> own = ElementsOf(parts, k);
      for (bool dvcid : {false, true}) {
        std::vector<Bytes> expected_all;
        for (const Element& e : own) {
          SCOPED_TRACE("target " + std::to_string(k) + " element " +
                       std::to_string(e.virtual_address) + (dvcid ? " with identifiers" : ""));
          const Answer p = Physical(Res(e.type, e.physical_address, 1, dvcid), 0x4000);
          const Answer v = Virtual(t, Res(e.type, e.virtual_address, 1, dvcid), 0x4000);
          ASSERT_EQ(p.status, 0);
          ASSERT_EQ(v.status, 0);
          const auto pd = Descriptors(p.data);
          const auto vd = Descriptors(v.data);
          ASSERT_EQ(pd.size(), 1u);
          ASSERT_EQ(vd.size(), 1u);
          const Bytes expected = Expected(own, e, pd[0].second);
          EXPECT_EQ(vd[0].second, expected);
          EXPECT_EQ(v.data.size(), p.data.size()) << "the same report, one element";
          EXPECT_EQ(Be16(v.data, 0), e.virtual_address);
          expected_all.push_back(expected);
        }
        const Answer all = Virtual(t, Res(0, 0, 0xFFFF, dvcid), 0x4000);
        ASSERT_EQ(all.status, 0);
        std::vector<Bytes> got;
        for (const auto& [type, d] : Descriptors(all.data)) got.push_back(d);
        EXPECT_EQ(got, expected_all) << "all types in address order, target " << k;
      }
      // Past the last element: as the physical library answers.
      const Answer past = Virtual(t, Res(0, 0x34, 1, false), 0x4000);
      EXPECT_EQ(past.status, 2);
      EXPECT_EQ(past.sense.size() > 13 ? past.sense[12] : 0, 0x21);
    }
  }

  tessera::testing::ScopedMachineRoot root_;
  std::unique_ptr<changer_sim::testing::SimulatedLibrary> library_;
  std::unique_ptr<Subprocess> engine_;
  HostAdapter host_;
  int runs_ = 0;
};

TEST_P(ConformanceTest, EveryVirtualChangerAnswersAsThePhysicalLibrary) {
  const std::vector<Part>& parts = GetParam();
  // Identification: the physical library's, the serial number its own.
  const Answer physical_inquiry = Physical({0x12, 0, 0, 0, 96, 0}, 96);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE("target " + std::to_string(k));
    const auto t = static_cast<std::uint8_t>(k);
    EXPECT_EQ(Virtual(t, {0x00, 0, 0, 0, 0, 0}, 0).status, 0);
    EXPECT_EQ(Virtual(t, {0x12, 0, 0, 0, 96, 0}, 96).data, physical_inquiry.data);
    // The element page describes the part.
    const Answer page = Virtual(t, {0x1A, 0x08, 0x1D, 0, 255, 0}, 255);
    ASSERT_EQ(page.status, 0);
    ASSERT_EQ(page.data.size(), 24u);
    const std::vector<Element> own = ElementsOf(parts, k);
    const auto first = [&](std::uint8_t type) {
      for (const Element& e : own) {
        if (e.type == type) return e.virtual_address;
      }
      return std::uint16_t{0};
    };
    EXPECT_EQ(Be16(page.data, 4 + 6), first(2));
    EXPECT_EQ(Be16(page.data, 4 + 8), SlotsOf(parts[k]));
    EXPECT_EQ(Be16(page.data, 4 + 14), first(4));
    EXPECT_EQ(Be16(page.data, 4 + 16), parts[k].drives.size());
  }
  CheckElementStatus();

  // The other commands, each against the library's answer for the part's
  // corresponding element.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE("other commands of target " + std::to_string(k));
    const auto t = static_cast<std::uint8_t>(k);
    const std::vector<Element> own = ElementsOf(parts, k);
    const Answer six = Virtual(t, {0x1A, 0x08, 0x1D, 0, 255, 0}, 255);
    const Answer ten = Virtual(t, {0x5A, 0x08, 0x1D, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_EQ(ten.status, 0);
    ASSERT_EQ(ten.data.size(), 8u + 20);
    EXPECT_EQ(Bytes(ten.data.begin() + 8, ten.data.end()),
              Bytes(six.data.begin() + 4, six.data.end()));
    for (const Element& e : own) {
      if (e.type == 1) continue;
      Bytes v = {0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      Bytes p = v;
      PutBe16(&v, 4, e.virtual_address);
      PutBe16(&p, 4, e.physical_address);
      EXPECT_EQ(Virtual(t, v, 0).status, Physical(p, 0).status)
          << "position to " << e.virtual_address;
    }
    Bytes range = {0xE7, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBe16(&range, 2, own.front().virtual_address);
    PutBe16(&range, 6, static_cast<std::uint32_t>(own.size()));
    EXPECT_EQ(Virtual(t, range, 0).status, 0);
    EXPECT_EQ(Virtual(t, {0x1E, 0, 0, 0, 1, 0}, 0).status, 0);
    EXPECT_EQ(Virtual(t, {0x1E, 0, 0, 0, 0, 0}, 0).status, 0);
    const Answer sense = Virtual(t, {0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(sense.data, Physical({0x03, 0, 0, 0, 18, 0}, 18).data) << "no sense, as the library";
  }

  // Moves between each part's own elements land where the physical library
  // puts them, and the reports still agree; a sibling's drive is refused as
  // an address the changer does not have.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE("moves of target " + std::to_string(k));
    const auto t = static_cast<std::uint8_t>(k);
    const std::vector<Element> own = ElementsOf(parts, k);
    std::vector<Element> drives;
    for (const Element& e : own) {
      if (e.type == 4) drives.push_back(e);
    }
    const auto slot = static_cast<std::uint16_t>(kFirstSlot + parts[k].first_slot);
    const auto move = [&](std::uint16_t from, std::uint16_t to) {
      Bytes c = {0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      PutBe16(&c, 4, from);
      PutBe16(&c, 6, to);
      return Virtual(t, c, 0);
    };
    ASSERT_EQ(move(slot, drives[0].virtual_address).status, 0);
    ASSERT_EQ(move(drives[0].virtual_address, drives[1].virtual_address).status, 0);
    ASSERT_EQ(move(drives[1].virtual_address, 0x10).status, 0);
    const Answer sibling = move(0x10, k == 0 ? std::uint16_t{0x03} : std::uint16_t{0x01});
    EXPECT_EQ(sibling.status, 2);
    EXPECT_EQ(sibling.sense.size() > 13 ? sibling.sense[12] : 0, 0x21);
    ASSERT_EQ(move(0x10, slot).status, 0);
    // One cartridge stays in a drive, so that its source address is checked.
    ASSERT_EQ(move(slot, drives[1].virtual_address).status, 0);
  }
  CheckElementStatus();
}

INSTANTIATE_TEST_SUITE_P(Splits, ConformanceTest,
                         ::testing::Values(std::vector<Part>{{{1, 2}, 0, 10}, {{3, 4}, 10, 10}},
                                           std::vector<Part>{{{4, 2}, 0, 10}, {{1, 3}, 10, 10}}),
                         [](const ::testing::TestParamInfo<std::vector<Part>>& info) {
                           return info.index == 0 ? std::string("DemoSplit")
                                                  : std::string("DrivesOutOfOrder");
                         });

}  // namespace
}  // namespace tessera::emulation
