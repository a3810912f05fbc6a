// Every program against a damaged or unreadable registry store: an error that
// names the file and a non-zero exit, never an empty configuration, and the
// store untouched; `tessera store` checks it and puts the last good copy back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <cstdlib>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_api/test_machine.h"
#include "platform/machine.h"
#include "platform/registry_last_good.h"
#include "platform/service_manager.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::cli {
namespace {

namespace fs = std::filesystem;

// The exit status of one run and the full text of its two outputs, kept apart because results and
// refusals go to different streams.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Reads in binary, so that two calls compare a file byte for byte. A file that cannot be opened
// gives an empty string.
std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening for both reading and writing keeps the rest of the file; writing alone would truncate
// it. The 8192 bytes from offset 4096 are overwritten, while SQLite's file header at the very
// start stays whole.
void DamagePages(const fs::path& store) {
  std::fstream out(store, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(4096);
  const std::string garbage(2 * 4096, 'Z');
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

class StoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a thread of its own, so that its connection closes and the store
    // file holds everything before a test damages it.
    std::thread([] { partcfg::testing::WriteExampleMachine(); }).join();
  }

  // `prefix` (e.g. setpriv and its options) runs the program.
  Result Run(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& prefix = {}) {
    // exec puts the program in the shell's place, so the status waited for is the program's own.
    // Words are only wrapped in single quotes, so none may contain one.
    std::string command = "exec";
    for (const std::string& word : prefix) command += " '" + word + "'";
    command += " '" + tessera::testing::BinPath(program) + "'";
    for (const std::string& arg : args) command += " '" + arg + "'";
    const fs::path out = root_.path() / "out.txt";
    const fs::path err = root_.path() / "err.txt";
    // Input from /dev/null gives end of file to a program that reads, so it cannot wait for a
    // terminal. Both output files are overwritten by the next run.
    command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    tessera::testing::Subprocess child({"/bin/sh", "-c", command});
    const int status = child.WaitExitCode();
    return {status, Bytes(out), Bytes(err)};
  }

  // Library A split with A and B answering, which are then switched off;
  // their thread's connection closes, so that the store file holds
  // everything.
  void SplitLibraryA() {
    std::thread([&] {
      partcfg::testing::ExampleMachine machine;
      machine.StartLibraries();
      ASSERT_EQ(Run("tessera", {"split", "3", "--part", "4,5:10", "--part", "6,7:9"}).status, 0);
    }).join();
  }

  // Keep root_ ahead of store_: members are initialised in the order of declaration, so the
  // registry path is asked for only once the root exists.
  tessera::testing::ScopedMachineRoot root_;
  const fs::path store_ = platform::RegistryPath();
};

struct Program {
  const char* program;
  std::vector<std::string> args;
};

const std::vector<Program>& EveryProgram() {
  static const std::vector<Program> programs = {
      {"tessera", {"devices"}},
      {"tessera", {"split", "3", "--part", "4,5:10", "--part", "6,7:9"}},
      {"tessera", {"unsplit", "3"}},
      {"tessera", {"check"}},
      {"tessera", {"uninstall"}},
      {"tessera-engine-config", {"list"}},
      {"tessera-scsi", {"list"}},
      {"tessera-scsi", {"status", "0:0:3:0"}},
      {"tessera", {"store", "check"}},
      {"tessera-service", {"status", "vhbadrv"}},
      {"tapeengine", {"--check"}},
      {"tapeengine", {}},
  };
  return programs;
}

// Gives the command line, such as "tessera unsplit 3", so that a failure inside a loop names its
// run.
std::string Name(const Program& p) {
  std::string name = p.program;
  for (const std::string& arg : p.args) name += " " + arg;
  return name;
}

TEST_F(StoreCommandsTest, EveryProgramRefusesADamagedOrEmptiedStoreAndWritesNothing) {
  const std::string expected = "the registry store " + store_.string() + " is damaged (error 1015)";
  for (const bool emptied : {false, true}) {
    if (emptied) {
      // SQLite takes a file of zero bytes for a new, empty database, so this case needs its own
      // check beside the damaged pages.
      fs::resize_file(store_, 0);
    } else {
      DamagePages(store_);
    }
    // Taken after the damage, so a difference found later comes from a program. The comparison
    // follows each run, which ties a write to the program that made it.
    const std::string before = Bytes(store_);
    for (const Program& p : EveryProgram()) {
      SCOPED_TRACE(Name(p) + (emptied ? " (emptied)" : " (pages damaged)"));
      const Result result = Run(p.program, p.args);
      EXPECT_NE(result.status, 0) << result.out;
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
      EXPECT_EQ(Bytes(store_), before) << "the damaged store was written";
    }
    // A program that refuses the store saves no configuration, so no last good copy may have
    // appeared.
    EXPECT_FALSE(fs::exists(reg::LastGoodCopyPath()));
  }
}

// Programs that write, each run only on a store found damaged (on an intact
// one they would change it, or serve until stopped).
std::vector<Program> WritingPrograms(const fs::path& root) {
  const fs::path description = root / "flip.library";
  std::ofstream(description) << "vendor FLIPTEST\nproduct BIT FLIP\nrevision 1.00\nserial FLIP-1\n"
                                "transport 1 0x0000\ndata_transfer 1 0x0001\nstorage 4 0x0020\n";
  return {
      {"tessera", {"split", "3", "--part", "4,5:10", "--part", "6,7:9"}},
      {"tessera", {"uninstall"}},
      {"tessera", {"trace", "on"}},
      {"tessera-engine-config",
       {"add-library", "--address", "0:0:9:0", "--identification", "FLIPTEST BIT FLIP       1.00"}},
      {"changer-sim", {description.string()}},
      {"tapeengine", {}},
  };
}

// Programs that only read, and answer the same for the same configuration.
const std::vector<Program> kReadingPrograms = {
    {"tessera", {"devices", "--json"}},
    {"tessera", {"check"}},
    {"tessera-engine-config", {"list"}},
    {"tessera-scsi", {"list"}},
};

// One bit flipped somewhere in the store, one seed each. `tessera store check`
// calls the store intact or damaged, and every program agrees: on a damaged
// store each refuses, naming the file, and nothing is written to it; on one
// called intact (a bit of unused space), each reading program answers what
// it answered before the flip.
TEST_F(StoreCommandsTest, EveryProgramAgreesWithTheStoreCheckOnEveryBitFlip) {
  const std::string pristine = Bytes(store_);
  ASSERT_FALSE(fs::exists(store_.string() + "-wal")) << "the store holds everything";
  std::vector<std::string> answers;
  for (const Program& p : kReadingPrograms) {
    const Result result = Run(p.program, p.args);
    ASSERT_EQ(result.status, 0) << Name(p) << ": " << result.err;
    answers.push_back(result.out);
  }
  ASSERT_EQ(Bytes(store_), pristine) << "a reading program wrote";
  const std::vector<Program> writing = WritingPrograms(root_.path());
  const std::string damaged = "the registry store " + store_.string() + " is damaged (error 1015)";
  int found = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Odd seeds anywhere, even ones among the bytes in use (not zero), where
    // most of the damage is.
    std::mt19937 random(seed);
    std::size_t byte = random() % pristine.size();
    while (seed % 2 == 0 && pristine[byte] == 0) byte = random() % pristine.size();
    const std::size_t bit = byte * 8 + random() % 8;
    SCOPED_TRACE("seed " + std::to_string(seed) + ": bit " + std::to_string(bit % 8) +
                 " of byte " + std::to_string(bit / 8));
    std::string flipped = pristine;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(store_.string() + suffix);
    std::ofstream(store_, std::ios::binary | std::ios::trunc) << flipped;

    const Result check = Run("tessera", {"store", "check"});
    ASSERT_TRUE(check.status == 0 || check.status == 1) << check.err;
    if (check.status == 1) {
      ++found;
      EXPECT_NE(check.err.find(damaged), std::string::npos) << check.err;
      std::vector<Program> all = kReadingPrograms;
      all.insert(all.end(), writing.begin(), writing.end());
      for (const Program& p : all) {
        // Bounded: a program that took the store would serve until stopped.
        const Result result = Run(p.program, p.args, {"timeout", "-s", "KILL", "20"});
        EXPECT_NE(result.status, 0) << Name(p) << " took the damaged store:\n" << result.out;
        EXPECT_NE(result.err.find(damaged), std::string::npos) << Name(p) << ": " << result.err;
      }
      EXPECT_EQ(Bytes(store_), flipped) << "the damaged store was written";
    } else {
      for (std::size_t i = 0; i < kReadingPrograms.size(); ++i) {
        const Result result = Run(kReadingPrograms[i].program, kReadingPrograms[i].args);
        EXPECT_EQ(result.status, 0) << Name(kReadingPrograms[i]) << ": " << result.err;
        EXPECT_EQ(result.out, answers[i]) << Name(kReadingPrograms[i]) << " read the flip";
      }
    }
  }
  RecordProperty("damaged", found);
}

