/*
 * Tests the parsing of CHAP text against two fixed grants, and the checks on a real file in a
 * temporary machine root. The refusals are recognised by a piece of their message, so that a case
 * cannot pass for the wrong reason. Secrets in the samples mostly contain "secret-of", which makes
 * a leak into an error text easy to search for.
 */
#include "tools/tessera_export/chap_secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/machine_root.h"

namespace tessera::tools {
namespace {

// Both grants start without user or secret, so a test can see whether anything was filled in.
std::vector<IscsiGrant> TwoGrants() {
  return {{"iqn.2026-12.local:a", {}, "", ""}, {"iqn.2026-12.local:b", {"virtual-1-0"}, "", ""}};
}

TEST(ChapSecretsTest, EachGrantGetsItsOwnLine) {
  auto grants = TwoGrants();
  std::string error;
  // The lines stand in the opposite order to the grants, so matching by position would fail. The
  // comment, the blank line and the trailing note must not disturb it.
  ASSERT_TRUE(
      ApplyChapSecrets("# initiators\n"
                       "iqn.2026-12.local:b  user-b  secret-of-b-123\n"
                       "\n"
                       "iqn.2026-12.local:a user-a secret-of-a-456  # the first\n",
                       &grants, &error))
      << error;
  EXPECT_EQ("user-a", grants[0].chap_user);
  EXPECT_EQ("secret-of-a-456", grants[0].chap_secret);
  EXPECT_EQ("user-b", grants[1].chap_user);
  EXPECT_EQ("secret-of-b-123", grants[1].chap_secret);
}

TEST(ChapSecretsTest, BadFilesAreRefusedWithoutShowingASecret) {
  struct Case {
    const char* name;
    const char* text;
    const char* says;
  };
  // Each text breaks one rule. "shortsecret" has 11 characters, one below the limit.
  const Case cases[] = {
      {"two fields", "iqn.2026-12.local:a user-a\niqn.2026-12.local:b u sssssssssssss\n",
       "line 1: expected"},
      {"a short secret", "iqn.2026-12.local:a u shortsecret\niqn.2026-12.local:b u sssssssssssss\n",
       "12 to 255"},
      {"a missing initiator", "iqn.2026-12.local:a user-a secret-of-a-456\n",
       "no secret for iqn.2026-12.local:b"},
      {"a stranger",
       "iqn.2026-12.local:a u secret-of-a-456\niqn.2026-12.local:b u secret-of-b-123\n"
       "iqn.2026-12.local:c u secret-of-c-789\n",
       "not given with --iscsi"},
      {"twice", "iqn.2026-12.local:a u secret-of-a-456\niqn.2026-12.local:a u secret-of-a-456\n",
       "named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grants = TwoGrants();
    std::string error;
    EXPECT_FALSE(ApplyChapSecrets(c.text, &grants, &error));
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    EXPECT_EQ(std::string::npos, error.find("secret-of")) << error;
    // In several cases the first line is valid for this grant; it must still be empty, because
    // nothing is copied before all checks pass.
    EXPECT_TRUE(grants[0].chap_secret.empty());
  }
}

TEST(ChapSecretsTest, AFileOthersMayReadIsRefused) {
  testing::ScopedMachineRoot machine;
  const auto file = machine.path() / "chap";
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before it is read.
  std::ofstream(file) << "iqn.2026-12.local:a u secret-of-a-456\n";
  std::string text, error;
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(ReadChapFile(file, &text, &error));
  EXPECT_NE(std::string::npos, error.find("chmod 600")) << error;
  ::chmod(file.c_str(), 0600);
  EXPECT_TRUE(ReadChapFile(file, &text, &error)) << error;
  EXPECT_EQ("iqn.2026-12.local:a u secret-of-a-456\n", text);

  // The link leads to the file that was just accepted, so only the link itself can cause the
  // refusal.
  const std::filesystem::path link = file.string() + ".link";
  std::filesystem::create_symlink(file, link);
  EXPECT_FALSE(ReadChapFile(link, &text, &error));
  EXPECT_NE(std::string::npos, error.find("symbolic link")) << error;
  // Giving a file to another user normally needs root, so this part runs only then. The mode is
  // still 0600, which leaves the owner as the reason.
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(file.c_str(), 12345, 12345));
    EXPECT_FALSE(ReadChapFile(file, &text, &error));
    EXPECT_NE(std::string::npos, error.find("its secrets must be yours")) << error;
  }
}

}  // namespace
}  // namespace tessera::tools
