// A tape engine configuration for the tests of the configuration API, the
// `tessera` command and the wizard, written into the test's machine root
// through the store's device section writer; the same machine with its two
// libraries answering as simulated libraries (ExampleMachine); and an
// export of a registry key to compare the registry before and after.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/device_profile.h"
#include "config_store/registry_names.h"
#include "outside/changer_sim/sim_process.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace tessera::partcfg::testing {

struct Section {
  std::uint16_t number;
  std::uint16_t type;
  std::uint16_t scsi_id;
  std::string description;
  std::vector<std::uint16_t> drives = {};
  std::uint16_t cleaning_slot = 0xFFFF;
  std::string serial = "";
};

inline void WriteSection(const Section& s) {
  DeviceProfile profile{};
  profile.DeviceNumber = s.number;
  profile.Type = s.type;
  profile.ScsiId = s.scsi_id;
  std::snprintf(profile.Description, sizeof profile.Description, "%s", s.description.c_str());
  profile.NumberOfReservedDrives = static_cast<std::uint16_t>(s.drives.size());
  std::copy(s.drives.begin(), s.drives.end(), profile.ReservedDrives);
  profile.CleaningTapeSlot = s.cleaning_slot;
  profile.DefaultBlockFactor = kNoDefaultBlockFactor;
  std::memcpy(profile.SerialNumber, s.serial.data(),
              std::min(s.serial.size(), sizeof profile.SerialNumber));
  ASSERT_EQ(WriteDeviceProfile(profile), 0);
}

inline void WriteHostAdapters(std::initializer_list<const char*> drivers) {
  unsigned port = 0;
  for (const char* driver : drivers) {
    reg::RegKey key;
    const std::string path = std::string(kScsiDeviceMapPath) + "\\" + ScsiPortKeyName(port++);
    ASSERT_EQ(reg::CreateKey(reg::RegKey::LocalMachine(), path, &key), 0u);
    ASSERT_EQ(reg::SetString(key, "Driver", driver), 0u);
  }
}

// The machine's own changer list: the test libraries' models.
inline void WriteChangerList() {
  std::filesystem::create_directories(platform::SystemDir());
  std::ofstream(platform::SystemDir() / "changers.txt")
      << "TESSERA | TESTLIB-A | 0x1 | 0x0 | 1 | 4 | 20 | 1 | 901 | test library A\n"
      << "TESSERA | TESTLIB-B | 0x1 | 0x0 | 1 | 2 | 10 | 0 | 902 | test library B\n"
      << "TESSERA | FLAGGED   | 0x10000001 | 0x0 | 1 | 2 | 10 | 0 | 903 | flagged library\n"
      << "TESSERA | ONEDRIVE  | 0x1 | 0x0 | 1 | 1 | 10 | 0 | 904 | one-drive library\n";
}

// The identification of the test libraries as INQUIRY gives it (vendor,
// product and revision in their fields of 8, 16 and 4 characters), as the
// set-up tool writes it into their sections.
inline constexpr char kLibraryA[] = "TESSERA TESTLIB-A       1.00";
inline constexpr char kLibraryB[] = "TESSERA TESTLIB-B       1.00";

// Ten devices on two real host adapters: library A at DEVICE3 with the
// drives DEVICE4 to DEVICE7, 20 slots and its cleaning slot last; library B
// at DEVICE8 with the drives DEVICE1 and DEVICE2 and 10 slots; a library of
// a flagged model at DEVICE9; DEVICE0 a disk. Everything is at board 0, bus
// 0, LUN 0 with the device number as SCSI id. Nothing answers for these
// devices: the libraries' slot counts are the changer list's only, so they
// cannot be split; ExampleMachine makes A and B answer.
inline void WriteExampleMachine() {
  WriteChangerList();
  WriteHostAdapters({"aic78xx", "ql2200"});
  WriteSection({0, 5, 0, "DISK"});
  WriteSection({1, 1, 1, "TAPE DRIVE B1"});
  WriteSection({2, 1, 2, "TAPE DRIVE B2"});
  WriteSection({3, 17, 3, kLibraryA, {4, 5, 6, 7}, 19, "SERIAL-A-0123456789"});
  for (std::uint16_t d = 4; d < 8; ++d) {
    WriteSection({d, 1, static_cast<std::uint16_t>(d), "TAPE DRIVE A" + std::to_string(d)});
  }
  WriteSection({8, 17, 8, kLibraryB, {1, 2}, 9, "SERIAL-B-0123456789"});
  WriteSection({9, 17, 9, "TESSERA FLAGGED", {0}, 9, "SERIAL-F-0123456789"});
}

