// READ ELEMENT STATUS of every virtual library of a huge library (24,000
// slots, 24 drives, split 12 ways), through the entry against changer-sim in
// a process of its own: each answer holds every element the virtual library
// owns, as the library itself reports that element, and asks the library
// for little more than those elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "emulation/emulator_state.h"
#include "emulation/request_entry.h"
#include "emulation/testing/scsi_request.h"
#include "emulation/testing/split_library.h"
#include "outside/changer_sim/sim_process.h"
#include "raw_scsi/cdbxfer.h"
#include "testing/machine_root.h"

namespace tessera::emulation {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Be16;
using testing::Be24;

constexpr std::uint16_t kSlots = 24000;
constexpr std::uint16_t kDrives = 24;
constexpr std::size_t kParts = 12;
constexpr std::uint16_t kPerPart = 1999;  // slots of its own; the cleaning slot is one more
constexpr std::uint16_t kFirstDrive = 0x0001;
constexpr std::uint16_t kFirstMail = 0x0040;
constexpr std::uint16_t kFirstSlot = 0x0100;
constexpr std::uint16_t kCleaningSlot = kFirstSlot + kSlots - 1;

std::string Description() {
  std::string d =
      "vendor SIMLIB\nproduct HUGE LIBRARY\nrevision 1.00\nserial HUGE01\n"
      "transport 1 0x0000\ndata_transfer 24 0x0001\nimport_export 2 0x0040\n"
      "storage 24000 0x0100\n";
  // Three cartridges at the start of every part's run, one more in its
  // middle; the cleaning cartridge in the last slot.
  for (std::size_t k = 0; k < kParts; ++k) {
    const unsigned first = kFirstSlot + static_cast<unsigned>(k) * kPerPart;
    d += "cartridge " + std::to_string(first) + " P" + std::to_string(k) + "A P" +
         std::to_string(k) + "B P" + std::to_string(k) + "C\n";
    d += "cartridge " + std::to_string(first + kPerPart / 2) + " P" + std::to_string(k) + "M\n";
  }
  return d + "cleaning " + std::to_string(kCleaningSlot) + " CLN001\n";
}

// An element of part `k` at its virtual address and its physical one.
struct Element {
  std::uint8_t type;
  std::uint16_t virtual_address;
  std::uint16_t physical_address;
};

// Part k's elements in address order: the shared picker and mail slots, its
// run of slots and the cleaning slot after it, its two drives.
std::vector<Element> ElementsOf(std::size_t k) {
  std::vector<Element> out = {{1, 0x0000, 0x0000}};
  for (std::uint16_t d = 0; d < 2; ++d) {
    const auto a = static_cast<std::uint16_t>(kFirstDrive + 2 * k + d);
    out.push_back({4, a, a});
  }
  out.push_back({3, kFirstMail, kFirstMail});
  out.push_back({3, kFirstMail + 1, kFirstMail + 1});
  const auto first = static_cast<std::uint16_t>(kFirstSlot + k * kPerPart);
  for (std::uint16_t s = 0; s < kPerPart; ++s) {
    const auto a = static_cast<std::uint16_t>(first + s);
    out.push_back({2, a, a});
  }
  out.push_back({2, static_cast<std::uint16_t>(first + kPerPart), kCleaningSlot});
  return out;
}

struct Page {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint16_t length;
  std::vector<Bytes> descriptors;
};

// Element status data as SMC-3 lays it out; `whole` when every byte the
// header counts is there.
std::vector<Page> Pages(const Bytes& d, bool* whole) {
  std::vector<Page> out;
  *whole = d.size() >= 8 && 8 + Be24(d, 5) <= d.size();
  if (d.size() < 8) return out;
  const std::size_t end = std::min<std::size_t>(d.size(), 8 + Be24(d, 5));
  for (std::size_t at = 8; at + 8 <= end;) {
    Page page{static_cast<std::uint8_t>(d[at] & 0x0F), d[at + 1], Be16(d, at + 2), {}};
    const std::size_t bytes = Be24(d, at + 5);
    for (std::size_t p = at + 8; page.length > 0 && p + page.length <= std::min(end, at + 8 + bytes);
         p += page.length) {
      page.descriptors.emplace_back(d.begin() + static_cast<long>(p),
                                    d.begin() + static_cast<long>(p + page.length));
    }
    out.push_back(std::move(page));
    at += 8 + bytes;
  }
  return out;
}

class HugeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = std::make_unique<changer_sim::testing::SimulatedLibrary>(Description());
    ASSERT_TRUE(library_->Start()) << library_->Output();
    const auto& a = library_->absl();
    testing::PhysicalLibraryLayout p;
    p.absl = Absl{static_cast<std::uint16_t>(a.board), static_cast<std::uint16_t>(a.bus),
                  static_cast<std::uint16_t>(a.id), static_cast<std::uint16_t>(a.lun)};
    p.slots = kSlots;
    p.cleaning_slot = kSlots - 1;
    p.drives.clear();
    for (std::uint16_t d = 1; d <= kDrives; ++d) p.drives.push_back(d);
    p.serial = "HUGE01";
    std::vector<testing::VirtualLibraryLayout> parts;
    for (std::size_t k = 0; k < kParts; ++k) {
      const auto first = static_cast<std::uint16_t>(k * kPerPart);
      // Its own run and a last slot standing for the cleaning slot.
      parts.push_back({static_cast<std::uint16_t>(k), first,
                       static_cast<std::uint16_t>(first + kPerPart),
                       {static_cast<std::uint16_t>(2 * k + 1), static_cast<std::uint16_t>(2 * k + 2)}});
    }
    EmulatorState& state = ChgemuState();
    // The maps are learnt from the library, as at a start-up.
    testing::BuildSplitLibrary(state, p, parts, false);
    state.Changer = NewCdbxferChanger();
    // Cartridges in drives and one out of its part, so that source
    // addresses are told (or hidden) in every way.
    Move(kFirstSlot, kFirstDrive);                           // part 0's, to its own drive
    Move(kFirstSlot + kPerPart, kFirstDrive + 3);            // part 1's, to its second drive
    Move(kFirstSlot + 2 * kPerPart, kFirstMail);             // part 2's, to a mail slot
    Move(kFirstSlot + 3 * kPerPart + 1, kFirstSlot + 10);    // part 3's, into part 0's run
  }

  void Move(std::uint16_t from, std::uint16_t to) {
    const auto& a = library_->absl();
    ASSERT_EQ(RawMoveMedium(a.board, a.bus, a.id, a.lun, 0, from, to), 0u);
  }

  // The library's own descriptor of every element, read straight from it
  // in commands of one type and at most 1000 elements each.
  std::map<std::uint16_t, Bytes> PhysicalDescriptors(bool dvcid) {
    std::map<std::uint16_t, Bytes> out;
    const auto& a = library_->absl();
    struct Run {
      std::uint8_t type;
      std::uint32_t first, count;
    };
    for (const Run& run : {Run{1, 0, 1}, Run{4, kFirstDrive, kDrives}, Run{3, kFirstMail, 2},
                           Run{2, kFirstSlot, kSlots}}) {
      for (std::uint32_t at = run.first; at < run.first + run.count; at += 1000) {
        const std::uint32_t n = std::min<std::uint32_t>(1000, run.first + run.count - at);
        Bytes data(8 + 8 + n * 128, 0);
        EXPECT_EQ(RawReadElementStatusEx(a.board, a.bus, a.id, a.lun, 0x10 | run.type,
                                         dvcid ? 1 : 0, at, n, data.data(),
                                         static_cast<std::uint32_t>(data.size())),
                  0u);
        bool whole = false;
        for (const Page& page : Pages(data, &whole)) {
          for (const Bytes& d : page.descriptors) out[Be16(d, 0)] = d;
        }
        EXPECT_TRUE(whole);
      }
    }
    return out;
  }

  tessera::testing::ScopedMachineRoot root_;
  std::unique_ptr<changer_sim::testing::SimulatedLibrary> library_;
};

