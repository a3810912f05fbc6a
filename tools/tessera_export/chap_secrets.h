// The CHAP secrets of the iSCSI initiators, from a file the administrator
// keeps (given with --chap FILE; never on the command line, where any user
// could read it from the process list). One line per initiator:
//
//   INITIATOR USERID SECRET     # iqn.2026-12.example:backup1 backup1 s3cret-of-16...
//
// Blank lines and lines starting with '#' are skipped. A secret has 12 to
// 255 characters (the usual lower bound of initiators). Error texts never
// hold a secret.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tessera_export/export_plan.h"

namespace tessera::tools {

// Gives each grant its user and secret from `text`. False, with *error,
// for a malformed line, a short or long secret, an initiator in the file
// that is not granted, or a granted initiator missing from the file; the
// grants are then unchanged.
bool ApplyChapSecrets(std::string_view text, std::vector<IscsiGrant>* grants, std::string* error);

// Reads the file into *text. Refuses a file that anyone but its owner may
// read or write (mode bits 077), as ssh does with its keys.
bool ReadChapFile(const std::filesystem::path& file, std::string* text, std::string* error);

}  // namespace tessera::tools
