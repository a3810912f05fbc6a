/*
 * Turns a list of export steps into mkdir, write and symlink calls under the target's configfs
 * root, and takes an export down again by reading what stands there, not from a saved record. A
 * plan is applied in order up to the first step that fails; removal fails the pending commands,
 * then takes down the target groups, then the backstores they link to. Finding, listing and
 * removing share one rule of ownership: a folder under core/user_1 belongs to this machine when
 * its name splits into a tag equal to the identity's.
 */
#include "tools/tessera_export/configfs_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "port_client/device_map_reader.h"
#include "tcmu/changer_forwarder.h"
#include "tcmu/export_identity.h"

namespace tessera::tools {
namespace fs = std::filesystem;
namespace {

std::string Failed(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// configfs attributes take one write of the whole value.
int WriteAttribute(const fs::path& path, const std::string& value) {
  // Without O_CREAT a missing attribute comes back as ENOENT and not as a new stray file, also
  // when the root is an ordinary folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, value.data(), value.size());
  // A short write counts as EIO, since sending the rest would be a second write with a value of
  // its own. errno is read here, before close can change it.
  int error = n < 0 ? errno : (static_cast<std::size_t>(n) == value.size() ? 0 : EIO);
  ::close(fd);
  return error;
}

// Collects the paths before the caller acts on them, so that a loop can remove entries without
// disturbing an open directory scan. A folder that cannot be opened gives an empty list, so
// callers need not test for it first.
std::vector<fs::path> Children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link that leads to a folder is not taken for one
  // and never reaches rmdir.
  return fs::is_directory(fs::symlink_status(p, ec));
}

// rmdir that tells a missing folder from a real failure.
bool Rmdir(const fs::path& p, std::string* error) {
  // A folder already gone counts as removed, so a removal that stopped halfway can simply be run
  // again.
  if (::rmdir(p.c_str()) == 0 || errno == ENOENT) return true;
  *error = Failed("cannot remove", p, errno);
  return false;
}

// Takes back a target portal group: LUN links, ACLs, portals, the group.
bool RemoveGroup(const fs::path& tpg, bool loopback, std::string* error) {
  // RemoveExport calls this for both fabrics, though an export may have made only one.
  if (!IsDir(tpg)) return true;
  // The result is not looked at: whatever still holds the group shows up as a failing rmdir
  // further down.
  if (!loopback) WriteAttribute(tpg / "enable", "0");
  // ACLs go before the group's LUNs, because each mapped LUN holds a link to a LUN folder of the
  // group and configfs refuses to remove an item that others link to.
  for (const fs::path& acl : Children(tpg / "acls")) {
    for (const fs::path& lun : Children(acl)) {
      // An ACL folder also holds folders that the kernel makes itself, such as auth; only the
      // lun_N ones came from a mkdir and can be removed by rmdir.
      if (!IsDir(lun) || lun.filename().string().rfind("lun_", 0) != 0) continue;
      for (const fs::path& link : Children(lun)) {
        if (fs::is_symlink(link)) ::unlink(link.c_str());
      }
      if (!Rmdir(lun, error)) return false;
    }
    if (!Rmdir(acl, error)) return false;
  }
  for (const fs::path& portal : Children(tpg / "np")) {
    if (IsDir(portal) && !Rmdir(portal, error)) return false;
  }
  for (const fs::path& lun : Children(tpg / "lun")) {
    for (const fs::path& link : Children(lun)) {
      // The link is named after its changer, so it is found by its type. It has to go first, as
      // configfs keeps a folder while it links to another item.
      if (fs::is_symlink(link)) ::unlink(link.c_str());
    }
    if (!Rmdir(lun, error)) return false;
  }
  // The nexus after the LUNs: the kernel keeps it while a LUN is linked.
  if (loopback) WriteAttribute(tpg / "nexus", "NULL");  // no nexus is fine
  return Rmdir(tpg, error);
}

}  // namespace

bool ApplyExportPlan(const fs::path& root, const std::vector<ExportStep>& steps,
                     std::string* error) {
  for (const ExportStep& step : steps) {
    const fs::path path = root / step.path;
    switch (step.kind) {
      case ExportStep::kMkdir:
        // EEXIST is fine: core/user_1 and the fabric folders may be there already from another
        // machine's export.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
          *error = Failed("cannot make", path, errno);
          return false;
        }
        break;
      case ExportStep::kWrite:
        // The error text quotes an ordinary value but not that of a step marked secret, so a
        // password does not end up on the terminal or in a log.
        if (int e = WriteAttribute(path, step.value); e != 0) {
          *error = Failed(step.secret ? std::string("cannot write the secret to")
                                      : "cannot write \"" + step.value + "\" to",
                          path, e);
          return false;
        }
        break;
      case ExportStep::kSymlink:
        // The step's value is relative to the configfs root, not to the folder that holds the
        // link, so both ends are put under root.
        if (::symlink((root / step.value).c_str(), path.c_str()) != 0 && errno != EEXIST) {
          *error = Failed("cannot link", path, errno);
          return false;
        }
        break;
    }
  }
  return true;
}

