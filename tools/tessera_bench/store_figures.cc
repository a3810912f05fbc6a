/*
 * Builds throwaway registry stores of a given size and times what a fresh connection to each one
 * costs. For each store, MeasureOne fills a new machine root through WriteSection and
 * WriteDeviceMap inside one transaction, then runs the timed rounds, and reads key, value and byte
 * counts from the finished file. Filling and timing happen on short-lived threads, joined one
 * after another, because a thread stands for a connection here. The resulting figures go to
 * PrintStoreFigures, which only formats them.
 */
#include "tools/tessera_bench/store_figures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "platform/registry_store_check.h"
#include "tools/tessera_bench/bench_machine.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A device section as the tape engine and a save write it: "Info", the
// serial number, the drive list and the settings, and a virtual library's
// record in its library key for every fourth one. False when the registry
// refuses.
bool WriteSection(int d) {
  // Only the creation of the device's key decides the result; the values after it are written
  // without looking at their status.
  reg::RegKey key;
  const std::string name = "SOFTWARE\\Bench\\Tape Engine\\DEVICE" + std::to_string(d);
  if (reg::CreateKey(reg::RegKey::LocalMachine(), name, &key) != ERROR_SUCCESS) return false;
  reg::SetString(key, "Info",
                 "board-2,bus-0,scsiid-" + std::to_string(d % 16) +
                     ",lun-0,type-17,BENCH    VIRTUAL LIBRARY 1.00");
  // Parentheses make this 32 copies of one digit: for d = 13, thirty-two times '3'.
  const std::vector<std::uint8_t> serial(32, static_cast<std::uint8_t>('0' + d % 10));
  reg::SetValue(key, "SerialNumber", reg::REG_BINARY, serial);
  reg::SetValue(key, "WorldWideID", reg::REG_BINARY, std::vector<std::uint8_t>(8, 0x50));
  reg::SetString(key, "ReservedDrives", "1,2,3,4");
  for (const char* setting : {"CleaningTapeSlot", "DisabledDrives", "BarCodeInstall",
                              "SetBarCodeTapeToBlank", "SetAutoCleaningTime", "DefaultBlockFactor"}) {
    reg::SetDword(key, setting, static_cast<DWORD>(d));
  }
  // For 14 sections this holds at d = 0, 4, 8 and 12, which gives the keys Library0 to Library3.
  if (d % 4 == 0) {
    reg::RegKey library;
    reg::CreateKey(reg::RegKey::LocalMachine(),
                   "SOFTWARE\\Bench\\Tape Engine\\Library" + std::to_string(d / 4), &library);
    reg::SetValue(library, "VirtualLibrary0", reg::REG_BINARY, std::vector<std::uint8_t>(312, 7));
  }
  return true;
}

// The volatile SCSI device map of a machine with those devices.
void WriteDeviceMap(int units) {
  for (int u = 0; u < units; ++u) {
    reg::RegKey unit;
    // Sixteen targets fill a port before the next one starts: u = 20 becomes Scsi Port 1, Target
    // Id 4.
    reg::CreateKey(reg::RegKey::LocalMachine(),
                   "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port " + std::to_string(u / 16) +
                       "\\Scsi Bus 0\\Target Id " + std::to_string(u % 16) +
                       "\\Logical Unit Id 0",
                   &unit, reg::KeyOptions::kVolatile);
    reg::SetString(unit, "Identifier", "BENCH    VIRTUAL LIBRARY 1.00");
    reg::SetString(unit, "Type", "MediumChangerPeripheral");
    reg::SetValue(unit, "InquiryData", reg::REG_BINARY, std::vector<std::uint8_t>(36, 1));
  }
}

