/*
 * Checks export plans as plain data, so neither a kernel nor root rights are needed. Each test
 * fills in options, builds the plan and searches it for steps by kind, path and value, or compares
 * their positions where the kernel depends on the order. Expected paths are composed from the same
 * identity that the options carry, so that no test depends on what a tag looks like. Options that
 * cannot be carried out must give an empty plan and a text that says why.
 */
#include "tools/tessera_export/export_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tessera::tools {
namespace {

const tcmu::ExportIdentity kId = tcmu::IdentityOf("/var/lib/tessera");

// An empty value matches whatever the step holds, so this cannot check that a step's value is
// itself empty.
bool Has(const std::vector<ExportStep>& steps, ExportStep::Kind kind, const std::string& path,
         const std::string& value = "") {
  return std::any_of(steps.begin(), steps.end(), [&](const ExportStep& s) {
    return s.kind == kind && s.path == path && (value.empty() || s.value == value);
  });
}

// Finds the first step with this path, whatever its kind. A missing path gives steps.size(): in
// EXPECT_LT a missing left side therefore fails, while a missing right side passes and needs a
// check of its own.
std::size_t Index(const std::vector<ExportStep>& steps, const std::string& path) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].path == path) return i;
  }
  return steps.size();
}

TEST(ExportPlanTest, EachChangerIsABackstoreAndALunOfTheLocalTarget) {
  ExportOptions options;
  options.identity = kId;
  options.changers = {"virtual-1-0", "virtual-1-1"};
  std::string error;
  auto steps = BuildExportPlan(options, &error);
  // An empty plan means refused options; stopping here shows the reason instead of a row of failed
  // searches.
  ASSERT_FALSE(steps.empty()) << error;
  const std::string tpg = "loopback/" + kId.LoopbackWwn() + "/tpgt_1";
  for (int i = 0; i < 2; ++i) {
    const std::string name = options.changers[i];
    SCOPED_TRACE(name);
    // The control file is written several times for each backstore, so the value is what tells
    // this write from the others.
    EXPECT_TRUE(Has(steps, ExportStep::kWrite, "core/user_1/" + kId.Backstore(name) + "/control",
                    "dev_config=tessera/" + kId.DeviceConfig(name)));
    // Without a size the target core answers its own check conditions in descriptor format.
    EXPECT_TRUE(
        Has(steps, ExportStep::kWrite, "core/user_1/" + kId.Backstore(name) + "/control", "dev_size=1048576"));
    EXPECT_TRUE(Has(steps, ExportStep::kSymlink, tpg + "/lun/lun_" + std::to_string(i) + "/" + name,
                    "core/user_1/" + kId.Backstore(name)));
    // The backstore is configured before it is enabled, and enabled before it is linked.
    EXPECT_LT(Index(steps, "core/user_1/" + kId.Backstore(name) + "/control"),
              Index(steps, "core/user_1/" + kId.Backstore(name) + "/enable"));
    // This also catches a missing enable step, which the comparison above would let through: its
    // index would be steps.size(), and that is not below the index of the link.
    EXPECT_LT(Index(steps, "core/user_1/" + kId.Backstore(name) + "/enable"),
              Index(steps, tpg + "/lun/lun_" + std::to_string(i) + "/" + name));
  }
  EXPECT_TRUE(Has(steps, ExportStep::kWrite, tpg + "/nexus", kId.LoopbackInitiator()));
  // The kernel scans a LUN as soon as it is linked: the nexus must be there.
  EXPECT_LT(Index(steps, tpg + "/nexus"), Index(steps, tpg + "/lun/lun_0"));
  // With no initiator in the options the plan must not touch the iSCSI fabric.
  EXPECT_FALSE(Has(steps, ExportStep::kMkdir, "iscsi/" + kId.IscsiTarget()));
}

// Two machine roots export on one kernel: apart from the fabrics' own
// folders, nothing one makes has a name the other's uses.
TEST(ExportPlanTest, TwoMachinesShareNoName) {
  std::vector<std::vector<ExportStep>> plans;
  for (const char* root : {"/var/lib/tessera", "/srv/second-machine"}) {
    ExportOptions options;
    options.identity = tcmu::IdentityOf(root);
    options.changers = {"virtual-1-0", "virtual-1-1"};
    // No CHAP is needed, as the default portal is a loopback address. The grant brings the iSCSI
    // target's folders into the comparison too.
    options.iscsi = {{"iqn.2026-12.local:backup-a", {}, "", ""}};
    std::string error;
    plans.push_back(BuildExportPlan(options, &error));
    ASSERT_FALSE(plans.back().empty()) << error;
  }
  for (const ExportStep& step : plans[0]) {
    // Writes and links land inside folders that a kMkdir step makes, so comparing those folders
    // covers them as well.
    if (step.kind != ExportStep::kMkdir) continue;
    // These parents are common to all exports on the kernel; ApplyExportPlan accepts that they
    // exist already.
    if (step.path == "core/user_1" || step.path == "loopback" || step.path == "iscsi") continue;
    EXPECT_FALSE(Has(plans[1], ExportStep::kMkdir, step.path)) << step.path;
  }
  EXPECT_NE(tcmu::IdentityOf("/var/lib/tessera").tag, tcmu::IdentityOf("/srv/second-machine").tag);
  EXPECT_EQ(tcmu::IdentityOf("/var/lib/tessera").tag, kId.tag) << "the same root, the same names";
}

