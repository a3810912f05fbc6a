/*
 * Checks the trace writer by what it leaves behind: the result of each call, the captured console
 * text and the bytes of the log file. Each test gets its own machine root and a fixed clock, so
 * whole files can be compared exactly. The usual order is to store the debug level and the log
 * directory, build a writer, call Initialize, then log while standard output is captured. The
 * order matters, because Initialize reads the level and the first message fixes the directory.
 */
#include "config_store/trace_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "testing/machine_root.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Repeated here because the constants in trace_log.cc have internal linkage; the two sets must
// change together.
constexpr char kDebugKey[] = "SOFTWARE\\Quarrix\\Stellan\\Base\\TapeEngine\\DEBUG";
constexpr char kPathKey[] = "SOFTWARE\\Quarrix\\Stellan\\Base\\Path";
// What the fixture's clock gives as month/day and time; it must change whenever that clock does.
constexpr char kStamp[] = "03/07 14:05:09";
constexpr char kRule[] =
    "*******************************************************************************\r\n";

const char* VariantName(TraceVariant v) {
  switch (v) {
    case TraceVariant::kChgemu:
      return "CHGEMU";
    case TraceVariant::kPartcfg:
      return "PARTCFG";
    case TraceVariant::kPortlink:
      return "PORTLINK";
  }
  return "?";
}

constexpr TraceVariant kAllVariants[] = {TraceVariant::kChgemu, TraceVariant::kPartcfg,
                                         TraceVariant::kPortlink};

std::string FileName(TraceVariant v) {
  return v == TraceVariant::kPortlink ? "PORTLINK.LOG" : "TESSERA.LOG";
}

std::string Banner(TraceVariant v) {
  if (v == TraceVariant::kChgemu) return "";
  std::string title = v == TraceVariant::kPartcfg ? " Tessera Trace Log,   Version 1.00\r\n"
                                                  : " PORTLINK Log,   Version 1.00\r\n";
  return std::string("\r\n") + kRule + kStamp + title + kRule;
}

// Binary mode keeps CR LF as stored, and a file that cannot be opened reads as empty text.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under `dir`, for checking that nothing was written anywhere.
std::vector<fs::path> FilesUnder(const fs::path& dir, const fs::path& except) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // The registry store and its journal files.
    if (entry.path().filename().string().rfind(except.filename().string(), 0) == 0) continue;
    files.push_back(entry.path());
  }
  return files;
}

// Without a level this only makes sure that the key exists and leaves a stored "LEVEL" as it is. A
// failed ASSERT returns from this helper, not from the calling test.
void SetDebugLevel(std::optional<DWORD> level) {
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), kDebugKey, &key), ERROR_SUCCESS);
  if (level) {
    ASSERT_EQ(reg::SetDword(key, "LEVEL", *level), ERROR_SUCCESS);
  }
}

void SetLogDirectory(const std::string& dir) {
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), kPathKey, &key), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetString(key, "LOG", dir), ERROR_SUCCESS);
}

bool DebugKeyExists() {
  reg::RegKey key;
  return reg::OpenKey(reg::RegKey::LocalMachine(), kDebugKey, &key) == ERROR_SUCCESS;
}

// A machine of its own with the clock fixed at 7 March, 14:05:09, and a log
// folder that "LOG" names.
class TraceLogTest : public ::testing::Test {
 protected:
  TraceLogTest() {
    // The 6 is the weekday, Saturday, which comes before the day 7; the stamp leaves out the year,
    // weekday and milliseconds.
    platform::SystemTime t{2026, 3, 6, 7, 14, 5, 9, 250};
    platform::SetLocalTimeForTesting(&t);
    fs::create_directories(log_dir_);
  }
  ~TraceLogTest() override { platform::SetLocalTimeForTesting(nullptr); }

  // Tracing on, logs into log_dir_.
  void TurnOn() {
    SetDebugLevel(2);
    SetLogDirectory(log_dir_.string());
  }

  // root_ must stay declared before log_dir_, whose initialiser calls root_.path().
  testing::ScopedMachineRoot root_;
  fs::path log_dir_ = root_.path() / "logs";
};

