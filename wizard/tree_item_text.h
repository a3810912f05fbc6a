// What the wizard's trees say about a device beside its description, so that
// libraries and drives of one model can be told apart: a short note in the
// item's second column and a tool tip with everything the record knows of
// the device's identity (address, serial number, device number and, for a
// virtual library, its run of the physical library's slots and its
// volume-tag rule).
#pragma once

#include <QString>

#include "config_store/device_info.h"

namespace tessera::wizard {

// The record's Description, without the padding after its end.
QString DescriptionOf(const TesseraDeviceInfo& device);

// String 7050 for a device's address.
QString DeviceDetail(const TesseraDeviceInfo& device);

// The physical slots a virtual library owns, as "slots 1-10" (one slot:
// "slot 7"), with "+ cleaning slot 20" when it shares the library's
// cleaning slot; "no slots" when it owns none.
QString SlotRunText(const TesseraDeviceInfo& virtual_library);

// The item's second column: a virtual library's slots and device number, a
// drive's serial number (its address when it has none), a library's device
// number.
QString ItemNote(const TesseraDeviceInfo& device);

// The item's tool tip, one fact a line; a virtual library's `volume_tags`
// (its rule, empty for none) on a line of its own when it has one.
QString ItemToolTip(const TesseraDeviceInfo& device, const QString& volume_tags = {});

}  // namespace tessera::wizard
