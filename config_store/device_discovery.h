// Device discovery: one device section "DEVICE%d" becomes the first part of
// a device table entry (the discovery record, TesseraDeviceInfo up to
// ChangerListCode): address, type, identification text, drives and, for a
// tape library, its geometry from the changer list and from the library's
// element address assignment page. Shared devices are marked 0x8000.
//
// Talks to MEDIAKIT (the sections and the sharing setting), CDBXFER
// (INQUIRY and MODE SENSE to the device) and ROSTER (the changer list).
// Runs on the thread that loads the configuration; keeps no state but
// SharedDeviceMode (shared_devices.h).
#pragma once

#include <cstdint>
#include <span>

#include "config_store/device_info.h"
#include "config_store/device_profile.h"

namespace tessera {

// Fills the discovery record of device d in *record, which the caller has
// cleared. 0, also when the device is classified shared (then only
// DeviceNumber and Type 0x8000 are set); otherwise the section reader's
// failure (kSectionNoInfo, kSectionInfoMalformed) with *record untouched.
// *slots_answered (when given) is set to whether the record's slot count is
// the library's own answer (see ReadChangerGeometry); false for any other
// device.
std::uint16_t ReadDeviceEntry(std::uint16_t d, TesseraDeviceInfo* record,
                              bool* slots_answered = nullptr);

// The identification text of device d: the text of its "Info" value after
// the fifth comma, blanks kept, cut to 39 characters and terminated. 0, or
// 0xFFFF when "Info" is empty or has fewer than five commas (`text` then
// untouched).
std::uint16_t ReadDeviceDescription(std::uint16_t d, std::span<char, 40> text);

// Fills MinDrives, MaxDrives, NumberOfSlots, DisplayStartingSlot,
// NotInChangerList and ChangerListCode of a tape library's entry (and Type
// from the profile) from the changer list, then the slot and drive counts
// from its element address assignment page. A page that cannot be read, or
// whose descriptor length puts the counts outside the answer, leaves the
// list's values (zero for a model the list does not know). A model the list
// does not know that answers gets the page's counts and DisplayStartingSlot
// 1. True when the counts are the library's answer; false when they are the
// list's (or zero, unlisted).
bool ReadChangerGeometry(TesseraDeviceInfo* entry, const DeviceProfile& profile);

}  // namespace tessera