// Needs at least one round, since the median and the worst are picked from the collected times.
// Throws when the store cannot be filled or a round fails.
StoreFigures MeasureOne(const std::string& name, int sections, int rounds) {
  MachineRoot root;
  StoreFigures f;
  f.name = name;
  f.sections = sections;
  // Written on a thread of its own, whose connection closes at its end.
  bool written = true;
  // The join right after makes it sound to share `written` by reference and to read it below
  // without a lock.
  std::thread([&] {
    reg::Transaction transaction;
    for (int d = 0; d < sections && written; ++d) written = WriteSection(d);
    WriteDeviceMap(sections);
    // After a refused section the commit is skipped, and the transaction ends uncommitted with the
    // thread.
    written = written && transaction.Commit() == ERROR_SUCCESS;
  }).join();
  if (!written) throw std::runtime_error("the registry refused the store's keys");

  // Each opening on a new thread: a connection of its own, as a new program
  // or thread makes it.
  std::vector<double> opens, writes;
  DWORD error = ERROR_SUCCESS;
  // The first failing round ends the loop, so its error is the one reported below.
  for (int i = 0; i < rounds && error == ERROR_SUCCESS; ++i) {
    std::thread([&] {
      const Clock::time_point start = Clock::now();
      error = reg::CheckRegistryStore();
      opens.push_back(Us(Clock::now() - start));
      // The write runs on the thread that has just made the check, so the cost of opening stays in
      // the first figure and out of this one.
      const Clock::time_point write = Clock::now();
      if (error == ERROR_SUCCESS) {
        // The round's number is the value, so each round stores something different from the round
        // before.
        error = reg::SetDword(reg::RegKey::LocalMachine(), "BenchWrite", static_cast<DWORD>(i));
      }
      writes.push_back(Us(Clock::now() - write));
    }).join();
  }
  if (error != ERROR_SUCCESS) {
    throw std::runtime_error("the store: " + reg::RegistryStoreProblem(error));
  }
  const reg::StoreInspection inspection = reg::InspectStoreFile(root.path() / "registry.db");
  f.keys = static_cast<long>(inspection.keys);
  f.values = static_cast<long>(inspection.values);
  // The overload with an error code does not throw; on failure it returns the largest unsigned
  // number, which shows up here as -1.
  std::error_code ec;
  f.bytes = static_cast<long>(std::filesystem::file_size(root.path() / "registry.db", ec));
  std::sort(opens.begin(), opens.end());
  std::sort(writes.begin(), writes.end());
  // With an even number of rounds this is the upper of the two middle times: of 10 sorted times,
  // the one at index 5.
  f.open_median_us = opens[opens.size() / 2];
  f.open_worst_us = opens.back();
  f.write_median_us = writes[writes.size() / 2];
  return f;
}

}  // namespace

std::vector<StoreFigures> MeasureStoreChecks(int rounds, std::ostream& progress) {
  const char* before = std::getenv("TESSERA_MACHINE");
  // Copied into a string because the pointer from getenv may go stale once the environment
  // changes; nullopt keeps "not set" apart from "set to nothing".
  const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  progress << "tessera-bench: the registry store's check, " << rounds << " openings each\n";
  std::vector<StoreFigures> figures;
  // Two libraries of four drives, each split in two: 14 sections.
  figures.push_back(MeasureOne("a typical machine", 14, rounds));
  figures.push_back(MeasureOne("the largest configuration", 255, rounds));
  if (kept) {
    ::setenv("TESSERA_MACHINE", kept->c_str(), 1);
  } else {
    ::unsetenv("TESSERA_MACHINE");
  }
  return figures;
}

void PrintStoreFigures(std::ostream& out, const std::vector<StoreFigures>& figures) {
  char line[200];
  out << "The registry store's check at each new connection (integrity, schema, seal over every\n"
         "key and value), and one write keeping the seal\n\n";
  // The widths must match those of the row format below. A row takes 101 characters and a line
  // break, well within the buffer, and the longest name in use, "the largest configuration", has
  // 25 of its 26 columns.
  std::snprintf(line, sizeof line, "%-26s %8s %6s %7s %8s %14s %13s %12s\n", "store", "sections",
                "keys", "values", "KiB", "open median us", "open worst us", "write us");
  out << line;
  for (const StoreFigures& f : figures) {
    std::snprintf(line, sizeof line, "%-26s %8d %6ld %7ld %8.1f %14.1f %13.1f %12.1f\n",
                  f.name.c_str(), f.sections, f.keys, f.values, f.bytes / 1024.0, f.open_median_us,
                  f.open_worst_us, f.write_median_us);
    out << line;
  }
  out << "\n";
}

}  // namespace tessera::bench
