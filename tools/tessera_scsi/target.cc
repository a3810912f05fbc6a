#include "tools/tessera_scsi/target.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "outside/cdbxfer/absl.h"
#include "outside/cdbxfer/cdbxfer.h"
#include "outside/vhbadrv/host_client.h"

namespace tessera::tools {
namespace {

// A device through the raw SCSI library.
class RawTarget final : public Target {
 public:
  RawTarget(std::string name, cdbxfer::Absl absl) : name_(std::move(name)), a_(absl) {}

  std::string Name() const override { return name_; }

  ScsiResult Execute(std::span<const std::uint8_t> cdb, Direction direction,
                     std::span<std::uint8_t> data) override {
    ScsiResult r;
    r.result =
        RawExecuteCdb(a_.board, a_.bus, a_.id, a_.lun, cdb.data(),
                      static_cast<std::uint32_t>(cdb.size()), static_cast<std::uint32_t>(direction),
                      data.data(), static_cast<std::uint32_t>(data.size()), &r.transferred);
    if (r.result != 0) {
      r.delivered = (r.result & 0x100) == 0;
      RawGetSense(a_.board, a_.bus, a_.id, a_.lun, r.sense.data());
    }
    return r;
  }

  std::string WhyUnreachable() override {
    if (RawGetBackend(a_.board, a_.bus, a_.id, a_.lun) == kRawBackendNone) {
      return "no simulated library and no SCSI generic device at " + cdbxfer::FormatAbsl(a_);
    }
    return "";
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
                     std::span<std::uint8_t> data) override {
    ScsiResult r;
    if (!adapter_.is_open()) {
      open_error_ = adapter_.Open(port_);
      if (open_error_ != 0) {
        r.result = 0x100 | 2;
        r.delivered = false;
        return r;
      }
    }
    scsi_host::ScsiCommand command;
    command.path_id = path_;
    command.target_id = target_;
    command.lun = lun_;
    command.cdb.assign(cdb.begin(), cdb.end());
    command.direction = direction == Direction::kIn    ? scsi_host::Direction::kIn
                        : direction == Direction::kOut ? scsi_host::Direction::kOut
                                                       : scsi_host::Direction::kNone;
    command.sense_length = static_cast<std::uint8_t>(r.sense.size());
    scsi_host::ScsiResult answer;
    std::vector<std::uint8_t> none;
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
    std::copy_n(answer.sense.begin(), std::min(answer.sense.size(), r.sense.size()),
                r.sense.begin());
    return r;
  }

  std::string WhyUnreachable() override {
    if (open_error_ == ERROR_FILE_NOT_FOUND) {
      return "no connected virtual adapter with SCSI port " + std::to_string(port_) +
             " (is the tape engine running?)";
    }
    if (open_error_ != 0) {
      return "the virtual adapter failed the request: error " + std::to_string(open_error_);
    }
    return "";
  }

 private:
  std::string name_;
  unsigned port_;
  std::uint8_t path_, target_, lun_;
  scsi_host::HostAdapter adapter_;
  DWORD open_error_ = 0;
};

// "N:T" or "N:P:T:L", every number in range.
bool ParseVirtualAddress(std::string_view text, unsigned* port, std::uint8_t* path,
                         std::uint8_t* target, std::uint8_t* lun) {
  std::vector<unsigned> parts;
  while (true) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value > 255) return false;
    parts.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    if (text.front() != ':') return false;
    text.remove_prefix(1);
  }
  if (parts.size() == 2) parts = {parts[0], 0, parts[1], 0};
  if (parts.size() != 4 || parts[0] > 9) return false;
  *port = parts[0];
  *path = static_cast<std::uint8_t>(parts[1]);
  *target = static_cast<std::uint8_t>(parts[2]);
  *lun = static_cast<std::uint8_t>(parts[3]);
  return true;
}

}  // namespace

std::unique_ptr<Target> OpenTarget(std::string_view name, std::string* error) {
  std::string_view address = name;
  if (address.rfind("raw:", 0) == 0) address.remove_prefix(4);
  if (std::optional<cdbxfer::Absl> absl = cdbxfer::ParseAbsl(address)) {
    return std::make_unique<RawTarget>(std::string(name), *absl);
  }
  if (name.rfind("virtual:", 0) == 0) {
    unsigned port = 0;
    std::uint8_t path = 0, target = 0, lun = 0;
    if (ParseVirtualAddress(name.substr(8), &port, &path, &target, &lun)) {
      return std::make_unique<VirtualTarget>(std::string(name), port, path, target, lun);
    }
  }
  *error = "unknown target \"" + std::string(name) +
           "\" (a device is named BOARD:BUS:ID:LUN or raw:BOARD:BUS:ID:LUN, a virtual "
           "changer virtual:PORT:TARGET or virtual:PORT:BUS:TARGET:LUN)";
  return nullptr;
}

}  // namespace tessera::tools
