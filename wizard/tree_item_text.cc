/*
 * Turns a device record into the texts the trees show. Fixed-size character fields are read up to
 * their array's end, and numbers are formatted into an address, a slot run or a device number.
 * ItemNote and ItemToolTip choose among these pieces by library type and virtual state, and both
 * take the slot wording from SlotRunText, so note and tool tip agree. The functions keep no state
 * of their own.
 */
#include "wizard/tree_item_text.h"

#include <QStringList>
#include <cstring>

#include "wizard/string_table.h"
#include "wizard/tree_item_data.h"

namespace tessera::wizard {
namespace {

// strnlen stops at the field's size, so a text that fills its array without a terminating null is
// still read within bounds.
QString Field(const char* bytes, std::size_t size) {
  return QString::fromLatin1(bytes, static_cast<int>(strnlen(bytes, size))).trimmed();
}

QString SerialOf(const TesseraDeviceInfo& device) {
  return Field(device.SerialNumber, sizeof device.SerialNumber);
}

QString AddressOf(const TesseraDeviceInfo& device) {
  return QStringLiteral("%1:%2:%3:%4")
      .arg(device.Board)
      .arg(device.Bus)
      .arg(device.ScsiId)
      .arg(device.Lun);
}

}  // namespace

QString DescriptionOf(const TesseraDeviceInfo& device) {
  return QString::fromLatin1(
      device.Description, static_cast<int>(strnlen(device.Description, sizeof device.Description)));
}

QString DeviceDetail(const TesseraDeviceInfo& device) {
  // The string serves as a printf format, so it has to take four integers in this order.
  const QByteArray format = LoadString(kStrDeviceDetail).toLatin1();
  return QString::asprintf(format.constData(), device.Board, device.Bus, device.ScsiId, device.Lun);
}

QString SlotRunText(const TesseraDeviceInfo& v) {
  // CleanModeSlot is the parent's cleaning slot (0-based); CleaningTapeSlot
  // the virtual library's own last slot standing for it.
  const bool shares = v.CleaningTapeSlot != kNoCleaningSlot && v.CleanModeSlot != kNoCleaningSlot;
  // The shared cleaning slot is counted in NumberOfSlots but is not part of the run. With
  // StartingSlotNo 0, NumberOfSlots 11 and CleanModeSlot 19, own is 10 and the text becomes "slots
  // 1-10 + cleaning slot 20".
  const int own = v.NumberOfSlots - (shares && v.NumberOfSlots > 0 ? 1 : 0);
  QString text;
  if (own == 1) {
    text = QStringLiteral("slot %1").arg(v.StartingSlotNo + 1);
  } else if (own > 1) {
    text = QStringLiteral("slots %1-%2").arg(v.StartingSlotNo + 1).arg(v.StartingSlotNo + own);
  }
  if (shares) {
    const QString cleaning = QStringLiteral("cleaning slot %1").arg(v.CleanModeSlot + 1);
    text = text.isEmpty() ? cleaning : text + QStringLiteral(" + ") + cleaning;
  }
  return text.isEmpty() ? QStringLiteral("no slots") : text;
}

QString ItemNote(const TesseraDeviceInfo& device) {
  const QString number = QStringLiteral("device %1").arg(device.DeviceNumber);
  if (!IsLibraryType(device.Type)) {
    const QString serial = SerialOf(device);
    return serial.isEmpty() ? AddressOf(device) : serial;
  }
  if (device.VirtualState == kVirtualStateVirtual) {
    return SlotRunText(device) + QStringLiteral(", ") + number;
  }
  return number;
}

QString ItemToolTip(const TesseraDeviceInfo& device, const QString& volume_tags) {
  QStringList lines{DescriptionOf(device).simplified(), DeviceDetail(device)};
  if (const QString serial = SerialOf(device); !serial.isEmpty()) {
    lines << QStringLiteral("Serial number: %1").arg(serial);
  }
  lines << QStringLiteral("Device number: %1").arg(device.DeviceNumber);
  if (IsLibraryType(device.Type) && device.VirtualState == kVirtualStateVirtual) {
    lines << QStringLiteral("Physical %1").arg(SlotRunText(device));
    if (!volume_tags.isEmpty()) lines << QStringLiteral("Volume tags: %1").arg(volume_tags);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace tessera::wizard
