/*
 * Derives a short tag from a machine root's path and builds the export names from it. A root is
 * first made absolute and resolved, then hashed, so the tag depends on the path text alone. The
 * split functions go the other way, taking a tagged name apart and refusing whatever the builders'
 * pattern does not fit.
 */
#include "tcmu/export_identity.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/machine.h"
#include "tcmu/changer_forwarder.h"

namespace tessera::tcmu {
namespace {

constexpr std::size_t kTagLength = 8;

// Lower case only, as the "%08x" in IdentityOf prints it.
bool IsTag(std::string_view text) {
  if (text.size() != kTagLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The separator is looked for at index 8 only, so dashes inside the changer's name do no harm:
// "0123abcd-virtual-1-0" gives "0123abcd" and "virtual-1-0". The changer part must parse as a
// virtual name too.
std::optional<TaggedChanger> Split(std::string_view text, char separator) {
  if (text.size() <= kTagLength + 1 || text[kTagLength] != separator) return std::nullopt;
  TaggedChanger out{std::string(text.substr(0, kTagLength)),
                    std::string(text.substr(kTagLength + 1))};
  if (!IsTag(out.tag) || !ParseVirtualName(out.changer)) return std::nullopt;
  return out;
}

}  // namespace

std::string ExportIdentity::Backstore(std::string_view changer) const {
  return tag + "-" + std::string(changer);
}
std::string ExportIdentity::DeviceConfig(std::string_view changer) const {
  return tag + "/" + std::string(changer);
}
// NAA 5 names: LIO's company id (001405) and 36 bits of our own.
std::string ExportIdentity::LoopbackWwn() const { return "naa.5001405" + tag + "0"; }
std::string ExportIdentity::LoopbackInitiator() const { return "naa.5001405" + tag + "1"; }
std::string ExportIdentity::IscsiTarget() const {
  return "iqn.2026-12.local.tessera:changers-" + tag;
}

ExportIdentity IdentityOf(std::string_view machine_root) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (char c : machine_root) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char tag[kTagLength + 1];
  // Folds the upper half of the hash into the lower, so all 64 bits count in the 8 digits. The
  // zero padding keeps the length fixed, which Split relies on.
  std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>((hash ^ (hash >> 32)) & 0xFFFFFFFFu));
  return ExportIdentity{tag};
}

ExportIdentity IdentityOfRoot(const std::filesystem::path& root,
                              const std::filesystem::path& cwd) {
  const std::filesystem::path absolute = root.is_absolute() ? root : cwd / root;
  std::error_code error;
  // Unlike canonical, this accepts a path whose last parts do not exist yet. If it fails, the path
  // is only tidied as text, with links left unresolved.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return IdentityOf(error ? absolute.lexically_normal().string() : resolved.string());
}

ExportIdentity ThisMachine() {
  std::error_code error;
  // The working directory matters only when the root's name is relative.
  return IdentityOfRoot(platform::MachineRootName(), std::filesystem::current_path(error));
}

std::optional<TaggedChanger> SplitDeviceConfig(std::string_view config) {
  return Split(config, '/');
}

std::optional<TaggedChanger> SplitBackstoreName(std::string_view name) { return Split(name, '-'); }

}  // namespace tessera::tcmu
