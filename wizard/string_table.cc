/*
 * Holds the wizard's texts in one constant array and finds them by binary search on the id.
 * LoadString is the only way in; it converts the stored UTF-8 to a new QString at each call and
 * leaves placeholders such as %1 for the caller to fill.
 */
#include "wizard/string_table.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace tessera::wizard {
namespace {

// The text points to a string literal, so an entry owns nothing and the table can be constexpr.
// The ids have gaps, so an id cannot serve as an index.
struct Entry {
  int id;
  const char* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {7000, "Virtual Library Configuration"},
    {7001,
     "If you delete this virtual library, all the virtual libraries configuration will be "
     "lost.\n Are you sure you want to delete this virtual library?"},
    {7022, "Unable to create Adapter UID"},
    {7023, "Unable to install the driver"},
    {7024, "Unable to find devices"},
    {7025, "Invalid memory accessed"},
    {7026, "The selected library is not fully configured"},
    {7027, "Unable to open file %s"},
    {7028, "Device number is not found"},
    {7029, "Matching devices was not found"},
    {7030, "Maximum drive limit for the selected library has been reached"},
    {7031, "Maximum slots limit for the selected library has been reached"},
    {7032, "Invalid file handle"},
    {7033, "Please assign at least one drive to the selected library"},
    {7034, "Please assign at least one slot for the selected library"},
    {7035, "The selected library is not properly configured."},
    {7036,
     "If you want to assign all the drives for this Virtual Library, you must assign all the "
     "slots.\nIf you want to assign all the slots for this Virtual Library, you must assign all "
     "the drives."},
    {7037, "A different library has been selected. Only one library can be configured at a time."},
    {7040, "Next >"},
    {7041, "Finish"},
    {7042, "Device Configuration"},
    {7043, "From here you can configure your virtual library."},
    {7044, "Exit Stellan Removable Drive Setup?"},
    {7050, "Board:%1d, Bus:%1d, SCSI ID:%1d, LUN:%1d"},
    {7052,
     "One or more Tape Libraries are not fully configured.\nYou have to configure the Tape "
     "Library first before configuring Virtual Library."},
    {7053,
     "The selected library does not have the last slot as cleaning slot .To configure this "
     "library as Virtual Library, the cleaning slot must be the last slot. "},
    {7054, "You must have atleast two drives to configure this library as Virtual Library."},
    {7055, "The slot number should be between %1 and %2."},
    {7056, "The selected Library is not fully configured as Virtual Library."},
    {7057, "No virtual library is configured."},
    {7058,
     "The configuration could not be read or changed for a reason the wizard has no text for "
     "(error code %1). Turn the trace log on with 'tessera trace on', try again, and read the "
     "reason in TESSERA.LOG."},
    {7059,
     "This virtual library would go beyond a limit: at most %1 virtual libraries, at most %2 "
     "devices, a drive list of at most %3 characters, a slot of its own besides the cleaning "
     "slot, and a library that reported its slot count itself (is it switched on?). Nothing was "
     "changed."},
};

}  // namespace

// Relies on the table's order: an entry added out of place can make the search miss it or its
// neighbours, and nothing checks this at build time. For example, 7055 gives the slot range text,
// in which accept in the new library dialog fills %1 and %2 with the spin's limits.
QString LoadString(int id) {
  // lower_bound gives the first entry whose id is not less than the one asked for, which need not
  // be an exact match.
  const auto* found = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                       [](const Entry& e, int key) { return e.id < key; });
  // The end has to be tested first, because found points past the table for an id above 7059. For
  // an id in a gap, such as 7038, the search stops at 7040 and the comparison of ids rejects it.
  if (found == std::end(kStrings) || found->id != id) return {};
  return QString::fromUtf8(found->text);
}

}  // namespace tessera::wizard
