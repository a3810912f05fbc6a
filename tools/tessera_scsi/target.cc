/*
 * Resolves a device name to one of two ways of sending a SCSI command, the raw SCSI library or the
 * host side of a virtual adapter, and hides the difference behind Target. OpenTarget only picks
 * and builds the object; the device is first contacted in Execute. Both implementations report in
 * the same form: the SCSI status in the low byte of the result, and bit 0x100 with `delivered`
 * false when the command did not get through. WhyUnreachable is meant to follow a failed Execute,
 * since the virtual target explains the error which that call stored.
 */
#include "tools/tessera_scsi/target.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "cli/device_address.h"
#include "hosts/tapeengine/engine_presence.h"
#include "outside/mediakit/mediakit.h"
#include "platform/registry.h"
#include "platform/win32_error.h"
#include "port_driver/host_client.h"
#include "raw_scsi/absl.h"
#include "raw_scsi/cdbxfer.h"

namespace tessera::tools {
namespace {

// Completes a sentence in both WhyUnreachable methods, after a semicolon, hence the small first
// letter.
constexpr char kStartEngine[] =
    "start it with 'tessera-tapeengine' (the installed service: 'systemctl start "
    "tessera-tapeengine'; in a build: build/bin/tapeengine)";

bool DeviceMapHasPort(std::uint32_t port) {
  reg::RegKey key;
  const std::string name = "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port " + std::to_string(port);
  return reg::OpenKey(reg::RegKey::LocalMachine(), name, &key) == ERROR_SUCCESS;
}

// Whether a device section of the tape engine names `a` on a SCSI port that
// no adapter holds: a virtual library, whose port the tape engine connects.
bool IsUnservedVirtualLibrary(const cdbxfer::Absl& a) {
  // A port in the device map is held by an adapter, so the missing answer has another cause.
  if (DeviceMapHasPort(a.board)) return false;
  for (std::uint32_t d = 0; d < 255; ++d) {
    const std::string section = "DEVICE" + std::to_string(d);
    // The sections are taken to be numbered without gaps from DEVICE0, so the first one that
    // cannot be probed ends the search.
    if (mediakit::ProbeProfileSection(section.c_str(), nullptr) != 0) break;
    std::string error;
    const std::optional<DeviceAddress> at = EngineDeviceAddress(d, &error);
    // A section whose address cannot be worked out is passed over and its error text dropped; the
    // search goes on with the next.
    if (at && at->board == a.board && at->bus == a.bus && at->target == a.id && at->lun == a.lun) {
      return true;
    }
  }
  return false;
}

// A device through the raw SCSI library.
class RawTarget final : public Target {
 public:
  RawTarget(std::string name, cdbxfer::Absl absl) : name_(std::move(name)), a_(absl) {}

  std::string Name() const override { return name_; }

  ScsiResult Execute(std::span<const std::uint8_t> cdb, Direction direction,
                     std::span<std::uint8_t> data, std::uint32_t) override {
    ScsiResult r;
    // The direction goes to the library as its number, so the values of Direction must stay as
    // they are. The call has no place for a time-out, which is why that parameter has no name
    // here.
    r.result =
        RawExecuteCdb(a_.board, a_.bus, a_.id, a_.lun, cdb.data(),
                      static_cast<std::uint32_t>(cdb.size()), static_cast<std::uint32_t>(direction),
                      data.data(), static_cast<std::uint32_t>(data.size()), &r.transferred);
    if (r.result != 0) {
      r.delivered = (r.result & 0x100) == 0;
      // Fetched at once, while the failure is still the last thing that happened at this address.
      RawGetSense(a_.board, a_.bus, a_.id, a_.lun, r.sense.data());
    }
    return r;
  }

  std::string WhyUnreachable() override {
    // Some backend handles the address, so there is no reason to give and the text is empty.
    if (RawGetBackend(a_.board, a_.bus, a_.id, a_.lun) != kRawBackendNone) return "";
    const std::string at = cdbxfer::FormatAbsl(a_);
    // Checked before the general message, because a configured virtual changer without its engine
    // would otherwise be reported as no device at all.
    if (!tapeengine::TapeEngineServes() && IsUnservedVirtualLibrary(a_)) {
      return "the tape engine is not running, so the virtual changer at " + at +
             " does not answer; " + kStartEngine;
    }
    return "no device at " + at +
           ": no simulated library and no SCSI generic device answers there ('tessera-scsi "
           "list' shows the devices)";
  }

