// ROSTER, the changer list: what is known about common tape library models,
// looked up by a library's identification text.
//
// The list is a text file. The one shipped with the project is
// share/tessera/changers.txt beside the lib/ or bin/ folder of the module
// this code is linked into (build/share/tessera/changers.txt in a build); a
// machine may replace it with system32/changers.txt under its machine root.
// The file is read once per path and process and then kept; its format is
// described at the top of outside/roster/changers.txt.
//
// A library is found by the vendor (8 characters) and product (16
// characters) that begin its identification text, as INQUIRY reports them,
// compared without regard to case and to trailing blanks. Both lookups
// always return a readable entry: a library that is not listed (or a list
// that cannot be read) gets an entry whose Flags are 0.
//
// Entries are immutable and live until the process ends; every function may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace roster {

#pragma pack(push, 1)
// The query of FindChangerByAddress, 624 bytes, zero but for these fields.
struct ChangerQuery {
  std::uint8_t Reserved0[38];
  std::uint8_t Board;
  std::uint8_t Bus;
  std::uint8_t Reserved40[80];
  char Description[68];  // terminated
  std::uint8_t Reserved188[12];
  std::uint8_t ScsiId;
  std::uint8_t Lun;
  std::uint8_t Reserved202[422];
};

// One entry of the list.
struct ChangerListEntry {
  char Identification[32];  // vendor (8) and product (16), blank padded, terminated
  std::uint32_t Flags;      // 0: not listed; see kChangerListed, kChangerFlagged
  std::uint32_t Options;    // see kSlotsFromZero
  std::uint16_t MinDrives;
  std::uint16_t MaxDrives;
  std::uint16_t NumberOfSlots;
  std::uint16_t NumberOfMailSlots;
  std::uint16_t Reserved48;
  std::uint16_t ChangerListCode;
  char Model[44];  // the model's name for people, terminated
};
#pragma pack(pop)

static_assert(sizeof(ChangerQuery) == 624);
static_assert(offsetof(ChangerQuery, Board) == 38);
static_assert(offsetof(ChangerQuery, Bus) == 39);
static_assert(offsetof(ChangerQuery, Description) == 120);
static_assert(offsetof(ChangerQuery, ScsiId) == 200);
static_assert(offsetof(ChangerQuery, Lun) == 201);
static_assert(offsetof(ChangerQuery, Reserved202) == 202);

static_assert(sizeof(ChangerListEntry) == 96);
static_assert(offsetof(ChangerListEntry, Flags) == 32);
static_assert(offsetof(ChangerListEntry, Options) == 36);
static_assert(offsetof(ChangerListEntry, MinDrives) == 40);
static_assert(offsetof(ChangerListEntry, MaxDrives) == 42);
static_assert(offsetof(ChangerListEntry, NumberOfSlots) == 44);
static_assert(offsetof(ChangerListEntry, NumberOfMailSlots) == 46);
static_assert(offsetof(ChangerListEntry, Reserved48) == 48);
static_assert(offsetof(ChangerListEntry, ChangerListCode) == 50);
static_assert(offsetof(ChangerListEntry, Model) == 52);

// Flags: set in every listed entry.
inline constexpr std::uint32_t kChangerListed = 0x00000001;
// Flags: the tape engine handles this model as a library of its own kind.
inline constexpr std::uint32_t kChangerFlagged = 0x10000000;
// Options: the model numbers its slots from 0 for people (else from 1).
inline constexpr std::uint32_t kSlotsFromZero = 0x10;

// The entry for the library whose identification text is the query's
// Description (the address fields are not needed to tell models apart).
// A null query gets the unlisted entry.
const ChangerListEntry* FindChangerByAddress(const ChangerQuery* query);

// The entry for a library's identification text.
const ChangerListEntry* FindChangerByName(std::string_view description);

// The list file in use: the machine's own when it has one, else the
// shipped one (which may not exist).
std::filesystem::path ChangerListPath();

}  // namespace roster