// Every part's answer for all types: each of its elements, as the library
// reports it, at the part's address, with a source of its own or none; the
// header counts all of it. The library is asked for the part's own elements
// and the few between them, never for the whole library.
TEST_F(HugeLibraryTest, EveryVirtualLibraryGetsEveryElementAsTheLibraryReportsIt) {
  for (bool dvcid : {false, true}) {
    const std::map<std::uint16_t, Bytes> physical = PhysicalDescriptors(dvcid);
    ASSERT_EQ(physical.size(), 1u + kDrives + 2 + kSlots);
    for (std::size_t k = 0; k < kParts; ++k) {
      SCOPED_TRACE("part " + std::to_string(k) + (dvcid ? " with identifiers" : ""));
      const std::vector<Element> own = ElementsOf(k);
      std::vector<Bytes> expected;
      for (const Element& e : own) {
        Bytes d = physical.at(e.physical_address);
        d[0] = static_cast<std::uint8_t>(e.virtual_address >> 8);
        d[1] = static_cast<std::uint8_t>(e.virtual_address);
        if (e.physical_address == kFirstMail && k != 2) {
          // Part 2's export: full and not accessible to the others, its
          // tag, medium type and source untold.
          d[2] = static_cast<std::uint8_t>((d[2] & ~0x0A) | 0x01);
          d[4] = d[5] = d[9] = d[10] = d[11] = 0;
          std::fill(d.begin() + 12, d.begin() + 44, ' ');
          std::fill(d.begin() + 44, d.begin() + 48, 0);
        }
        if (d[9] & 0x80) {
          const std::uint16_t source = Be16(d, 10);
          auto it = std::find_if(own.begin(), own.end(),
                                 [&](const Element& o) { return o.physical_address == source; });
          if (it != own.end()) {
            d[10] = static_cast<std::uint8_t>(it->virtual_address >> 8);
            d[11] = static_cast<std::uint8_t>(it->virtual_address);
          } else {
            d[9] &= 0x7F;
            d[10] = d[11] = 0;
          }
        }
        expected.push_back(d);
      }
      const std::size_t log_before = changer_sim::testing::ReadCommandLog(library_->command_log()).size();
      auto cdb = testing::ReadElementStatusCdb(0, 0, 0xFFFF, 0xFFFFFF);
      if (dvcid) cdb[6] = 1;
      const testing::ScsiAnswer answer =
          testing::Send(testing::Request(cdb, kDriverDataCapacity, static_cast<std::uint8_t>(k)));
      ASSERT_EQ(answer.scsi_status, 0) << "sense " << int{answer.key()} << "/" << int{answer.asc()};
      bool whole = false;
      std::vector<Bytes> got;
      std::vector<std::uint8_t> types;
      for (const Page& page : Pages(answer.data, &whole)) {
        types.push_back(page.type);
        got.insert(got.end(), page.descriptors.begin(), page.descriptors.end());
      }
      EXPECT_TRUE(whole);
      EXPECT_EQ(types, (std::vector<std::uint8_t>{1, 4, 3, 2}));
      EXPECT_EQ(Be16(answer.data, 2), own.size());
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << "element " << own[i].virtual_address;
      }
      // What was asked of the library: the part's elements and the other
      // parts' drives and unowned slots between them, nothing more.
      const auto log = changer_sim::testing::ReadCommandLog(library_->command_log());
      std::uint32_t asked = 0;
      for (std::size_t i = log_before; i < log.size(); ++i) {
        if (log[i].op == 0xB8) asked += Be16(log[i].cdb, 4);
      }
      EXPECT_GE(asked, own.size());
      EXPECT_LE(asked, own.size() + kDrives + kPerPart / 100);
    }
  }
}