// Every file under the machine root but `skip`'s: its bytes and its
// modification time, one line each. The store's index (-shm) and an empty
// log are SQLite's to make and remove as connections come and go; they hold
// nothing of the store.
std::string Files(const fs::path& root, const std::vector<fs::path>& skip) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (std::find(skip.begin(), skip.end(), entry.path()) != skip.end()) continue;
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-shm") || (name.ends_with("-wal") && fs::file_size(entry.path()) == 0)) {
      continue;
    }
    std::error_code ec;
    const auto time = fs::last_write_time(entry.path(), ec).time_since_epoch().count();
    all += entry.path().string() + " " + std::to_string(time) + " " +
           (entry.is_regular_file() ? std::to_string(std::hash<std::string>{}(Bytes(entry.path())))
                                    : "dir") +
           "\n";
  }
  return all;
}

// Commands that only look, on a configured machine (a split saved, the
// driver service installed) and on a fresh one: afterwards every file of the
// machine root is byte for byte as it was, with its time, and a fresh root
// is still empty.
TEST_F(StoreCommandsTest, CommandsThatOnlyLookChangeNoFile) {
  const std::vector<Program> looks = {
      {"tessera", {"devices"}},
      {"tessera", {"devices", "--json"}},
      {"tessera", {"check"}},
      {"tessera", {"check", "--json"}},
      {"tessera", {"trace", "show"}},
      {"tessera", {"store", "check"}},
      {"tessera-engine-config", {"list"}},
      {"tessera-scsi", {"list"}},
      {"tessera-service", {"status", "vhbadrv"}},
      {"tapeengine", {"--check"}},
      {"tapeengine", {"--check", "--json"}},
  };
  ASSERT_NO_FATAL_FAILURE(SplitLibraryA());
  // The driver service as the tape engine's first start installs it.
  std::thread([] {
    platform::ScHandle manager =
        platform::OpenSCManager("", "", platform::SC_MANAGER_ALL_ACCESS);
    platform::CreateService(manager, "vhbadrv", "vhbadrv", platform::SERVICE_ALL_ACCESS,
                            platform::SERVICE_KERNEL_DRIVER, platform::SERVICE_DEMAND_START,
                            platform::SERVICE_ERROR_NORMAL,
                            "System32\\drivers\\vhbadrv.sys");
  }).join();
  const std::vector<fs::path> outputs = {root_.path() / "out.txt", root_.path() / "err.txt"};
  Run("tessera", {"devices"});  // the output files exist before the first look
  const std::string before = Files(root_.path(), outputs);
  for (const Program& p : looks) {
    const Result result = Run(p.program, p.args);
    EXPECT_EQ(Files(root_.path(), outputs), before) << Name(p) << " wrote:\n" << result.err;
  }

  tessera::testing::ScopedMachineRoot fresh;
  for (const Program& p : looks) {
    Run(p.program, p.args);
    EXPECT_TRUE(fs::is_empty(fresh.path())) << Name(p) << " made something in a fresh root";
  }
}