 private:
  std::string name_;
  cdbxfer::Absl a_;
};

// A virtual changer: a target of a virtual SCSI adapter, reached through the
// driver's host side ("\\.\ScsiN:") as a backup application reaches it.
class VirtualTarget final : public Target {
 public:
  VirtualTarget(std::string name, unsigned port, std::uint8_t path, std::uint8_t target,
                std::uint8_t lun)
      : name_(std::move(name)), port_(port), path_(path), target_(target), lun_(lun) {}

  std::string Name() const override { return name_; }

  ScsiResult Execute(std::span<const std::uint8_t> cdb, Direction direction,
                     std::span<std::uint8_t> data, std::uint32_t timeout_seconds) override {
    ScsiResult r;
    // The adapter is opened by the first command and stays open for later ones; after a failed
    // open the next call tries again.
    if (!adapter_.is_open()) {
      open_error_ = adapter_.Open(port_);
      if (open_error_ != 0) {
        // Status 2 in the low byte with 0x100 set marks a command that never arrived. The sense
        // stays all zeros.
        r.result = 0x100 | 2;
        r.delivered = false;
        return r;
      }
    }
    scsi_host::ScsiCommand command;
    command.path_id = path_;
    command.target_id = target_;
    command.lun = lun_;
    command.timeout_seconds = timeout_seconds;
    command.cdb.assign(cdb.begin(), cdb.end());
    command.direction = direction == Direction::kIn    ? scsi_host::Direction::kIn
                        : direction == Direction::kOut ? scsi_host::Direction::kOut
                                                       : scsi_host::Direction::kNone;
    command.sense_length = static_cast<std::uint8_t>(r.sense.size());
    scsi_host::ScsiResult answer;
    std::vector<std::uint8_t> none;
    // Without a data phase the driver gets an empty buffer, whatever the caller passed as `data`.
    std::span<std::uint8_t> buffer =
        direction == Direction::kNone ? std::span<std::uint8_t>(none) : data;
    open_error_ = adapter_.PassThrough(command, buffer, &answer);
    // A unit attention (a changer just started, or its elements may have
    // changed) is news for the host, not the answer: the tool asks again.
    if (open_error_ == 0 && answer.scsi_status == 2 && answer.sense.size() > 2 &&
        (answer.sense[2] & 0x0F) == 6) {
      open_error_ = adapter_.PassThrough(command, buffer, &answer);
    }
    if (open_error_ != 0) {
      r.result = 0x100 | 2;
      r.delivered = false;
      return r;
    }
    r.result = answer.scsi_status;
    r.transferred = answer.transferred;
    // Either side may be the shorter one; the rest of r.sense remains zero.
    std::copy_n(answer.sense.begin(), std::min(answer.sense.size(), r.sense.size()),
                r.sense.begin());
    return r;
  }

  std::string WhyUnreachable() override {
    if (open_error_ == ERROR_FILE_NOT_FOUND) {
      if (!tapeengine::TapeEngineServes()) {
        return "the tape engine is not running, so " + name_ +
               " has no virtual adapter to answer it; " + kStartEngine;
      }
      return "no connected virtual adapter with SCSI port " + std::to_string(port_) +
             " ('tessera-scsi list' shows the adapters)";
    }
    if (open_error_ != 0) {
      return "the virtual adapter failed the request: " + platform::DescribeWin32Error(open_error_);
    }
    return "";
  }

 private:
  std::string name_;
  unsigned port_;
  std::uint8_t path_, target_, lun_;
  scsi_host::HostAdapter adapter_;
  // The last error of Open or PassThrough, 0 when the latest request went through. WhyUnreachable
  // chooses its text by it.
  DWORD open_error_ = 0;
};

}  // namespace

std::unique_ptr<Target> OpenTarget(std::string_view name, std::string* error) {
  std::optional<DeviceAddress> a = ParseDeviceAddress(name, error);
  if (!a) return nullptr;
  // An engine device is replaced by its address first, so that the port check below applies to it
  // too.
  if (a->kind == DeviceAddress::Kind::kEngineDevice) {
    a = EngineDeviceAddress(a->device, error);
    if (!a) return nullptr;
  }
  // A plain address on a virtual adapter's port is turned into the virtual kind here; whatever is
  // not virtual after this goes to the raw library.
  if (a->kind == DeviceAddress::Kind::kScsi && IsVirtualAdapterPort(a->board)) {
    a->kind = DeviceAddress::Kind::kVirtual;
  }
  if (a->kind == DeviceAddress::Kind::kVirtual) {
    return std::make_unique<VirtualTarget>(
        std::string(name), a->board, static_cast<std::uint8_t>(a->bus),
        static_cast<std::uint8_t>(a->target), static_cast<std::uint8_t>(a->lun));
  }
  return std::make_unique<RawTarget>(std::string(name),
                                     cdbxfer::Absl{a->board, a->bus, a->target, a->lun});
}

}  // namespace tessera::tools