namespace {

// This machine's backstores: the folders whose name carries its tag.
std::vector<fs::path> OwnBackstores(const fs::path& root, const tcmu::ExportIdentity& self) {
  std::vector<fs::path> own;
  for (const fs::path& store : Children(root / "core" / "user_1")) {
    const auto tagged = tcmu::SplitBackstoreName(store.filename().string());
    if (IsDir(store) && tagged && tagged->tag == self.tag) own.push_back(store);
  }
  return own;
}

}  // namespace

// One backstore is enough, so a create that stopped after making its first one counts as an
// existing export too.
bool ExportExists(const fs::path& root, const tcmu::ExportIdentity& self) {
  return !OwnBackstores(root, self).empty();
}

bool RemoveExport(const fs::path& root, const tcmu::ExportIdentity& self, std::string* error) {
  const fs::path iscsi = root / "iscsi" / self.IscsiTarget();
  const fs::path loopback = root / "loopback" / self.LoopbackWwn();
  // The list is taken once, before anything is removed, and serves both the ring resets and the
  // final rmdirs.
  const std::vector<fs::path> own = OwnBackstores(root, self);
  // A LUN goes only once its commands are answered: without a handler that
  // is never, so every backstore's pending commands are failed first.
  for (const fs::path& store : own) {
    if (fs::exists(store / "action" / "reset_ring")) {
      WriteAttribute(store / "action" / "reset_ring", "1");
    }
  }
  // The group lies inside the target's folder and must be gone before that folder's own rmdir. The
  // first failure ends the removal, and the backstores then stay.
  if (!RemoveGroup(iscsi / "tpgt_1", false, error) || !Rmdir(iscsi, error)) return false;
  if (!RemoveGroup(loopback / "tpgt_1", true, error) || !Rmdir(loopback, error)) return false;
  for (const fs::path& store : own) {
    if (!Rmdir(store, error)) return false;
  }
  // The backstores' host adapter is shared with other machines' exports.
  const fs::path hba = root / "core" / "user_1";
  if (Children(hba).empty()) return Rmdir(hba, error);
  return true;
}

void ListExport(const fs::path& root, const tcmu::ExportIdentity& self, std::ostream& out) {
  bool any = false;
  std::size_t others = 0;
  for (const fs::path& store : Children(root / "core" / "user_1")) {
    const std::string name = store.filename().string();
    const auto tagged = tcmu::SplitBackstoreName(name);
    if (!IsDir(store)) continue;
    if (!tagged || tagged->tag != self.tag) {
      // Counted are names with another machine's tag and bare changer names without a tag. A
      // backstore of neither shape is passed over without a word.
      others += (tagged || tcmu::ParseVirtualName(name)) ? 1 : 0;
      continue;
    }
    std::ifstream enable(store / "enable");
    std::string state;
    // getline drops the line end, so that "1\n" compares equal to "1". A file that cannot be read
    // leaves the state empty, which prints as off.
    std::getline(enable, state);
    std::string presented;
    for (const auto& [fabric, tpg] :
         {std::pair<std::string, fs::path>{"local",
                                           root / "loopback" / self.LoopbackWwn() / "tpgt_1"},
          {"iscsi", root / "iscsi" / self.IscsiTarget() / "tpgt_1"}}) {
      for (const fs::path& lun : Children(tpg / "lun")) {
        // The link in a LUN folder bears the changer's name, so looking for that name tells which
        // LUN presents it. With both fabrics the text grows to " local lun_0 iscsi lun_0".
        if (fs::is_symlink(lun / tagged->changer)) {
          presented += " " + fabric + " " + lun.filename().string();
        }
      }
    }
    out << tagged->changer << "  backstore core/user_1/" << name
        << (state == "1" ? ", enabled" : ", off")
        << (presented.empty() ? ", not presented" : ", presented as" + presented) << "\n";
    any = true;
  }
  if (!any) out << "no virtual changer is exported\n";
  if (any) {
    out << "local target " << self.LoopbackWwn() << ", iSCSI target " << self.IscsiTarget()
        << "\n";
  }
  if (others != 0) {
    out << others << " backstore" << (others == 1 ? " is" : "s are")
        << " another machine root's or an earlier version's: left alone\n";
  }
}

// Keeps the order of the device map, which becomes the LUN order when create is given no
// --changer.
std::vector<std::string> ServedVirtualChangers() {
  std::vector<std::string> names;
  for (const portlink::DeviceMapUnit& unit : portlink::ReadDeviceMap()) {
    if (!unit.on_virtual_adapter) continue;
    tcmu::VirtualAddress a;
    a.port = unit.port;
    a.bus = static_cast<std::uint8_t>(unit.bus);
    a.target = static_cast<std::uint8_t>(unit.target);
    a.lun = static_cast<std::uint8_t>(unit.lun);
    names.push_back(tcmu::VirtualName(a));
  }
  return names;
}

}  // namespace tessera::tools
