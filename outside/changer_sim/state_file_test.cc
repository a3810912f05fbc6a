/*
 * Checks that a saved state loads back unchanged, that damaged files are refused with a useful
 * message, and that the lock has one holder. The tests share a small library description and a
 * state file in a fresh machine root. The damage cases each save a good state, change its text and
 * load it again; those aimed at the content also renew the checksum, since LoadState would
 * otherwise stop there.
 */
#include "outside/changer_sim/state_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/machine_root.h"

namespace tessera::changer_sim {
namespace {

// The tests rely on this layout: A1 at 0x20, A2 at 0x21, CLN1 at 0x23, slot 0x22 free and one
// drive at 0x01. EXPECT is used because ASSERT cannot return from a function with a result.
Description TestDescription() {
  Description d;
  std::string error;
  EXPECT_TRUE(
      ParseDescription("vendor V\nproduct P\nrevision 1\nserial S-1\ntransport 1 0\n"
                       "data_transfer 1 1\nstorage 4 0x20\ncartridge 0x20 A1 A2\n"
                       "cleaning 0x23 CLN1\n",
                       "lib", &d, &error))
      << error;
  return d;
}

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Must stay the first member: StateFilePath below creates its folder under the machine root.
  tessera::testing::ScopedMachineRoot root_;
  Description d_ = TestDescription();
  std::filesystem::path file_ = StateFilePath("S-1");
};

TEST_F(StateFileTest, SavedStateLoadsBack) {
  SavedState s;
  s.address = cdbxfer::Absl{2, 0, 4, 0};
  s.moves = 9;
  s.positions = d_.cartridges;
  // Plays a move of A1 from slot 0x20 into drive 0x01, with the slot kept as its source, so the
  // test covers both forms of the source field.
  s.positions[0x01] = s.positions.at(0x20);
  s.positions[0x01].source = 0x20;
  s.positions.erase(0x20);
  std::string error;
  ASSERT_TRUE(SaveState(file_, s, &error)) << error;

  SavedState loaded;
  ASSERT_EQ(LoadState(file_, d_, &loaded, &error), LoadResult::kLoaded) << error;
  EXPECT_EQ(loaded.address, s.address);
  EXPECT_EQ(loaded.moves, 9u);
  EXPECT_EQ(loaded.positions, s.positions);
  // Only the state file is left: no temporary file stays beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(StateFileTest, MissingFileIsNoError) {
  SavedState s;
  std::string error;
  EXPECT_EQ(LoadState(file_, d_, &s, &error), LoadResult::kMissing);
}

// A saved state, changed by `damage`, must be refused with a message that
// names the file and the problem.
struct Damage {
  const char* name;
  // Gets the full text of a good state file and returns the text to put in its place.
  std::function<std::string(std::string)> damage;
  // A part of the expected error, not the whole of it.
  const char* message;
};

// Test names say which case failed; the bytes of the case would not.
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class DamagedStateTest : public StateFileTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStateTest, IsRefused) {
  SavedState s;
  s.positions = d_.cartridges;
  std::string error;
  ASSERT_TRUE(SaveState(file_, s, &error)) << error;
  Write(file_, GetParam().damage(Read(file_)));
  SavedState loaded;
  EXPECT_EQ(LoadState(file_, d_, &loaded, &error), LoadResult::kRefused);
  // rfind with position 0 matches only at the start, so this checks that the error begins with the
  // file name.
  EXPECT_EQ(error.rfind(file_.string() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

// Replaces the checksum line by a correct one, so that only the content is
// wrong.
std::string Resum(std::string text) {
  std::string body = text.substr(0, text.rfind("checksum "));
  // Computes the hash separately from state_file.cc, so if the two ever differ, the cases that use
  // Resum fail with a checksum message.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : body) h = (h ^ c) * 0x100000001b3ull;
  char sum[40];
  std::snprintf(sum, sizeof sum, "checksum %016llx\n", static_cast<unsigned long long>(h));
  return body + sum;
}

// Changes the first match only. If `from` is not found, replace throws std::out_of_range, so a
// case cannot pass without having damaged anything.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Half of the text ends well before the checksum line, so Truncated fails on its absence.
// ByteChanged leaves out Resum on purpose, to reach the checksum comparison. The names become test
// names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    States, DamagedStateTest,
    ::testing::Values(
        Damage{"Empty", [](std::string) { return std::string(); }, "no checksum line"},
        Damage{"Truncated", [](std::string t) { return t.substr(0, t.size() / 2); },
               "no checksum line"},
        Damage{"ByteChanged", [](std::string t) { return Replace(t, "A1", "B1"); },
               "checksum does not match"},
        Damage{"CartridgeLost",
               [](std::string t) { return Resum(Replace(t, "element 0x0021 A2 data -\n", "")); },
               "missing A2"},
        Damage{"CartridgeAdded",
               [](std::string t) {
                 // X9 goes into the free slot 0x22; in an occupied one the file would be refused
                 // for holding two cartridges there.
                 return Resum(
                     Replace(t, "element 0x0023", "element 0x0022 X9 data -\nelement 0x0023"));
               },
               "not described X9"},
        Damage{"CartridgeOnPicker",
               [](std::string t) { return Resum(Replace(t, "element 0x0021", "element 0x0000")); },
               "not a storage, import/export or data transfer element"},
        Damage{"ForeignFile", [](std::string t) { return Resum(Replace(t, "state 1", "state 7")); },
               "not a changer-sim state file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two locks in one process are enough, because each Acquire opens the lock file anew.
TEST_F(StateFileTest, SecondLockHolderIsRefused) {
  StateLock first, second;
  std::string error;
  ASSERT_TRUE(first.Acquire("S-1", &error)) << error;
  EXPECT_FALSE(second.Acquire("S-1", &error));
  EXPECT_NE(error.find("S-1"), std::string::npos) << error;
}

}  // namespace
}  // namespace tessera::changer_sim
