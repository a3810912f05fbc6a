/*
 * Checks the registry key copy by comparing text exports of source and destination and by listing
 * the temporary folder afterwards. The cases cover replacing and creating a destination, a hive
 * file name already taken, and failures at the source's open and at the restore. Each test gets a
 * new fixture, whose setup builds the source tree before the test adds its own destination.
 */
#include "config_store/registry_key_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_store/test_support.h"
#include "config_store/trace_log.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace tessera {
namespace {

using testing::ExportKey;

// Builds SOFTWARE\Source with values at the top and another two levels down, so that a copy
// missing values or deeper subkeys would show in the comparison.
class KeyCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::RegKey source;
    ASSERT_EQ(reg::CreateKey(Root(), "SOFTWARE\\Source\\Sub\\Deeper", &source), 0u);
    ASSERT_EQ(reg::SetDword(source, "Depth", 2), 0u);
    // The handle still names Deeper after the creation above; reopening moves it up to Source for
    // the next values.
    ASSERT_EQ(reg::OpenKey(Root(), "SOFTWARE\\Source", &source), 0u);
    ASSERT_EQ(reg::SetString(source, "Info", "board-0,bus-0"), 0u);
    // The zero in the middle would expose a copy that treats binary data as a terminated string.
    const std::uint8_t bytes[3] = {1, 0, 2};
    ASSERT_EQ(reg::SetValue(source, "SerialNumber", reg::REG_BINARY, bytes), 0u);
  }

  static reg::RegKey Root() { return reg::RegKey::LocalMachine(); }

  // Hive files left in the machine's temporary folder.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(platform::TempDir())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The image of a key without its own path, to compare two keys' contents.
  static std::string Contents(const std::string& path) {
    std::string text = ExportKey(path);
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Cuts the path from header lines that start with it: "[SOFTWARE\Source\Sub]" becomes
      // "[\Sub]", so equal trees at different paths give equal text.
      if (line.rfind("[" + path, 0) == 0) line = "[" + line.substr(path.size() + 1);
      out += line + "\n";
    }
    return out;
  }

  testing::StoreMachine machine_;
};

TEST_F(KeyCopyTest, DestinationBecomesAnExactCopy) {
  reg::RegKey dest;
  // A subkey and a value that the source lacks, to prove that the copy replaces the destination
  // rather than merging into it.
  ASSERT_EQ(reg::CreateKey(Root(), "SOFTWARE\\Dest\\Stale", &dest), 0u);
  ASSERT_EQ(reg::OpenKey(Root(), "SOFTWARE\\Dest", &dest), 0u);
  ASSERT_EQ(reg::SetDword(dest, "Old", 1), 0u);
  reg::RegKey software;
  ASSERT_EQ(reg::OpenKey(Root(), "SOFTWARE", &software), 0u);
  ASSERT_EQ(CopyRegistryKey(Root(), "SOFTWARE\\Source", software, "Dest"), 0u);
  EXPECT_EQ(Contents("SOFTWARE\\Dest"), Contents("SOFTWARE\\Source"));
  EXPECT_TRUE(TempFiles().empty());
  // Here the source is relative to an opened key too, and the destination is a two-level path this
  // test has not created.
  ASSERT_EQ(CopyRegistryKey(software, "Source", software, "New\\Path"), 0u);
  EXPECT_EQ(Contents("SOFTWARE\\New\\Path"), Contents("SOFTWARE\\Source"));
}

TEST_F(KeyCopyTest, TakesTheFirstFreeHiveFileAndRemovesIt) {
  // Trace to a log to see which file the copy used.
  reg::RegKey key;
  ASSERT_EQ(reg::CreateKey(Root(), std::string(kTapeEngineKeyPath) + "\\DEBUG", &key), 0u);
  ASSERT_EQ(reg::SetDword(key, "LEVEL", 2), 0u);
  ASSERT_EQ(reg::CreateKey(Root(), "SOFTWARE\\Quarrix\\Stellan\\Base\\Path", &key), 0u);
  ASSERT_EQ(reg::SetString(key, "LOG", machine_.path().string()), 0u);
  LibraryTraceWriter().Initialize();
  ASSERT_TRUE(LibraryTraceWriter().enabled());

  // The temporary stream closes at the end of this statement, so the text is written out before
  // the copy looks for a free name.
  std::ofstream(platform::TempDir() / "TESSERA00000") << "someone else's";
  ASSERT_EQ(CopyRegistryKey(Root(), "SOFTWARE\\Source", Root(), "SOFTWARE\\Dest"), 0u);
  EXPECT_EQ(Contents("SOFTWARE\\Dest"), Contents("SOFTWARE\\Source"));
  // Only the foreign file remains: TESSERA00001, which the copy used, is gone.
  EXPECT_EQ(TempFiles(), std::vector<std::string>{"TESSERA00000"});
  std::ifstream kept(platform::TempDir() / "TESSERA00000");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");

  std::ifstream log(machine_.path() / "TESSERA.LOG");
  std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(
      text.find("*** Creating temporary file " + (platform::TempDir() / "TESSERA00001").string()),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("*** Information for SOFTWARE\\Source copied"), std::string::npos);
}

TEST_F(KeyCopyTest, FailuresLeaveTheDestinationAndNoFile) {
  EXPECT_EQ(CopyRegistryKey(Root(), "SOFTWARE\\Missing", Root(), "SOFTWARE\\Dest"),
            ERROR_FILE_NOT_FOUND);
  // The copy opens the source before it creates the destination, so a missing source leaves no
  // Dest key behind.
  EXPECT_EQ(ExportKey("SOFTWARE\\Dest"), "(none)");

  reg::RegKey dest;
  ASSERT_EQ(reg::CreateKey(Root(), "SOFTWARE\\Dest", &dest), 0u);
  ASSERT_EQ(reg::SetDword(dest, "Old", 1), 0u);
  const std::string before = ExportKey("SOFTWARE\\Dest");
  // The restore is the copy's last write.
  reg::InjectWriteFailureForTesting(1, ERROR_CANTWRITE);
  EXPECT_EQ(CopyRegistryKey(Root(), "SOFTWARE\\Source", Root(), "SOFTWARE\\Dest"), ERROR_CANTWRITE);
  reg::InjectWriteFailureForTesting(0, 0);
  EXPECT_EQ(ExportKey("SOFTWARE\\Dest"), before);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace tessera