TEST_F(StoreCommandsTest, AnotherUserGetsPermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                              "--regid=nogroup", "--clear-groups"};
  // The trial with --help tells a program that this user cannot start from one that refuses the
  // store. The shell opens the output files before setpriv changes the user, so the messages are
  // caught in either case.
  if (Run("tessera", {"--help"}, as_nobody).status != 0) GTEST_SKIP() << "nobody cannot run it";
  const std::string before = Bytes(store_);
  // Refused with "permission denied", for the machine root of another user or its store.
  const std::string expected = "permission denied: the ";
  for (const Program& p : EveryProgram()) {
    SCOPED_TRACE(Name(p));
    const Result result = Run(p.program, p.args, as_nobody);
    EXPECT_NE(result.status, 0) << result.out;
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
  }
  EXPECT_EQ(Bytes(store_), before);
}

TEST_F(StoreCommandsTest, ASavedSplitSurvivesDamageThroughTheLastGoodCopy) {
  Result devices;
  ASSERT_NO_FATAL_FAILURE(SplitLibraryA());
  const fs::path copy = reg::LastGoodCopyPath();
  ASSERT_TRUE(fs::exists(copy));
  devices = Run("tessera", {"devices", "--json"});
  ASSERT_EQ(devices.status, 0) << devices.err;

  Result check = Run("tessera", {"store", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("is intact"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("Last good copy: " + copy.string() + ", intact"), std::string::npos)
      << check.out;
  // An intact store is replaced only on request.
  const std::string intact = Bytes(store_);
  EXPECT_EQ(Run("tessera", {"store", "restore", copy.string()}).status, 1);
  EXPECT_EQ(Bytes(store_), intact);

  DamagePages(store_);
  const Result refused = Run("tessera", {"devices"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("'tessera store restore " + copy.string() + "'"), std::string::npos)
      << refused.err;
  check = Run("tessera", {"store", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find("is damaged (error 1015)"), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("\n  Page "), std::string::npos) << check.err;

  const Result restored = Run("tessera", {"store", "restore", copy.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("The replaced store is kept as " + store_.string() + ".damaged-"),
            std::string::npos)
      << restored.out;
  const Result after = Run("tessera", {"devices", "--json"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, devices.out);
  EXPECT_EQ(Run("tessera", {"store", "check"}).status, 0);
}

// Runs a program on a disk that is full for the files whose paths contain
// `file`.
std::vector<std::string> NoSpaceFor(const std::string& file) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"env",
          std::string("LD_PRELOAD=") + TESSERA_LIB_DIR + "/libtessera_no_space_preload.so",
          "TESSERA_NO_SPACE_FOR=" + file,
          // The preloaded library comes before the sanitizer's runtime.
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
              ":verify_asan_link_order=0"};
}

// A save on a full disk. Room for the store but not for its last good copy:
// the change is saved, and the warning names the copy and the reason (exit
// 3); the copy keeps the earlier save. No room for the store: the save is
// refused in words and the configuration is as it was.
TEST_F(StoreCommandsTest, ASaveOnAFullDiskSaysWhatItCouldNotWrite) {
  partcfg::testing::ExampleMachine machine;
  machine.StartLibraries();
  const std::vector<std::string> split = {"split", "3", "--part", "4,5:10", "--part", "6,7:9"};
  ASSERT_EQ(Run("tessera", split).status, 0);
  const fs::path copy = reg::LastGoodCopyPath();
  const std::string kept = Bytes(copy);
  ASSERT_FALSE(kept.empty());

  const Result unsplit = Run("tessera", {"unsplit", "3"}, NoSpaceFor(".last-good"));
  EXPECT_EQ(unsplit.status, 3) << unsplit.err;
  EXPECT_NE(unsplit.out.find("is an ordinary library again"), std::string::npos) << unsplit.out;
  EXPECT_NE(unsplit.err.find("tessera unsplit: warning: the change is saved, but the last good "
                             "copy " + copy.string() + " could not be refreshed: no space left "
                             "on the device holding " + copy.string() + " (error 39)"),
            std::string::npos)
      << unsplit.err;
  EXPECT_EQ(Bytes(copy), kept);
  const Result unsplit_listing = Run("tessera", {"devices", "--json"});
  EXPECT_EQ(unsplit_listing.out.find("\"state\":\"virtual\""), std::string::npos);

  const Result refused = Run("tessera", split, NoSpaceFor("registry.db-wal"));
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("tessera split: the configuration could not be saved: no space "
                             "left on the device holding the registry store " + store_.string() +
                             " (error 39). It is as it was."),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Run("tessera", {"devices", "--json"}).out, unsplit_listing.out);
  EXPECT_EQ(Bytes(copy), kept);
}

TEST_F(StoreCommandsTest, RestoreRefusesADamagedCopyAndBadUsage) {
  const fs::path copy = root_.path() / "copy.db";
  fs::copy_file(store_, copy);
  DamagePages(copy);
  // The store is damaged as well, because an intact one would be refused for want of --force
  // before the copy is looked at.
  DamagePages(store_);
  const std::string before = Bytes(store_);
  const Result refused = Run("tessera", {"store", "restore", copy.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(copy.string() + " is not an intact copy of a registry store"),
            std::string::npos)
      << refused.err;
  // A failed restore must leave even a damaged store exactly as it was.
  EXPECT_EQ(Bytes(store_), before);

  // No command, no FILE and an unknown command are all usage errors, which RunStore and
  // RunStoreRestore return before they inspect the store.
  EXPECT_EQ(Run("tessera", {"store"}).status, 2);
  EXPECT_EQ(Run("tessera", {"store", "restore"}).status, 2);
  EXPECT_EQ(Run("tessera", {"store", "repair"}).status, 2);
  const Result help = Run("tessera", {"store", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tessera store restore FILE"), std::string::npos);
}

}  // namespace
}  // namespace tessera::cli