// A host that gives less room than the answer needs learns its whole size
// from the header, as from a changer: the allocation cuts the data only.
TEST_F(HugeLibraryTest, AShortAllocationCutsTheDataAndTheHeaderCountsItAll) {
  const auto full = testing::Send(
      testing::Request(testing::ReadElementStatusCdb(0, 0, 0xFFFF, 0xFFFFFF), kDriverDataCapacity, 11));
  ASSERT_EQ(full.scsi_status, 0);
  const std::uint32_t bytes = Be24(full.data, 5);
  ASSERT_GT(bytes, 90000u);
  for (std::uint32_t room : {8u, 1000u, 65536u}) {
    SCOPED_TRACE(room);
    const auto cut = testing::Send(
        testing::Request(testing::ReadElementStatusCdb(0, 0, 0xFFFF, room), room, 11));
    ASSERT_EQ(cut.scsi_status, 0);
    ASSERT_GE(cut.data.size(), room);
    EXPECT_EQ(Be24(cut.data, 5), bytes);
    EXPECT_EQ(Be16(cut.data, 2), Be16(full.data, 2));
    EXPECT_TRUE(std::equal(cut.data.begin(), cut.data.begin() + room, full.data.begin()));
  }
}

}  // namespace
}  // namespace tessera::emulation