TEST(ExportPlanTest, IscsiInitiatorsSeeOnlyTheChangersGivenToThem) {
  ExportOptions options;
  options.identity = kId;
  options.changers = {"virtual-1-0", "virtual-1-1"};
  options.loopback = false;
  // The first initiator is given only the changer at index 1, the second an empty list, which
  // stands for all of them.
  options.iscsi = {{"iqn.2026-12.local:backup-a", {"virtual-1-1"}, "", ""},
                   {"iqn.2026-12.local:backup-b", {}, "", ""}};
  std::string error;
  auto steps = BuildExportPlan(options, &error);
  ASSERT_FALSE(steps.empty()) << error;
  const std::string tpg = "iscsi/" + kId.IscsiTarget() + "/tpgt_1";
  const std::string a = tpg + "/acls/iqn.2026-12.local:backup-a";
  const std::string b = tpg + "/acls/iqn.2026-12.local:backup-b";
  // A sees the second changer as its own LUN 0, and nothing else.
  EXPECT_TRUE(Has(steps, ExportStep::kSymlink, a + "/lun_0/lun", tpg + "/lun/lun_1"));
  EXPECT_FALSE(Has(steps, ExportStep::kMkdir, a + "/lun_1"));
  // With every changer granted, the initiator's own numbers and the target's run alike: 0 to 0 and
  // 1 to 1.
  EXPECT_TRUE(Has(steps, ExportStep::kSymlink, b + "/lun_0/lun", tpg + "/lun/lun_0"));
  EXPECT_TRUE(Has(steps, ExportStep::kSymlink, b + "/lun_1/lun", tpg + "/lun/lun_1"));
  EXPECT_TRUE(Has(steps, ExportStep::kWrite, tpg + "/attrib/generate_node_acls", "0"));
  // Enabling comes last, so that the group takes no login before its ACLs and its authentication
  // setting are in place.
  EXPECT_EQ(tpg + "/enable", steps.back().path);
  EXPECT_FALSE(Has(steps, ExportStep::kMkdir, "loopback/" + kId.LoopbackWwn()));
}

TEST(ExportPlanTest, OnANetworkPortalEachInitiatorLogsInWithItsChapSecret) {
  ExportOptions options;
  options.identity = kId;
  options.changers = {"virtual-1-0"};
  // This is not a loopback address, so the plan is accepted only because the initiator has a CHAP
  // user.
  options.portal = "192.0.2.7:3260";
  options.iscsi = {{"iqn.2026-12.local:backup-a", {}, "user-a", "secret-of-a-456"}};
  std::string error;
  auto steps = BuildExportPlan(options, &error);
  ASSERT_FALSE(steps.empty()) << error;
  const std::string tpg = "iscsi/" + kId.IscsiTarget() + "/tpgt_1";
  const std::string a = tpg + "/acls/iqn.2026-12.local:backup-a";
  EXPECT_TRUE(Has(steps, ExportStep::kWrite, a + "/auth/userid", "user-a"));
  EXPECT_TRUE(Has(steps, ExportStep::kWrite, a + "/auth/password", "secret-of-a-456"));
  // The flag is what keeps the password out of the dry run's output and out of error texts.
  EXPECT_TRUE(steps[Index(steps, a + "/auth/password")].secret);
  // The switch belongs to the whole group, and the plan sets it from the first initiator; that is
  // enough because either all of them have CHAP or none has.
  EXPECT_TRUE(Has(steps, ExportStep::kWrite, tpg + "/attrib/authentication", "1"));
  EXPECT_TRUE(Has(steps, ExportStep::kMkdir, tpg + "/np/192.0.2.7:3260"));
}

TEST(ExportPlanTest, MistakesAreRefusedBeforeAnyStep) {
  struct Case {
    const char* name;
    ExportOptions options;
    // A part of the expected message, not all of it.
    const char* says;
  };
  ExportOptions bad_name;
  // The good name comes first, so the case also shows that the check goes on past the first
  // changer. The identity stays unset in these cases, since the options are refused before any
  // name is built from it.
  bad_name.changers = {"virtual-1-0", "drive-3"};
  ExportOptions foreign;
  foreign.changers = {"virtual-1-0"};
  foreign.iscsi = {{"iqn.2026-12.local:x", {"virtual-2-0"}, "", ""}};
  ExportOptions not_iqn;
  not_iqn.changers = {"virtual-1-0"};
  not_iqn.iscsi = {{"backup-a", {}, "", ""}};
  ExportOptions open_network;
  open_network.changers = {"virtual-1-0"};
  open_network.portal = "0.0.0.0:3260";
  open_network.iscsi = {{"iqn.2026-12.local:x", {}, "", ""}};
  // One of two initiators has CHAP, so the count is 1 against 2. That check comes before the one
  // on the portal, so the message is about the initiators although the portal is open to the
  // network as well.
  ExportOptions half_chap = open_network;
  half_chap.iscsi.push_back({"iqn.2026-12.local:y", {}, "user-y", "secret-of-y-123"});
  const Case cases[] = {
      {"not a virtual changer", bad_name, "'drive-3' is not a virtual changer's name"},
      {"a network portal without CHAP", open_network, "is reachable from the network"},
      {"CHAP for some initiators only", half_chap, "every iSCSI initiator has a CHAP secret"},
      {"a changer not exported", foreign, "virtual-2-0, which is not among the served"},
      {"not an initiator name", not_iqn, "'backup-a' is not an iSCSI initiator name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh text for each case, so that a message left by the case before cannot satisfy the
    // search.
    std::string error;
    EXPECT_TRUE(BuildExportPlan(c.options, &error).empty());
    EXPECT_NE(std::string::npos, error.find(c.says)) << error;
  }
}

}  // namespace
}  // namespace tessera::tools
