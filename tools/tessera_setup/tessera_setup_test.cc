// tessera-setup as the package's maintainer scripts run it: real processes
// on a machine root of their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera {
namespace {

class TesseraSetupTest : public ::testing::Test {
 protected:
  // Exit code and combined output of one run.
  std::pair<int, std::string> Setup(std::vector<std::string> args) {
    if (!args.empty() && args[0] == "--as-nobody") {
      args[0] = testing::BinPath("tessera-setup");
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
      args.insert(args.begin(), testing::BinPath("tessera-setup"));
    }
    std::string out = (machine_.path() / "out.txt").string();
    testing::Subprocess child(args, out);
    int code = child.WaitExitCode();
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    return {code, text.str()};
  }
  bool OptionRecorded() {
    reg::RegKey key;
    return reg::OpenKey(reg::RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Stellan\\Options\\Brisane",
                        &key) == 0;
  }
  std::string LibDir() {
    return (std::filesystem::path(testing::BinPath("tessera-setup")).parent_path() / ".." / "lib")
        .lexically_normal()
        .string();
  }

  testing::ScopedMachineRoot machine_;
};

TEST_F(TesseraSetupTest, InstallAndRemoveAroundTheHostProduct) {
  auto [refused, why] = Setup({"install"});
  EXPECT_EQ(1, refused);
  EXPECT_NE(std::string::npos,
            why.find("AllowInstall refused: the host product this option extends is not "
                     "registered on this machine"))
      << why;
  EXPECT_NE(std::string::npos, why.find("Stellan for Windows was not found.")) << why;
  EXPECT_FALSE(OptionRecorded());

  EXPECT_EQ(0, Setup({"register-host", "--home", LibDir()}).first);
  auto [installed, log] = Setup({"install"});
  EXPECT_EQ(0, installed) << log;
  EXPECT_TRUE(OptionRecorded());

  {
    reg::RegKey key;
    ASSERT_EQ(0u, reg::CreateKey(reg::RegKey::LocalMachine(),
                                 "SOFTWARE\\Quarrix\\Stellan\\Options\\Quenby", &key));
    ASSERT_EQ(0u, reg::SetDword(key, "ProductCode", 3));
  }
  auto [blocked, because] = Setup({"remove"});
  EXPECT_EQ(1, blocked);
  EXPECT_NE(std::string::npos, because.find("(Quenby Option)")) << because;
  EXPECT_TRUE(OptionRecorded());
  ASSERT_EQ(0u, reg::DeleteKey(reg::RegKey::LocalMachine(),
                               "SOFTWARE\\Quarrix\\Stellan\\Options\\Quenby"));

  auto [removed, output] = Setup({"remove", "--quiet"});
  EXPECT_EQ(0, removed) << output;
  EXPECT_FALSE(OptionRecorded());
  EXPECT_EQ(0, Setup({"unregister-host"}).first);
  reg::RegKey product;
  ASSERT_EQ(
      0u, reg::OpenKey(reg::RegKey::LocalMachine(), "SOFTWARE\\Quarrix\\Stellan\\Base", &product));
  std::string home;
  EXPECT_NE(0u, reg::QueryString(product, "HomeDir", &home));
}

TEST_F(TesseraSetupTest, QueriesAndMistakes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {{"product-info"}, 0, "Stellan Halvard"},
      {{"allow-installation", "backup-server-7"}, 1, "on remote machine backup-server-7."},
      {{"allow-installation"}, 2, "allow-installation takes one operand"},
      {{"instal"}, 2, "unknown command instal"},
      {{"install", "--colour"}, 2, "unknown option --colour"},
      {{"register-host"}, 2, "register-host needs --home DIR"},
      {{"register-host", "--home", "/nonexistent/home"}, 1,
       "the home directory /nonexistent/home does not exist"},
      {{"--help"}, 0, "usage: tessera-setup COMMAND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto [code, output] = Setup(c.args);
    EXPECT_EQ(c.code, code);
    EXPECT_NE(std::string::npos, output.find(c.says)) << output;
  }
}

// An action that changes the machine is refused before anything changes to
// whoever is neither root nor an administrator, even on a machine root of
// their own; a machine root that is missing is never made.
TEST_F(TesseraSetupTest, WhoRunsAnActionIsCheckedFirst) {
  EXPECT_EQ(0, Setup({"register-host", "--home", LibDir()}).first);
  ASSERT_EQ(0, Setup({"install", "--quiet"}).first);
  if (::geteuid() == 0) {
    // The root becomes nobody's, as a machine root a user made for itself.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
      ASSERT_EQ(0, ::lchown(entry.path().c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::chown(machine_.path().c_str(), 65534, 65534));
    for (const char* command : {"pre-uninstall", "post-install", "unregister-host"}) {
      SCOPED_TRACE(command);
      auto [code, output] = Setup({"--as-nobody", command});
      EXPECT_EQ(1, code);
      EXPECT_NE(std::string::npos, output.find("administrator rights are needed")) << output;
      EXPECT_EQ(std::string::npos, output.find(": done")) << output;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.path())) {
      ASSERT_EQ(0, ::lchown(entry.path().c_str(), 0, 0));
    }
    EXPECT_TRUE(OptionRecorded());
  }
  const std::string missing = (machine_.path() / "not-made").string();
  ::setenv("TESSERA_MACHINE", missing.c_str(), 1);
  auto [code, output] = Setup({"install"});
  ::setenv("TESSERA_MACHINE", machine_.path().c_str(), 1);
  EXPECT_EQ(1, code);
  EXPECT_NE(std::string::npos, output.find("does not exist")) << output;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace tessera