TEST_F(TraceLogTest, DebugLevelLowSixteenBitsDecide) {
  struct Case {
    std::optional<DWORD> level;  // nullopt: DEBUG key without "LEVEL"
    bool on;
  };
  // 0x00010000 is a large number but its low half is 0, so tracing is off; 0xFFFF0003 has the low
  // half 3, so it is on.
  const Case cases[] = {
      {std::nullopt, false}, {0, false},          {1, false},
      {0x00010000, false},   {0xFFFF0001, false}, {2, true},
      {0x00010002, true},    {0xFFFF0003, true},  {0xFFFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? std::to_string(*c.level) : "no LEVEL");
    SetDebugLevel(c.level);
    if (!c.level) {
      reg::RegKey key;
      ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), kDebugKey, &key), ERROR_SUCCESS);
      // SetDebugLevel leaves an earlier value in place, so it is removed here; the result is
      // ignored, as there may be none.
      reg::DeleteValue(key, "LEVEL");
    }
    for (TraceVariant v : kAllVariants) {
      SCOPED_TRACE(VariantName(v));
      TraceWriter writer(v);
      EXPECT_EQ(writer.ReadDebugLevel(), c.on);
      writer.Initialize();
      EXPECT_EQ(writer.enabled(), c.on);
    }
  }
}

TEST_F(TraceLogTest, LevelThatDoesNotFitFourBytesIsOff) {
  SetDebugLevel(std::nullopt);
  reg::RegKey key;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), kDebugKey, &key), ERROR_SUCCESS);
  // The first four bytes alone would read as level 2, so the result is off only if the value is
  // refused rather than cut.
  const std::uint8_t eight[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(reg::SetValue(key, "LEVEL", reg::REG_BINARY, eight), ERROR_SUCCESS);
  for (TraceVariant v : kAllVariants) {
    SCOPED_TRACE(VariantName(v));
    EXPECT_FALSE(TraceWriter(v).ReadDebugLevel());
  }
}

TEST_F(TraceLogTest, OffPrintsAndWritesNothing) {
  SetLogDirectory(log_dir_.string());
  for (std::optional<DWORD> level : {std::optional<DWORD>(), std::optional<DWORD>(1)}) {
    if (level) SetDebugLevel(level);
    for (TraceVariant v : kAllVariants) {
      SCOPED_TRACE(VariantName(v));
      TraceWriter writer(v);
      writer.Initialize();
      CaptureStdout();
      EXPECT_EQ(writer.Log("*** Found %d libraries.", 3), 0);
      EXPECT_EQ(GetCapturedStdout(), "");
      EXPECT_EQ(writer.path(), "");
    }
  }
  EXPECT_EQ(FilesUnder(root_.path(), platform::RegistryPath()), std::vector<fs::path>{});
}

TEST_F(TraceLogTest, OnlyPortlinkCreatesTheDebugKey) {
  // PORTLINK must come last in kAllVariants: the key it creates would stay, and the check for the
  // other two would then find it.
  for (TraceVariant v : kAllVariants) {
    SCOPED_TRACE(VariantName(v));
    TraceWriter writer(v);
    writer.Initialize();
    EXPECT_FALSE(writer.enabled());
    EXPECT_EQ(DebugKeyExists(), v == TraceVariant::kPortlink);
  }
  // What PORTLINK left behind is empty.
  reg::RegKey key;
  ASSERT_EQ(reg::OpenKey(reg::RegKey::LocalMachine(), kDebugKey, &key), ERROR_SUCCESS);
  // Started at 1, so that the zeros below can only come from the query.
  DWORD subkeys = 1, values = 1;
  ASSERT_EQ(reg::QueryInfoKey(key, &subkeys, &values), ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 0u);
}

TEST_F(TraceLogTest, LinesCarryTheStampAndCrLfBannerOnlyOnce) {
  TurnOn();
  for (TraceVariant v : kAllVariants) {
    SCOPED_TRACE(VariantName(v));
    // CHGEMU and PARTCFG share this file name, so the lines of one would spoil the exact
    // comparison for the other.
    fs::remove(log_dir_ / "TESSERA.LOG");
    TraceWriter writer(v);
    writer.Initialize();
    CaptureStdout();
    EXPECT_EQ(writer.Log("*** Found %d libraries.", 3), 0);
    EXPECT_EQ(writer.Log("%s", "second"), 0);
    EXPECT_EQ(GetCapturedStdout(), "*** Found 3 libraries.\nsecond\n");
    EXPECT_EQ(writer.path(), (log_dir_ / FileName(v)).string());
    EXPECT_EQ(ReadFile(log_dir_ / FileName(v)),
              Banner(v) + kStamp + "   *** Found 3 libraries.\r\n" + kStamp + "   second\r\n");
  }
}

