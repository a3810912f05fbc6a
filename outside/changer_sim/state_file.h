// The state file: where every cartridge is, kept across restarts of the
// simulator, at <machine root>/changer-sim/<serial>.state.
//
//   changer-sim state 1
//   address 0:0:0:0                  the ABSL the library last had
//   moves 17                         moves completed over its life
//   element 0x1000 A00001L4 data -   address, tag, kind, source (or -)
//   element 0x0100 A00002L4 data 0x1001
//   element 0x1013 CLN001L1 cleaning -
//   outside A00003L4 data            taken out of a mail slot by the operator
//   checksum 0123456789abcdef        FNV-1a (64-bit) of all lines before it
//
// SaveState writes the whole file to a temporary file beside it, flushes it
// to disk, renames it over the old one and flushes the folder, so a process
// killed at any moment leaves the old state or the new one, never a mix.
//
// Thread safety: none needed; one simulator owns one state file (see
// StateLock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "outside/changer_sim/description.h"
#include "outside/changer_sim/library_model.h"
#include "raw_scsi/absl.h"
#include "raw_scsi/unique_fd.h"

namespace tessera::changer_sim {

struct SavedState {
  std::optional<cdbxfer::Absl> address;
  std::uint32_t moves = 0;
  Positions positions;
  // Cartridges the operator took out of the mail slots (a station cycle)
  // and may put in again; they still count as the library's.
  std::vector<Cartridge> outside;
};

// <machine root>/changer-sim, created when missing.
std::filesystem::path StateDir();
std::filesystem::path StateFilePath(const std::string& serial);

// False with *error (naming the file) when the file could not be written;
// the old file is then unchanged.
bool SaveState(const std::filesystem::path& file, const SavedState& state, std::string* error);

enum class LoadResult { kLoaded, kMissing, kRefused };

// Reads the file and checks it against the description: a well-formed file
// with a matching checksum, whose cartridges sit in elements that can hold
// them and are exactly the description's cartridges. kRefused sets *error
// to "<file>: <problem>"; kMissing means there is no file yet.
LoadResult LoadState(const std::filesystem::path& file, const Description& description,
                     SavedState* state, std::string* error);

// An exclusive lock on <serial>.lock beside the state file, held for the
// simulator's life, so that two simulators never share a state file.
class StateLock {
 public:
  // False with *error when another process holds it or it cannot be made.
  bool Acquire(const std::string& serial, std::string* error);

 private:
  cdbxfer::UniqueFd fd_;
};

}  // namespace tessera::changer_sim
