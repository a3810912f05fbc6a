/*
 * Runs the path check and the file writers on real files with real modes in a scratch folder. The
 * first two tests set modes or a link and look at both the verdict and the reason given. The third
 * plants links in a group-writable folder and checks that neither opening nor replacing a file
 * there reaches the link's target.
 */
#include "platform/trusted_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/file_replace.h"
#include "testing/machine_root.h"

namespace tessera::platform {
namespace {

namespace fs = std::filesystem;

// The scratch folder is this user's and 0700, on a path that root owns.
class TrustedPathTest : public ::testing::Test {
 protected:
  fs::path Make(const fs::path& relative, mode_t mode) {
    const fs::path path = scratch_.path() / relative;
    fs::create_directories(path.parent_path());
    // The stream creates the file with a mode cut by the umask; the chmod after it sets the exact
    // one.
    std::ofstream(path) << "/usr/bin/true\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  testing::ScopedMachineRoot scratch_;
};

TEST_F(TrustedPathTest, WhoElseMayWriteDecides) {
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    bool trusted;
    const char* why;
  };
  const Case cases[] = {
      {"private", 0644, 0755, true, ""},
      {"group may write the file", 0664, 0755, false, "may be written by group"},
      {"everyone may write the file", 0646, 0755, false, "may be written by every user"},
      {"group may write its folder", 0644, 02770, false, "may be written by group"},
      {"a sticky folder everyone may write", 0644, 01777, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own (d0, d1, ...), so the mode set for one does not decide the
    // next.
    const fs::path file = Make(fs::path("d" + std::to_string(n++)) / "image.sys", c.file_mode);
    ::chmod(file.parent_path().c_str(), c.folder_mode);
    std::string why;
    EXPECT_EQ(c.trusted, IsTrustedPath(file, &why)) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST_F(TrustedPathTest, ALinkIsJudgedByWhatItLeadsTo) {
  const fs::path open_to_all = Make("open/image.sys", 0644);
  ::chmod(open_to_all.parent_path().c_str(), 0777);
  const fs::path link = scratch_.path() / "safe" / "image.sys";
  fs::create_directories(link.parent_path());
  fs::create_symlink(open_to_all, link);
  std::string why;
  EXPECT_FALSE(IsTrustedPath(link, &why));
  // The link itself passes; the refusal comes from the walk over its target's real path, so the
  // reason names that folder.
  EXPECT_NE(why.find(open_to_all.parent_path().string()), std::string::npos) << why;
}

// What is written in a folder others may write never goes through a link
// planted there, and gets the folder's modes.
TEST_F(TrustedPathTest, OwnFilesAreNeverReachedThroughALink) {
  const fs::path victim = Make("victim", 0600);
  const fs::path shared = scratch_.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 02770);
  fs::create_symlink(victim, shared / "trace.log");
  // ELOOP is what open(2) gives for a link it is told not to follow.
  EXPECT_EQ(-1, OpenOwnFile(shared / "trace.log", O_WRONLY | O_CREAT | O_APPEND));
  EXPECT_EQ(ELOOP, errno);

  // A link planted where the temporary of a replacement would be.
  fs::create_symlink(victim, shared / ("state.new-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(::gettid())));
  ASSERT_TRUE(ReplaceFileContents(shared / "state", "1 2\n"));
  std::stringstream text;
  text << std::ifstream(victim).rdbuf();
  EXPECT_EQ("/usr/bin/true\n", text.str());
  struct stat st {};
  // This needs lstat: stat would follow a link left at this name and report its target as a
  // regular file.
  ASSERT_EQ(0, ::lstat((shared / "state").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The folder's 02770 without setgid and execute bits: 0770 & 0666 = 0660.
  EXPECT_EQ(0660u, st.st_mode & 0777);

  const int fd = OpenOwnFile(shared / "new.log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(0, ::stat((shared / "new.log").c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
}

}  // namespace
}  // namespace tessera::platform
