// Whether the stored virtual library records of a loaded table can be
// served, and why not. A record edited by hand or damaged (65535 drives, a
// device number beyond the sections, a short value, a section whose "Info"
// no longer holds its address) would be presented as a changer that fails
// every command; such a record is not laid over its section, and the load
// keeps what is wrong with it, by name, for the tape engine's start-up and
// `tessera check` to report.
//
// Runs inside the load, on its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "config_store/device_info.h"

namespace tessera {

// What is wrong with `record` on its own or against the table's sections
// (NumberOfDevices and the discovery entries), or nothing. Does not look at
// its section's address, which the laying over checks.
std::optional<std::string> VirtualLibraryRecordProblem(const TesseraDeviceInfo& record,
                                                       const DeviceTable& table);

// Keeps in table->Unservable each of `records` (library `n`'s) that
// VirtualLibraryRecordProblem refuses, and moves the others to the front of
// `records`. Returns how many are left.
std::size_t SetAsideUnservable(std::uint16_t n, std::span<TesseraDeviceInfo> records,
                               DeviceTable* table);

// After the records are laid over their sections and the parents applied:
// keeps in table->Unservable every record of `records` (library n's, same
// order as `libraries`) that no section took, and every virtual library
// whose parent is no tape library, which is then not served (VirtualState
// 0).
void CheckLaidOverRecords(std::span<const TesseraDeviceInfo> records,
                          std::span<const std::uint16_t> libraries, DeviceTable* table);

// For the libraries' exports: copies the text of table.Unservable[index]
// into `text` (`size` bytes, always terminated, cut to fit). 0;
// ERROR_NO_MORE_ITEMS (259) past the last; ERROR_INVALID_PARAMETER without a
// buffer.
std::uint32_t CopyUnservableText(const DeviceTable& table, std::uint32_t index, char* text,
                                 std::uint32_t size);

}  // namespace tessera
