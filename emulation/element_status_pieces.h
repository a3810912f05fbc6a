// READ ELEMENT STATUS of chosen physical elements, asked of the physical
// library in pieces: each piece one command for a run of addresses (start
// address and number of elements), so that a virtual library's answer costs
// the library its own elements rather than the whole library, and no answer
// is larger than a transfer can carry.
//
// The physical library's elements are those of its element map (P's picker,
// slot, mail slot and drive ranges). A piece runs from a wanted address to a
// later one and asks for every element of the asked type between them: two
// wanted addresses share a piece when at most kMergeGap elements of that
// type lie between them and the piece's answer fits kMaxPieceBytes, since a
// command costs a library far more than an element it reports.
//
// An answer the library cut short (the header's byte count of report
// available beyond the allocation) is asked again from the address after the
// last descriptor that came whole, until the piece is complete.
//
// Pure functions but ReadPieces; the caller holds P's Lock from planning to
// the last piece, so that all pieces of one answer see one state of the
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config_store/device_info.h"
#include "emulation/element_status.h"
#include "emulation/physical_changer.h"

namespace tessera::emulation {

// A command costs a library tens of milliseconds and an element it reports
// tens of microseconds; the emulation's own cost has about the same ratio.
// Up to this many unwanted elements between two wanted ones are cheaper read
// than asked for in a command of their own.
inline constexpr std::uint32_t kMergeGap = 256;
// The largest allocation of one piece: well within what one command may move
// here (1 MiB less the frame) and through the sg driver of common host
// adapters (512 KiB).
inline constexpr std::size_t kMaxPieceBytes = 256 * 1024;

struct ElementStatusPiece {
  std::uint16_t start = 0;
  std::uint16_t count = 0;  // elements of the asked type from `start` on
  std::uint16_t last = 0;   // the last wanted address in it
};

// Elements of `type` (0: all) of P's element map with addresses from `first`
// to `last`, both included.
std::uint32_t MapElementsBetween(const TesseraDeviceInfo& p, std::uint8_t type,
                                 std::uint32_t first, std::uint32_t last);

// Whether P's element map has an element of `type` at `address`.
bool InPhysicalMap(const TesseraDeviceInfo& p, std::uint8_t type, std::uint16_t address);

// Bytes allowed per descriptor when sizing an allocation, from READ ELEMENT
// STATUS byte 1 (VOLTAG) and byte 6 (DVCID) as sent.
std::size_t DescriptorBytesEstimate(std::uint8_t cdb1, std::uint8_t cdb6);

// The pieces that read `addresses` (ascending, each once) of `type`.
std::vector<ElementStatusPiece> PlanPieces(const TesseraDeviceInfo& p, std::uint8_t type,
                                           std::span<const std::uint16_t> addresses,
                                           std::size_t bytes_per_element);

// Outcome of ReadPieces.
struct PieceReading {
  std::uint32_t result = 0;  // the library's result of the command that failed; 0
  bool stalled = false;      // a cut answer held no whole descriptor
  std::size_t commands = 0;
};

// Sends every piece (continuing cut answers) with `cdb1` and `cdb6`, and
// appends the pages of every answer to `pages` in the order they came.
PieceReading ReadPieces(PhysicalChanger& changer, const Absl& absl, const TesseraDeviceInfo& p,
                        std::uint8_t cdb1, std::uint8_t cdb6,
                        std::span<const ElementStatusPiece> pieces,
                        std::vector<ElementStatusPage>* pages);

}  // namespace tessera::emulation
