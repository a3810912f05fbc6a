// What `tessera-export` does to the kernel's SCSI target configuration
// (configfs under /sys/kernel/config/target), as a list of steps, so that
// the steps can be read, printed (--dry-run) and checked before any is taken.
//
// For the served virtual changers, in order, LUN i each (the names carry
// the machine's tag, tcmu/export_identity.h):
//   core/user_1/TAG-NAME        a TCMU backstore whose configuration
//                               "tessera/TAG/NAME" tessera-tcmu serves
//   loopback/WWN/tpgt_1         a local target: LUN i of one SCSI host of
//                               this machine, with its nexus
//   iscsi/IQN/tpgt_1            with --iscsi: a network target on the given
//                               portal; each initiator's ACL maps only the
//                               changers given to it (no demo mode, so an
//                               initiator without an ACL sees nothing), and
//                               each logs in with its CHAP secret; only a
//                               portal on a loopback address may go without
// Removal (configfs_export.h) reads what is there and takes it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tcmu/export_identity.h"

namespace tessera::tools {

struct ExportStep {
  enum Kind { kMkdir, kWrite, kSymlink } kind;
  std::string path;     // relative to the target's configfs folder
  std::string value;    // kWrite: the text; kSymlink: the link's target (relative too)
  bool secret = false;  // the value is a password: never printed
};

struct IscsiGrant {
  std::string initiator;              // its IQN
  std::vector<std::string> changers;  // names it may see; empty: all of them
  std::string chap_user;              // empty: no CHAP (loopback portals only)
  std::string chap_secret;
};

struct ExportOptions {
  tcmu::ExportIdentity identity;      // whose export: its names
  std::vector<std::string> changers;  // "virtual-1-0", ... in LUN order
  bool loopback = true;
  std::vector<IscsiGrant> iscsi;  // empty: no network target
  std::string portal = "127.0.0.1:3260";
  // How long the kernel waits for the handler's answer before it fails a
  // command: no longer than the longest command takes on the kernel path
  // (a move's 300 s, tessera-tcmu's host deadline for it), with a margin.
  unsigned command_timeout_seconds = 330;
};

// The steps that present `options.changers`. An error text when the options
// cannot be carried out (a grant naming a changer that is not exported, a
// name that is not a virtual changer's, a network portal without CHAP for
// every initiator).
std::vector<ExportStep> BuildExportPlan(const ExportOptions& options, std::string* error);

// Whether an iSCSI portal "ADDRESS:PORT" listens on a loopback address only.
bool IsLoopbackPortal(std::string_view portal);

}  // namespace tessera::tools
