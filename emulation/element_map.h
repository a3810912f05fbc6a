// Element maps: where the elements of a physical library and of each of its
// virtual libraries lie, learnt from the element address assignment mode page
// (0x1D) and kept in the element map fields of their table entries.
//
// A virtual library shares the physical picker and mail slots at their
// addresses, has a contiguous run of the physical slots, and an address range
// of its own for its drives; the drive ranges of the virtual libraries of one
// physical library lie end to end from the physical first drive address.
//
// Thread safety: the functions here read and write the maps of the physical
// library and its virtual libraries; the caller holds the physical library's
// Lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "emulation/command_handler.h"
#include "emulation/emulator_state.h"
#include "platform/thread_annotations.h"

namespace tessera::emulation {

inline constexpr std::uint8_t kElementAddressPage = 0x1D;
// Page code, page length and the eight 16-bit fields.
inline constexpr std::size_t kElementAddressPageBytes = 18;

// Offset of the element address assignment page in MODE SENSE(6) parameter
// data: the page with code 0x1D among the pages after the header and block
// descriptors, complete within the data and the mode data length. Nothing
// when there is none.
std::optional<std::size_t> FindElementAddressPage(std::span<const std::uint8_t> answer);

// Offset of the mode page `code` in MODE SENSE(6) (`ten` false) or MODE
// SENSE(10) parameter data: complete within the data and the mode data
// length, and at least `min_bytes` long (page code and length included).
std::optional<std::size_t> FindModePage(std::span<const std::uint8_t> answer, std::uint8_t code,
                                        std::size_t min_bytes, bool ten);

// `page_offset` is where FindElementAddressPage found the page in `answer`.
//
// Reads the physical library's map from the page at `page_offset` of
// `answer` into the parent's entry and gives every virtual library of the
// parent its first drive address. 0, or 1 when the table holds no entries.
std::uint32_t ParseParentElementMap(EmulatorState& state, const ParentLibrary& parent,
                                    std::span<const std::uint8_t> answer, std::size_t page_offset)
    REQUIRES(parent.run_time->Lock);

// Fills the element map of virtual library `vl` from its physical library's
// map `p` (and MinDrives, MaxDrives); its MapDea was given by
// ParseParentElementMap.
void FillVirtualElementMap(TesseraDeviceInfo& vl, const TesseraDeviceInfo& p);

// Fills the map of the parent's virtual library at PathId, TargetId and Lun
// and writes it into the page at `page_offset` of `answer` (page code and
// length kept). When no virtual library matches, zeroes the first 18 bytes
// of `answer`. Writes only inside `answer`. Returns 0.
std::uint32_t BuildVirtualElementPage(EmulatorState& state, const ParentLibrary& parent,
                                      std::uint8_t path_id, std::uint8_t target_id,
                                      std::uint8_t lun, std::span<std::uint8_t> answer,
                                      std::size_t page_offset) REQUIRES(parent.run_time->Lock);

}  // namespace tessera::emulation
