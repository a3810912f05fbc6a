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
#include <tuple>
#include <vector>

#include "config_store/registry_names.h"
#include "outside/changer_sim/sim_process.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "port_client/testing/virtual_adapter.h"
#include "port_driver/host_client.h"
#include "raw_scsi/cdbxfer.h"
#include "testing/driver_service.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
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
constexpr std::uint16_t kMailSlot = 0x10;
constexpr char kSecondPartTags[] = "LB0002L5-LB0003L5";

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
      // The second part takes two of the first part's cartridges when the
      // operator puts them in a mail slot.
      if (&p != &GetParam().front()) {
        split.push_back("--tags");
        split.push_back(kSecondPartTags);
      }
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

  Answer Move(std::uint8_t target, std::uint16_t from, std::uint16_t to, std::uint8_t byte10 = 0) {
    Bytes c = {0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, byte10, 0};
    PutBe16(&c, 4, from);
    PutBe16(&c, 6, to);
    return Virtual(target, c, 0);
  }

  // A command answered after the unit attentions pending for `target`.
  Answer Settled(std::uint8_t target, const Bytes& cdb, std::uint32_t length) {
    Answer a;
    for (int i = 0; i < 4; ++i) {
      a = Virtual(target, cdb, length);
      if (!(a.status == 2 && a.sense.size() > 2 && (a.sense[2] & 0x0F) == 6)) break;
    }
    return a;
  }

  // The mail slot `address` as `target` sees it, with volume tags.
  struct MailSlotView {
    bool full = false;
    bool access = false;
    std::string tag;
  };
  MailSlotView ViewMailSlot(std::uint8_t target, std::uint16_t address) {
    Bytes res = Res(3, address, 1, false);
    const Answer a = Settled(target, res, 0x400);
    EXPECT_EQ(a.status, 0);
    const auto d = Descriptors(a.data);
    MailSlotView v;
    if (d.size() != 1 || d[0].second.size() < 44) return v;
    const Bytes& e = d[0].second;
    v.full = (e[2] & 0x01) != 0;
    v.access = (e[2] & 0x08) != 0;
    v.tag.assign(e.begin() + 12, e.begin() + 44);
    while (!v.tag.empty() && v.tag.back() == ' ') v.tag.pop_back();
    return v;
  }

  // The operator's station cycle at the library: (mail slot, 0 take out /
  // 1 put in, tag).
  void StationCycle(const std::vector<std::tuple<std::uint16_t, std::uint8_t, std::string>>& steps) {
    Bytes data;
    for (const auto& [address, action, tag] : steps) {
      Bytes entry(36, 0);
      PutBe16(&entry, 0, address);
      entry[2] = action;
      std::copy(tag.begin(), tag.end(), entry.begin() + 4);
      data.insert(data.end(), entry.begin(), entry.end());
    }
    Bytes cdb = {0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBe16(&cdb, 7, static_cast<std::uint32_t>(data.size()));
    const auto& a = library_->absl();
    std::uint32_t result = 0;
    for (int i = 0; i < 3; ++i) {  // this initiator's own unit attention first
      std::uint32_t transferred = 0;
      result = RawExecuteCdb(a.board, a.bus, a.id, a.lun, cdb.data(), 10, 0, data.data(),
                             static_cast<std::uint32_t>(data.size()), &transferred);
      if (result == 0) break;
      Bytes sense(kRawSenseLength, 0);
      RawGetSense(a.board, a.bus, a.id, a.lun, sense.data());
    }
    ASSERT_EQ(result, 0u);
  }

  // The command log's lines of operation `op`.
  std::vector<std::string> LoggedCommands(std::uint8_t op) const {
    char key[16];
    std::snprintf(key, sizeof key, "op=0x%02x", op);
    std::vector<std::string> out;
    std::istringstream log(ReadFile(library_->command_log()));
    for (std::string line; std::getline(log, line);) {
      if (line.find(key) != std::string::npos) out.push_back(line);
    }
    return out;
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

// A's exported cartridge is A's until the operator takes it out: B sees the
// mail slot full but not accessible, without its tag, and may neither take
// it nor put anything there; A takes it back. What the operator puts in is
// free, or B's at once when its tag falls under B's rule.
TEST_P(ConformanceTest, MailSlotsBelongToTheLibraryThatExportedOrToTheTagRule) {
  const std::vector<Part>& parts = GetParam();
  constexpr std::uint8_t kA = 0;
  constexpr std::uint8_t kB = 1;
  const auto a_slot = static_cast<std::uint16_t>(kFirstSlot + parts[0].first_slot);
  const std::uint16_t b_empty_slot = 0x30;  // the example leaves 0x30-0x32 empty
  const auto b_full_slot = static_cast<std::uint16_t>(kFirstSlot + parts[1].first_slot);

  ASSERT_EQ(Move(kA, a_slot, kMailSlot).status, 0);
  const MailSlotView a_view = ViewMailSlot(kA, kMailSlot);
  EXPECT_TRUE(a_view.full && a_view.access);
  EXPECT_EQ(a_view.tag, "LB0001L5");
  const MailSlotView b_view = ViewMailSlot(kB, kMailSlot);
  EXPECT_TRUE(b_view.full);
  EXPECT_FALSE(b_view.access);
  EXPECT_EQ(b_view.tag, "") << "B learns nothing of A's cartridge";
  const Answer take = Move(kB, kMailSlot, b_empty_slot);
  EXPECT_EQ(take.status, 2);
  ASSERT_GE(take.sense.size(), 14u);
  EXPECT_EQ(take.sense[2] & 0x0F, 5);
  EXPECT_EQ(take.sense[12], 0x3B);
  EXPECT_EQ(take.sense[13], 0x11);
  const Answer put = Move(kB, b_full_slot, kMailSlot);
  EXPECT_EQ(put.status, 2);
  ASSERT_GE(put.sense.size(), 14u);
  EXPECT_EQ(put.sense[12], 0x3B);
  EXPECT_EQ(put.sense[13], 0x0D);
  ASSERT_EQ(Move(kA, kMailSlot, a_slot).status, 0) << "A takes its cartridge back";

  // A exports two; the operator takes them out and puts them back.
  ASSERT_EQ(Move(kA, a_slot, kMailSlot).status, 0);
  ASSERT_EQ(Move(kA, static_cast<std::uint16_t>(a_slot + 1), 0x11).status, 0);
  StationCycle({{kMailSlot, 0, ""}, {0x11, 0, ""}, {kMailSlot, 1, "LB0001L5"}, {0x11, 1, "LB0002L5"}});
  // Without a rule for it: free, both see it.
  EXPECT_TRUE(ViewMailSlot(kA, kMailSlot).access);
  EXPECT_TRUE(ViewMailSlot(kB, kMailSlot).access);
  // Under B's rule: B's at once.
  const MailSlotView ruled_a = ViewMailSlot(kA, 0x11);
  EXPECT_TRUE(ruled_a.full && !ruled_a.access);
  const MailSlotView ruled_b = ViewMailSlot(kB, 0x11);
  EXPECT_TRUE(ruled_b.access);
  EXPECT_EQ(ruled_b.tag, "LB0002L5");
  EXPECT_EQ(Move(kA, 0x11, static_cast<std::uint16_t>(a_slot + 1)).status, 2);
  EXPECT_EQ(Settled(kB, {0x00, 0, 0, 0, 0, 0}, 0).status, 0);
  EXPECT_EQ(Move(kB, 0x11, b_empty_slot).status, 0);
  EXPECT_EQ(Move(kA, kMailSlot, a_slot).status, 0);

  // `tessera devices` shows the rule.
  ASSERT_EQ(Tool({"tessera", "devices"}), 0);
  EXPECT_NE(ReadFile(root_.path() / ("tool-" + std::to_string(runs_ - 1) + ".out"))
                .find(std::string("[tags ") + kSecondPartTags + "]"),
            std::string::npos);
}

// A's INITIALIZE ELEMENT STATUS inventories A's elements alone, by range,
// while B's questions are answered from another thread.
TEST_P(ConformanceTest, InventoryOfOneLibraryTouchesOnlyItsElements) {
  const std::vector<Part>& parts = GetParam();
  std::vector<std::uint16_t> own;
  for (const Element& e : ElementsOf(parts, 0)) own.push_back(e.physical_address);
  const std::size_t before_e7 = LoggedCommands(0xE7).size();
  const std::size_t before_07 = LoggedCommands(0x07).size();

  HostAdapter other;
  ASSERT_EQ(other.Open(static_cast<unsigned>(VirtualPort())), ERROR_SUCCESS);
  std::vector<std::uint8_t> b_status;
  std::thread b([&] {
    for (int i = 0; i < 5; ++i) {
      for (const Bytes& cdb : {Bytes{0x00, 0, 0, 0, 0, 0}, Bytes{0x12, 0, 0, 0, 96, 0},
                               Res(0, 0, 0xFFFF, false)}) {
        ScsiCommand c;
        c.target_id = 1;
        c.cdb = cdb;
        c.direction = cdb[0] == 0x00 ? Direction::kNone : Direction::kIn;
        c.timeout_seconds = 600;
        Bytes data(cdb[0] == 0x00 ? 0 : 0x4000, 0);
        ScsiResult r;
        b_status.push_back(other.PassThrough(c, data, &r) == ERROR_SUCCESS ? r.scsi_status : 0xFF);
      }
    }
  });
  const Answer seven = Virtual(0, {0x07, 0, 0, 0, 0, 0}, 0);
  const Answer no_range = Virtual(0, {0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0);
  b.join();
  other.Close();
  EXPECT_EQ(seven.status, 0);
  EXPECT_EQ(no_range.status, 0);
  for (const std::uint8_t status : b_status) EXPECT_EQ(status, 0);

  EXPECT_EQ(LoggedCommands(0x07).size(), before_07) << "the whole library is never inventoried";
  const std::vector<std::string> ranges = LoggedCommands(0xE7);
  ASSERT_GT(ranges.size(), before_e7);
  std::vector<std::uint16_t> inventoried;
  for (std::size_t i = before_e7; i < ranges.size(); ++i) {
    const std::string hex = ranges[i].substr(ranges[i].find("cdb=") + 4, 20);
    Bytes cdb;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
      cdb.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    ASSERT_EQ(cdb.size(), 10u);
    EXPECT_EQ(cdb[1] & 0x01, 1) << "by range";
    for (std::uint16_t k = 0; k < Be16(cdb, 6); ++k) {
      inventoried.push_back(static_cast<std::uint16_t>(Be16(cdb, 2) + k));
    }
  }
  std::sort(inventoried.begin(), inventoried.end());
  std::vector<std::uint16_t> expected = own;
  std::sort(expected.begin(), expected.end());
  // Two inventories of A's elements, and nothing of B's.
  std::vector<std::uint16_t> twice;
  for (const std::uint16_t a : expected) twice.insert(twice.end(), {a, a});
  EXPECT_EQ(inventoried, twice);
}

// SPC-3 details against what the library sends: REPORT LUNS, the field
// pointer and the length of the sense, EEPOS passed on, and what tells of
// the whole library not offered.
TEST_P(ConformanceTest, SpcDetailsAsTheLibraryHasThem) {
  const std::vector<Part>& parts = GetParam();
  for (std::uint8_t t = 0; t < parts.size(); ++t) {
    const Answer luns = Virtual(t, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    EXPECT_EQ(luns.status, 0);
    EXPECT_EQ(luns.data, (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Virtual(t, {0x4D, 0, 0x30, 0, 0, 0, 0, 0, 64, 0}, 64).status, 2);
    EXPECT_EQ(Virtual(t, {0x3C, 0x02, 0, 0, 0, 0, 0, 0, 64, 0}, 64).status, 2);
    const Answer pages = Virtual(t, {0x12, 1, 0, 0, 64, 0}, 64);
    EXPECT_EQ(std::count(pages.data.begin() + 4, pages.data.end(), 0xCC), 0);
  }
  // A transport the library does not have: the same field pointer.
  const auto slot = static_cast<std::uint16_t>(kFirstSlot + parts[0].first_slot);
  Bytes bad = {0xA5, 0, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0};
  PutBe16(&bad, 4, slot);
  PutBe16(&bad, 6, kMailSlot);
  const Answer physical = Physical(bad, 0);
  const Answer virtual_answer = Virtual(0, bad, 0);
  ASSERT_EQ(virtual_answer.status, 2);
  ASSERT_EQ(virtual_answer.sense.size(), 18u) << "the sense's own length, not the area's";
  ASSERT_GE(physical.sense.size(), 18u);
  EXPECT_EQ(Bytes(virtual_answer.sense.begin() + 15, virtual_answer.sense.begin() + 18),
            Bytes(physical.sense.begin() + 15, physical.sense.begin() + 18));
  EXPECT_EQ(virtual_answer.sense[15] & 0x80, 0x80) << "SKSV";

  // EEPOS reaches the library.
  ASSERT_EQ(Move(0, slot, kMailSlot, 0x04).status, 0);
  ASSERT_EQ(Move(0, kMailSlot, slot, 0x02).status, 0);
  const std::vector<std::string> moves = LoggedCommands(0xA5);
  ASSERT_GE(moves.size(), 2u);
  EXPECT_NE(moves[moves.size() - 2].find("cdb=a5"), std::string::npos);
  EXPECT_EQ(moves[moves.size() - 2].substr(moves[moves.size() - 2].find("cdb=") + 4 + 20, 2), "04");
  EXPECT_EQ(moves.back().substr(moves.back().find("cdb=") + 4 + 20, 2), "02");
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
