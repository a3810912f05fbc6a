#include "tools/tessera_export/export_plan.h"

#include <algorithm>

#include "tcmu/changer_forwarder.h"

namespace tessera::tools {
namespace {

std::string Backstore(const ExportOptions& options, const std::string& name) {
  return "core/user_1/" + options.identity.Backstore(name);
}

std::string LunDir(const std::string& tpg, std::size_t lun) {
  return tpg + "/lun/lun_" + std::to_string(lun);
}

// The ACL entries of one initiator: its own LUN numbers from 0, each mapped
// onto the target's LUN of that changer.
std::vector<std::pair<std::size_t, std::size_t>> AclLuns(const ExportOptions& options,
                                                         const IscsiGrant& grant) {
  std::vector<std::pair<std::size_t, std::size_t>> luns;
  for (std::size_t i = 0; i < options.changers.size(); ++i) {
    const bool granted =
        grant.changers.empty() || std::find(grant.changers.begin(), grant.changers.end(),
                                            options.changers[i]) != grant.changers.end();
    if (granted) luns.emplace_back(luns.size(), i);
  }
  return luns;
}

}  // namespace

bool IsLoopbackPortal(std::string_view portal) {
  return portal.rfind("127.", 0) == 0 || portal.rfind("[::1]:", 0) == 0;
}

std::vector<ExportStep> BuildExportPlan(const ExportOptions& options, std::string* error) {
  std::vector<ExportStep> steps;
  for (const std::string& name : options.changers) {
    if (!tcmu::ParseVirtualName(name)) {
      *error = "'" + name + "' is not a virtual changer's name (virtual-PORT-TARGET)";
      return {};
    }
  }
  for (const IscsiGrant& grant : options.iscsi) {
    if (grant.initiator.rfind("iqn.", 0) != 0 && grant.initiator.rfind("eui.", 0) != 0 &&
        grant.initiator.rfind("naa.", 0) != 0) {
      *error = "'" + grant.initiator + "' is not an iSCSI initiator name (iqn., eui. or naa.)";
      return {};
    }
    for (const std::string& changer : grant.changers) {
      if (std::find(options.changers.begin(), options.changers.end(), changer) ==
          options.changers.end()) {
        *error = "initiator " + grant.initiator + " is given " + changer +
                 ", which is not among the served virtual changers";
        return {};
      }
    }
  }
  if (!options.iscsi.empty()) {
    std::size_t with_chap = 0;
    for (const IscsiGrant& grant : options.iscsi) with_chap += grant.chap_user.empty() ? 0 : 1;
    // Authentication is the target group's, for all its initiators at once.
    if (with_chap != 0 && with_chap != options.iscsi.size()) {
      *error = "either every iSCSI initiator has a CHAP secret or none has";
      return {};
    }
    // An initiator name is only a claim: on a network, CHAP is what checks it.
    if (with_chap == 0 && !IsLoopbackPortal(options.portal)) {
      *error = "the iSCSI portal " + options.portal +
               " is reachable from the network: give each initiator a CHAP secret (--chap FILE)";
      return {};
    }
  }
  steps.push_back({ExportStep::kMkdir, "core/user_1", ""});
  for (const std::string& name : options.changers) {
    const std::string dir = Backstore(options, name);
    steps.push_back({ExportStep::kMkdir, dir, ""});
    steps.push_back({ExportStep::kWrite, dir + "/control", "dev_config=tessera/" + options.identity.DeviceConfig(name)});
    // No daemon answers the kernel's netlink events: it must not wait for one.
    steps.push_back({ExportStep::kWrite, dir + "/control", "nl_reply_supported=-1"});
    // A changer has no capacity, but the target core picks the sense format
    // of its own check conditions by it: with none it counts 2^64 blocks and
    // answers in descriptor format, which changer programs do not read.
    steps.push_back({ExportStep::kWrite, dir + "/control", "dev_size=1048576"});
    steps.push_back({ExportStep::kWrite, dir + "/attrib/cmd_time_out",
                     std::to_string(options.command_timeout_seconds)});
    // The handler hears of the commands the kernel aborts (a host gave up),
    // so that one still queued there is never sent to the library.
    steps.push_back({ExportStep::kWrite, dir + "/attrib/tmr_notification", "1"});
    steps.push_back({ExportStep::kWrite, dir + "/enable", "1"});
  }
  if (options.loopback) {
    const std::string wwn = "loopback/" + options.identity.LoopbackWwn();
    const std::string tpg = wwn + "/tpgt_1";
    steps.push_back({ExportStep::kMkdir, "loopback", ""});  // the fabric, made on first use
    steps.push_back({ExportStep::kMkdir, wwn, ""});
    steps.push_back({ExportStep::kMkdir, tpg, ""});
    // The nexus first: each LUN linked is scanned by the kernel at once.
    steps.push_back({ExportStep::kWrite, tpg + "/nexus", options.identity.LoopbackInitiator()});
    for (std::size_t i = 0; i < options.changers.size(); ++i) {
      steps.push_back({ExportStep::kMkdir, LunDir(tpg, i), ""});
      steps.push_back({ExportStep::kSymlink, LunDir(tpg, i) + "/" + options.changers[i],
                       Backstore(options, options.changers[i])});
    }
  }
  if (!options.iscsi.empty()) {
    const std::string target = "iscsi/" + options.identity.IscsiTarget();
    const std::string tpg = target + "/tpgt_1";
    steps.push_back({ExportStep::kMkdir, "iscsi", ""});
    steps.push_back({ExportStep::kMkdir, target, ""});
    steps.push_back({ExportStep::kMkdir, tpg, ""});
    for (std::size_t i = 0; i < options.changers.size(); ++i) {
      steps.push_back({ExportStep::kMkdir, LunDir(tpg, i), ""});
      steps.push_back({ExportStep::kSymlink, LunDir(tpg, i) + "/" + options.changers[i],
                       Backstore(options, options.changers[i])});
    }
    steps.push_back({ExportStep::kMkdir, tpg + "/np/" + options.portal, ""});
    for (const IscsiGrant& grant : options.iscsi) {
      const std::string acl = tpg + "/acls/" + grant.initiator;
      steps.push_back({ExportStep::kMkdir, acl, ""});
      if (!grant.chap_user.empty()) {
        steps.push_back({ExportStep::kWrite, acl + "/auth/userid", grant.chap_user});
        steps.push_back({ExportStep::kWrite, acl + "/auth/password", grant.chap_secret, true});
      }
      for (auto [own, target_lun] : AclLuns(options, grant)) {
        const std::string mapped = acl + "/lun_" + std::to_string(own);
        steps.push_back({ExportStep::kMkdir, mapped, ""});
        steps.push_back({ExportStep::kSymlink, mapped + "/lun", LunDir(tpg, target_lun)});
      }
    }
    steps.push_back({ExportStep::kWrite, tpg + "/attrib/authentication",
                     options.iscsi.front().chap_user.empty() ? "0" : "1"});
    steps.push_back({ExportStep::kWrite, tpg + "/attrib/generate_node_acls", "0"});
    steps.push_back({ExportStep::kWrite, tpg + "/attrib/demo_mode_write_protect", "0"});
    steps.push_back({ExportStep::kWrite, tpg + "/enable", "1"});
  }
  return steps;
}

}  // namespace tessera::tools