// The description of a simulated library of a test model standing behind
// the example machine's first adapter ("Scsi Port 0", driver aic78xx) at
// SCSI id `target`: one picker, `drives` drives and `storage` slots, a
// cleaning cartridge in the last slot when `cleaning`. (Not "slots": the
// wizard's tests see Qt's macro of that name.)
inline std::string TestLibraryDescription(const std::string& product, const std::string& serial,
                                          int target, int drives, int storage, bool cleaning) {
  std::string text = "vendor TESSERA\nproduct " + product + "\nrevision 1.00\nserial " + serial +
                     "\ntransport 1 0x0000\ndata_transfer " + std::to_string(drives) +
                     " 0x0001\nstorage " + std::to_string(storage) +
                     " 0x0020\nport 0\nbus 0\ntarget " + std::to_string(target) +
                     "\nlun 0\ndriver aic78xx\n";
  if (cleaning) text += "cleaning " + std::to_string(0x20 + storage - 1) + " CLN001L1\n";
  return text;
}

// WriteExampleMachine with libraries A and B answering: changer-sim
// processes at DEVICE3's and DEVICE8's addresses, behind the machine's own
// "Scsi Port 0", with the models' identification and the sections' serial
// numbers, so that discovery reads their geometry from them. Destruction
// stops them. Make it after the test's machine root, so that it goes first.
class ExampleMachine {
 public:
  // Writes the machine and starts both libraries (fatal failure when one
  // does not start). `slots_a` is what library A really has (the changer
  // list says 20).
  void Start(int slots_a = 20) {
    WriteExampleMachine();
    StartLibraries(slots_a);
  }

  // Starts the libraries only, on a machine written already.
  void StartLibraries(int slots_a = 20) {
    library_a_ = std::make_unique<changer_sim::testing::SimulatedLibrary>(
        TestLibraryDescription("TESTLIB-A", "SERIAL-A-0123456789", 3, 4, slots_a, true));
    library_b_ = std::make_unique<changer_sim::testing::SimulatedLibrary>(
        TestLibraryDescription("TESTLIB-B", "SERIAL-B-0123456789", 8, 2, 10, false));
    ASSERT_TRUE(library_a_->Start()) << library_a_->Output();
    ASSERT_TRUE(library_b_->Start()) << library_b_->Output();
  }

  changer_sim::testing::SimulatedLibrary& library_a() { return *library_a_; }
  changer_sim::testing::SimulatedLibrary& library_b() { return *library_b_; }

 private:
  std::unique_ptr<changer_sim::testing::SimulatedLibrary> library_a_;
  std::unique_ptr<changer_sim::testing::SimulatedLibrary> library_b_;
};

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// Every key, value, type and datum under `path`, one line each, in key
// order; "(missing)" when the key does not exist.
inline std::string ExportKey(const std::string& path) {
  reg::RegKey key;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), path, &key) != 0) return "(missing)\n";
  std::string text = "[" + path + "]\n";
  std::vector<std::string> values;
  std::string name;
  DWORD type = 0;
  for (DWORD i = 0; reg::EnumValue(key, i, &name, &type) == 0; ++i) {
    if (name == "ConfigurationGeneration") continue;  // the save's counter
    DWORD size = 0;
    reg::QueryValue(key, name, nullptr, nullptr, &size);
    std::vector<std::uint8_t> data(size);
    reg::QueryValue(key, name, &type, data.data(), &size);
    values.push_back("  " + name + " " + std::to_string(type) + " " + Hex(data) + "\n");
  }
  std::sort(values.begin(), values.end());
  for (const std::string& line : values) text += line;
  for (DWORD i = 0; reg::EnumKey(key, i, &name) == 0; ++i) text += ExportKey(path + "\\" + name);
  return text;
}

inline std::string ExportTapeEngine() { return ExportKey(std::string(kTapeEngineKeyPath)); }

// The export without the "DeviceNumber" values of device sections. The save
// gives a section back from its "ParentLibrary" copy together with the
// copy's "DeviceNumber"; the tape engine ignores it.
inline std::string WithoutRestoredDeviceNumbers(const std::string& exported) {
  const std::string sections = "[" + std::string(kTapeEngineKeyPath) + "\\DEVICE";
  std::string out;
  bool in_section = false;
  std::size_t begin = 0;
  while (begin < exported.size()) {
    const std::size_t end = exported.find('\n', begin) + 1;
    const std::string_view line(exported.data() + begin, end - begin);
    if (line.starts_with("[")) {
      in_section = line.starts_with(sections) && line.find('\\', sections.size()) == line.npos;
    }
    if (!(in_section && line.starts_with("  DeviceNumber 4 "))) out += line;
    begin = end;
  }
  return out;
}

}  // namespace tessera::partcfg::testing
