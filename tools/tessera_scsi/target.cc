#include "tools/tessera_scsi/target.h"

#include "outside/cdbxfer/absl.h"
#include "outside/cdbxfer/cdbxfer.h"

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

}  // namespace

std::unique_ptr<Target> OpenTarget(std::string_view name, std::string* error) {
  std::string_view address = name;
  if (address.rfind("raw:", 0) == 0) address.remove_prefix(4);
  if (std::optional<cdbxfer::Absl> absl = cdbxfer::ParseAbsl(address)) {
    return std::make_unique<RawTarget>(std::string(name), *absl);
  }
  *error = "unknown target \"" + std::string(name) +
           "\" (a device is named BOARD:BUS:ID:LUN or raw:BOARD:BUS:ID:LUN)";
  return nullptr;
}

}  // namespace tessera::tools