// The banner depends on the writer's once flag and not on whether the file is empty, so the second
// writer adds another one after the first run's line.
TEST_F(TraceLogTest, EveryWriterLifetimeAppendsItsOwnBanner) {
  TurnOn();
  std::string expected;
  for (int i = 0; i < 2; ++i) {
    TraceWriter writer(TraceVariant::kPartcfg);
    writer.Initialize();
    CaptureStdout();
    writer.Log("run %d", i);
    GetCapturedStdout();
    expected += Banner(TraceVariant::kPartcfg) + kStamp + "   run " + std::to_string(i) + "\r\n";
  }
  EXPECT_EQ(ReadFile(log_dir_ / "TESSERA.LOG"), expected);
}

TEST_F(TraceLogTest, DirectoryWhenLogIsNotThere) {
  struct Case {
    bool path_key;  // the Path key exists, without "LOG"
    TraceVariant variant;
    fs::path dir;
  };
  const fs::path drive_root = platform::DriveRoot();
  const fs::path system_dir = platform::SystemDir();
  // The rows without the key must come first, because the later rows create it and nothing deletes
  // it again. CHGEMU shows the difference: no key gives the system directory, a key without "LOG"
  // the drive root.
  const Case cases[] = {
      {false, TraceVariant::kChgemu, system_dir},   {false, TraceVariant::kPartcfg, drive_root},
      {false, TraceVariant::kPortlink, drive_root}, {true, TraceVariant::kChgemu, drive_root},
      {true, TraceVariant::kPartcfg, drive_root},   {true, TraceVariant::kPortlink, drive_root},
  };
  SetDebugLevel(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(VariantName(c.variant)) + (c.path_key ? " key" : " no key"));
    if (c.path_key) {
      reg::RegKey key;
      ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), kPathKey, &key), ERROR_SUCCESS);
    }
    TraceWriter writer(c.variant);
    writer.Initialize();
    CaptureStdout();
    EXPECT_EQ(writer.Log("where"), 0);
    GetCapturedStdout();
    const fs::path file = c.dir / FileName(c.variant);
    EXPECT_EQ(writer.path(), file.string());
    EXPECT_NE(ReadFile(file).find("   where\r\n"), std::string::npos);
    // Several rows use the same file, and a line left from an earlier row would satisfy the
    // search.
    fs::remove(file);
  }
}

TEST_F(TraceLogTest, UnopenableFileFailsSilentlyFirstThenSays) {
  struct Case {
    TraceVariant variant;
    int first;
    int later;
    std::string later_text;  // after the echo "msg\n"
  };
  // A regular file where the directory should be: no file can be made in it,
  // whoever runs the test.
  const fs::path not_a_dir = root_.path() / "plain";
  std::ofstream(not_a_dir) << "x";
  const std::string path = (not_a_dir / "TESSERA.LOG").string();
  const Case cases[] = {
      {TraceVariant::kChgemu, static_cast<int>(ERROR_PATH_NOT_FOUND),
       static_cast<int>(ERROR_PATH_NOT_FOUND), "Cannot open file " + path + " \n"},
      {TraceVariant::kPartcfg, 1205, 1205, "Cannot open file " + path + " \n"},
      {TraceVariant::kPortlink, 1, -1, "Cannot open file\n"},
  };
  SetDebugLevel(2);
  SetLogDirectory(not_a_dir.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(VariantName(c.variant));
    TraceWriter writer(c.variant);
    writer.Initialize();
    CaptureStdout();
    // The first call uses up the once flag although the open fails, so each later call counts as
    // not first.
    EXPECT_EQ(writer.Log("msg"), c.first);
    EXPECT_EQ(GetCapturedStdout(), "msg\n");
    for (int i = 0; i < 2; ++i) {
      CaptureStdout();
      EXPECT_EQ(writer.Log("msg"), c.later);
      EXPECT_EQ(GetCapturedStdout(), "msg\n" + c.later_text);
    }
    if (c.variant == TraceVariant::kChgemu) {
      // fopen fails with ENOTDIR here, which OpenFailure turns into this code and stores before it
      // prints.
      EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    }
  }
}

