/*
 * Checks the machine root rules against real folders below a scratch root, and the wording of
 * error codes. The first test runs a table of roots in this process. The second forks a child for
 * each user, since changing identity cannot be undone there, and gets the outcome back as an exit
 * status plus text through a pipe.
 */
#include "platform/machine_check.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/win32_error.h"
#include "testing/machine_root.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;

// What is put at the root's path before the check runs.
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
    // Each case gets its own name, root0, root1 and so on, so no case sees what an earlier one
    // made.
    const fs::path root = scratch.path() / ("root" + std::to_string(n++));
    if (c.kind == Kind::kFolder || c.kind == Kind::kReadOnly) fs::create_directory(root);
    // Mode 0500 lacks the owner write bit, so the case is refused even when the tests run as root.
    if (c.kind == Kind::kReadOnly) chmod(root.c_str(), 0500);
    if (c.kind == Kind::kFile) std::ofstream(root) << "x";
    std::string problem;
    EXPECT_EQ(CheckMachineRootAt(root, c.from_environment, c.use, &problem), c.usable) << problem;
    // A usable case has an empty message, which find reports at position 0, so this check passes
    // for it.
    EXPECT_NE(problem.find(c.message), std::string::npos) << problem;
    if (!c.usable) {
      EXPECT_NE(problem.find(root.string()), std::string::npos) << problem;
    }
    if (c.kind == Kind::kMissing) {
      // Only kCreate may leave a folder behind; a refused read or write must not make one.
      EXPECT_EQ(fs::exists(root), c.use == MachineUse::kCreate);
    }
  }
}

// Who may use a shared root (its group may write) and who may not, each
// checked in a child that has become that user. Needs root to become them.
TEST(MachineCheckTest, ASharedRootServesItsGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on other users";
  tessera::testing::ScopedMachineRoot scratch;
  const fs::path shared = scratch.path() / "shared";
  // The scratch folder is then opened to 0755, because user 12345 must pass through it to reach
  // this one.
  fs::create_directory(shared);
  ::chmod(scratch.path().c_str(), 0755);
  ASSERT_EQ(0, ::chown(shared.c_str(), 0, 4242));
  // The group write bit marks the root as shared, and the setgid bit gives files made inside it
  // group 4242.
  ASSERT_EQ(0, ::chmod(shared.c_str(), 03771));
  struct Case {
    const char* name;
    gid_t group;
    bool usable;
    const char* message;
    mode_t made;  // the mode a file made there gets
  };
  // The second message expects group 4242 to have no name on the test machine, as GroupName would
  // put a name before the number.
  const Case cases[] = {
      {"a member", 4242, true, "", 0660},
      {"another user", 4343, false, "who is not a member of its group 4242", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe(pipe_fds));
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const gid_t groups[] = {c.group};
      // The groups change first, while the child is still root; after setuid it would lack the
      // right. Exit status 3 keeps a failed switch apart from the results 0 and 1.
      if (::setgroups(1, groups) != 0 || ::setgid(c.group) != 0 || ::setuid(12345) != 0) _exit(3);
      std::string problem;
      const bool usable = CheckMachineRootAt(shared, true, MachineUse::kWrite, &problem);
      if (usable) {
        std::ofstream(shared / "made") << "x";
        struct stat st {};
        ::stat((shared / "made").c_str(), &st);
        // The mode travels as decimal text: the stream asks for 0666, umask 007 leaves 0660, and
        // the child sends 432.
        problem = std::to_string(st.st_mode & 07777);
      }
      [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], problem.data(), problem.size());
      // _exit leaves without running the exit handlers and stream flushes inherited from the test
      // process.
      _exit(usable ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[512];
    // The parent has closed its write end, so read returns 0 once the child exits. Reading before
    // waitpid keeps the child from blocking on a full pipe.
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.usable ? 0 : 1, WEXITSTATUS(status)) << said;
    if (c.usable) {
      EXPECT_EQ(std::to_string(c.made), said);
    } else {
      EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
  }
}

TEST(Win32ErrorTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(DescribeWin32Error(ERROR_REGISTRY_CORRUPT),
            "the registry store is damaged (error 1015)");
  EXPECT_EQ(DescribeWin32Error(ERROR_ACCESS_DENIED), "permission denied (error 5)");
  EXPECT_EQ(DescribeWin32Error(1167), "the device is not connected (error 1167)");
  // A code without a known text is described by its number alone.
  EXPECT_EQ(DescribeWin32Error(4242), "error 4242");
}

}  // namespace
}  // namespace tessera::platform
