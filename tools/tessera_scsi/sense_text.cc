/*
 * Puts SCSI status bytes and sense data into words for messages. DescribeSense writes the codes as
 * numbers first and adds names from two tables, so a code that the tables lack still reaches the
 * reader. StatusName likewise falls back to the number.
 */
#include "tools/tessera_scsi/sense_text.h"

#include <cstdio>

#include "raw_scsi/scsi_codes.h"

namespace tessera::tools {
namespace {

struct Known {
  std::uint8_t asc;
  std::uint8_t ascq;
  const char* text;
};

// The additional sense codes a medium changer commonly reports.
constexpr Known kKnown[] = {
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
    {0x15, 0x01, "MECHANICAL POSITIONING ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x01, "INVALID ELEMENT ADDRESS"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x28, 0x01, "IMPORT OR EXPORT ELEMENT ACCESSED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x39, 0x00, "SAVING PARAMETERS NOT SUPPORTED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3B, 0x0D, "MEDIUM DESTINATION ELEMENT FULL"},
    {0x3B, 0x0E, "MEDIUM SOURCE ELEMENT EMPTY"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x53, 0x00, "MEDIA LOAD OR EJECT FAILED"},
    {0x53, 0x02, "MEDIUM REMOVAL PREVENTED"},
};

// Indexed by the sense key itself, so the order is fixed and all 16 places must be filled.
constexpr const char* kKeys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
    "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
    "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "RESERVED",       "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED",
};

}  // namespace

std::string DescribeSense(std::span<const std::uint8_t> sense) {
  scsi::SenseCode c = scsi::SenseCodeOf(sense);
  char head[16];
  std::snprintf(head, sizeof head, "%X/%02X/%02X", c.key, c.asc, c.ascq);
  // The mask keeps the index inside the 16 names.
  std::string out = std::string(head) + " " + kKeys[c.key & 0x0F];
  // Both codes must match. 2/3A/00 becomes "2/3A/00 NOT READY, MEDIUM NOT PRESENT", while 4/15/02
  // stays "4/15/02 HARDWARE ERROR", because only 15/01 is listed.
  for (const Known& k : kKnown) {
    if (k.asc == c.asc && k.ascq == c.ascq) return out + ", " + k.text;
  }
  return out;
}

std::string StatusName(std::uint8_t status) {
  switch (status) {
    case 0x00:
      return "GOOD";
    case 0x02:
      return "CHECK CONDITION";
    case 0x08:
      return "BUSY";
    case 0x18:
      return "RESERVATION CONFLICT";
    case 0x28:
      return "TASK SET FULL";
  }
  // A status not named above is shown as its number, such as "status 0x04".
  char buf[16];
  std::snprintf(buf, sizeof buf, "status 0x%02X", status);
  return buf;
}

}  // namespace tessera::tools
