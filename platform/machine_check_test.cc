/*
 * Runs the root check over a table of folder states, then checks the wording of several error
 * codes. Each row gets its own path in a scratch machine root, is put into the state it asks for,
 * and is compared by verdict, by message and, for a missing root, by what exists afterwards.
 */
#include "platform/machine_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/win32_error.h"
#include "testing/machine_root.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;

enum class Kind { kFolder, kMissing, kFile, kReadOnly };

struct RootCase {
  const char* name;
  Kind kind;
  bool from_environment;
  MachineUse use;
  bool usable;
  const char* message;  // part of the problem; empty when usable
};

TEST(MachineCheckTest, EveryKindOfRoot) {
  const RootCase cases[] = {
      {"folder", Kind::kFolder, true, MachineUse::kRead, true, ""},
      {"missing, read", Kind::kMissing, true, MachineUse::kRead, false,
       "(TESSERA_MACHINE) does not exist"},
      {"missing, default", Kind::kMissing, false, MachineUse::kWrite, false,
       "(the default, as TESSERA_MACHINE is unset) does not exist"},
      {"missing, made", Kind::kMissing, true, MachineUse::kCreate, true, ""},
      {"a file", Kind::kFile, true, MachineUse::kCreate, false, "is not a folder"},
      {"read-only", Kind::kReadOnly, true, MachineUse::kRead, false, "is not writable"},
  };
  tessera::testing::ScopedMachineRoot scratch;
  int n = 0;
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered names (root0, root1 and so on) keep a row from finding what an earlier row left
    // behind.
    const fs::path root = scratch.path() / ("root" + std::to_string(n++));
    if (c.kind == Kind::kFolder || c.kind == Kind::kReadOnly) fs::create_directory(root);
    // Mode 0500 lacks the owner's write bit, which the check demands even for kRead.
    if (c.kind == Kind::kReadOnly) chmod(root.c_str(), 0500);
    if (c.kind == Kind::kFile) std::ofstream(root) << "x";
    std::string problem;
    EXPECT_EQ(CheckMachineRootAt(root, c.from_environment, c.use, &problem), c.usable) << problem;
    // An empty message is found at position 0 of any string, so this line tests only the rows that
    // expect a failure.
    EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
    if (!c.usable) {
      EXPECT_NE(problem.find(root.string()), std::string::npos) << problem;
    }
    if (c.kind == Kind::kMissing) {
      // Only kCreate may leave a folder behind; kRead and kWrite must report the missing root and
      // make nothing.
      EXPECT_EQ(fs::exists(root), c.use == MachineUse::kCreate);
    }
  }
}

TEST(Win32ErrorTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(DescribeWin32Error(ERROR_REGISTRY_CORRUPT),
            "the registry store is damaged (error 1015)");
  EXPECT_EQ(DescribeWin32Error(ERROR_ACCESS_DENIED), "permission denied (error 5)");
  EXPECT_EQ(DescribeWin32Error(1167), "the device is not connected (error 1167)");
  EXPECT_EQ(DescribeWin32Error(4242), "error 4242");
}

}  // namespace
}  // namespace tessera::platform
