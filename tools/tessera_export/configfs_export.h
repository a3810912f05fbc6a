// The kernel SCSI target's configfs, as tessera-export changes it. The
// folder is /sys/kernel/config/target, or TESSERA_CONFIGFS_ROOT for tests.
//
// Errors come back as text naming the step that failed and the system's
// reason; a failed step stops the run where it is (configfs has no
// transactions), and `remove` takes back whatever a failed create left.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tcmu/export_identity.h"
#include "tools/tessera_export/export_plan.h"

namespace tessera::tools {

// Takes the steps in order. True when all were taken; else *error says
// which failed and why.
bool ApplyExportPlan(const std::filesystem::path& root, const std::vector<ExportStep>& steps,
                     std::string* error);

// Whether a backstore of this machine's virtual changers exists already.
bool ExportExists(const std::filesystem::path& root, const tcmu::ExportIdentity& self);

// Removes every backstore, local target and network target that
// tessera-export made for this machine (`self`), whatever state they are
// in, and nothing of another machine's: the backstores' pending commands are
// failed first (their rings reset), so that it ends without a handler too.
// True when nothing of them is left.
bool RemoveExport(const std::filesystem::path& root, const tcmu::ExportIdentity& self,
                  std::string* error);

// One line per exported virtual changer of this machine: its backstore,
// state and the targets that present it; then the targets' names, and how
// many backstores belong to others.
void ListExport(const std::filesystem::path& root, const tcmu::ExportIdentity& self,
                std::ostream& out);

// The virtual changers the tape engine serves, from the machine's SCSI
// device map, named as the bridge names them ("virtual-1-0").
std::vector<std::string> ServedVirtualChangers();

}  // namespace tessera::tools
