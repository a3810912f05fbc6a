// The names a machine's kernel export carries, so that the exports of two
// machine roots on one kernel never meet: every backstore, target and
// initiator name holds a tag made from the machine root's path.
//
//   backstore     core/user_1/TAG-virtual-PORT-TARGET
//   its config    "tessera/TAG/virtual-PORT-TARGET" (what tessera-tcmu reads)
//   local target  naa.5001405TAG0, its initiator naa.5001405TAG1
//   iSCSI target  iqn.2026-12.local.tessera:changers-TAG
//
// TAG is 8 hex digits of a hash of the machine root's absolute path: the
// same on every run of one machine, different for two roots (a clash would
// need the same hash of two paths, which the names' checks then show).
//
// Thread safety: pure functions but ThisMachine, which reads the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::tcmu {

struct ExportIdentity {
  std::string tag;  // 8 hex digits

  std::string Backstore(std::string_view changer) const;
  std::string DeviceConfig(std::string_view changer) const;  // after "tessera/"
  std::string LoopbackWwn() const;
  std::string LoopbackInitiator() const;
  std::string IscsiTarget() const;
};

// Of a root's absolute path as it stands (no lookup: tests and plans).
ExportIdentity IdentityOf(std::string_view machine_root);
// Of a root as a process names it: made absolute against `cwd` and with its
// links resolved, so that every name of one folder gives one identity.
ExportIdentity IdentityOfRoot(const std::filesystem::path& root,
                              const std::filesystem::path& cwd);
ExportIdentity ThisMachine();  // TESSERA_MACHINE's root

// The tag and the changer of a backstore's config ("TAG/virtual-1-0");
// nothing for one without a tag (made by an earlier version) or malformed.
struct TaggedChanger {
  std::string tag;
  std::string changer;
};
std::optional<TaggedChanger> SplitDeviceConfig(std::string_view config);

// The tag and changer of a backstore's folder name ("TAG-virtual-1-0").
std::optional<TaggedChanger> SplitBackstoreName(std::string_view name);

}  // namespace tessera::tcmu