TEST_F(TraceLogTest, PathIsFixedByTheFirstMessage) {
  TurnOn();
  TraceWriter writer(TraceVariant::kChgemu);
  writer.Initialize();
  CaptureStdout();
  writer.Log("one");
  const fs::path other = root_.path() / "other";
  fs::create_directories(other);
  SetLogDirectory(other.string());
  writer.Initialize();  // a second initialisation keeps the path
  writer.Log("two");
  SetDebugLevel(1);
  writer.Initialize();  // and may switch tracing off
  EXPECT_EQ(writer.Log("three"), 0);
  // "three" does not appear, since LogV returns before the echo when tracing is off.
  EXPECT_EQ(GetCapturedStdout(), "one\ntwo\n");
  EXPECT_EQ(ReadFile(log_dir_ / "TESSERA.LOG"),
            std::string(kStamp) + "   one\r\n" + kStamp + "   two\r\n");
  EXPECT_FALSE(fs::exists(other / "TESSERA.LOG"));
}

TEST_F(TraceLogTest, PathThatDoesNotFitIsNotOpened) {
  SetDebugLevel(2);
  // 99 characters with "/TESSERA.LOG" fit; one more does not.
  const std::string base = root_.path().string() + "/";
  for (std::size_t length : {99u, 100u}) {
    SCOPED_TRACE(length);
    // 12 is the length of "/TESSERA.LOG". With a base of 30 characters and a length of 99, the
    // folder name gets 57, and 30 + 57 + 12 = 99. The base must be shorter than 87 characters, or
    // the unsigned subtraction leaves no name or wraps.
    const fs::path dir = base + std::string(length - base.size() - 12, 'd');
    fs::create_directories(dir);
    SetLogDirectory(dir.string());
    TraceWriter writer(TraceVariant::kPartcfg);
    writer.Initialize();
    CaptureStdout();
    EXPECT_EQ(writer.Log("long"), length <= 99 ? 0 : 1205);
    GetCapturedStdout();
    // The path is fixed at its full length even when OpenLog refuses it; this also confirms the
    // sum above.
    ASSERT_EQ(writer.path().size(), length);
    EXPECT_EQ(fs::exists(writer.path()), length <= 99);
    // Nothing was written under a shortened name either.
    EXPECT_EQ(FilesUnder(dir.parent_path(), platform::RegistryPath()).size(),
              length <= 99 ? 1u : 0u);
    fs::remove_all(dir);
  }
}

TEST_F(TraceLogTest, LongFormatIsCutAtAWholeConversionInTheFileOnly) {
  TurnOn();
  struct Case {
    std::size_t pad;     // characters before "%d"
    std::string logged;  // what follows the pad in the file
  };
  // The format keeps 238 characters: "%d" ending at 238 stays, one that would
  // end at 239 goes, and so does everything after the cut.
  const Case cases[] = {{236, "7"}, {237, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    fs::remove(log_dir_ / "TESSERA.LOG");
    const std::string pad(c.pad, 'p');
    const std::string format = pad + "%d and %s after the cut";
    TraceWriter writer(TraceVariant::kChgemu);
    writer.Initialize();
    CaptureStdout();
    EXPECT_EQ(writer.Log(format.c_str(), 7, "more"), 0);
    EXPECT_EQ(GetCapturedStdout(), pad + "7 and more after the cut\n");
    std::string expected_line = std::string(kStamp) + "   " + pad + c.logged;
    EXPECT_EQ(ReadFile(log_dir_ / "TESSERA.LOG"), expected_line + "\r\n");
  }
}

TEST_F(TraceLogTest, TraceLogUsesTheLibrarysWriter) {
  TurnOn();
  // The other tests build their own writers; this one uses the program's single writer, which
  // fixes its path once. Another test that logs through it would find the path and the banner
  // already used up, so keep it to one test.
  LibraryTraceWriter().Initialize();
  CaptureStdout();
  EXPECT_EQ(TraceLog("*** %s", "library"), 0);
  EXPECT_EQ(GetCapturedStdout(), "*** library\n");
  // This program links the PARTCFG writer, so the banner comes first.
  EXPECT_EQ(ReadFile(log_dir_ / "TESSERA.LOG"),
            Banner(TraceVariant::kPartcfg) + kStamp + "   *** library\r\n");
}

}  // namespace
}  // namespace tessera
