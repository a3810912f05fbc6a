// The six custom actions around installation, modification and removal.
#include <unistd.h>

#include <string>

#include "installer/insthook.h"
#include "installer/message_text.h"
#include "installer/setup_run.h"
#include "installer/string_table.h"
#include "outside/instkit/current_user.h"
#include "outside/instkit/orrin_registry.h"
#include "outside/instkit/service.h"

namespace tessera::insthook {
namespace {

// The codes these actions hand back to the installer; kGoOn is the one that lets it continue.
constexpr std::uint32_t kGoOn = 0;
constexpr std::uint32_t kNoAdminModify = 1602;
constexpr std::uint32_t kNoAdminInstall = 4097;
constexpr std::uint32_t kPrerequisiteMissing = 4099;
constexpr std::uint32_t kFailed = 4115;

constexpr char kOwnProductKey[] = "Brisane";
// Compared with the upper 16 bits of the host's Version. 0x031B0000 >> 16 is 0x031B and passes;
// 0x031AFFFF >> 16 is 0x031A and does not, whatever its lower half.
constexpr std::uint32_t kMinimumRelease = 0x031B;

struct DependentOption {
  const char* product_key;
  const char* property;
  std::uint32_t display_name;
};
// AllowUninstall walks this table from top to bottom, so its order is also the order of the names
// in the refusal message.
constexpr DependentOption kDependentOptions[] = {
    {"Pyrelle", "PYRINSTALLED", 81},
    {"Quenby", "QNBINSTALLED", 87},
    {"Varrow", "VRWINSTALLED", 82},
};

bool IsHostProductType(std::uint16_t type) { return type == 24 || type == 25 || type == 32; }

void SetErrorMessage(MSIHANDLE session, const char* text) {
  MsiSetPropertyA(session, "ERRORMSG", text);
}

// The text behind `id` is used as a printf format, so its placeholders must fit string arguments.
// The result lives in a fixed buffer; a long argument is cut there, not refused.
void SetErrorMessage(MSIHANDLE session, std::uint32_t id, const char* argument) {
  char text[kMessageCapacity];
  FormatMessageText(text, LoadString(id), argument);
  SetErrorMessage(session, text);
}

// The order of the tests matters: `info` is filled by GetStellanProductInfo, so its fields may be
// read only after that call has succeeded.
bool HostProductPasses() {
  instkit::COrrinRegistry registry;
  instkit::StellanProductInfo info{};
  return Settings().host_present() && registry.GetStellanProductInfo(&info) &&
         (info.Version >> 16) >= kMinimumRelease && IsHostProductType(info.ProductType) &&
         registry.IsStellanServerInstalled();
}

// An empty setup directory leaves the working directory as it is. A failed change is logged and
// does not alter the action's result.
void ChangeToSetupDirectory() {
  const std::string& dir = Settings().setup_dir();
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) Settings().Log("cannot enter " + dir);
}

// Keeps exceptions inside the extern "C" exports: whatever the action throws becomes kFailed.
template <typename Action>
std::uint32_t Guarded(Action action) {
  try {
    return action();
  } catch (...) {
    return kFailed;
  }
}

}  // namespace
}  // namespace tessera::insthook

using namespace tessera::insthook;

extern "C" {

uint32_t PreInstall(MSIHANDLE) { return kGoOn; }

uint32_t AllowInstall(MSIHANDLE session) {
  return Guarded([&] {
    tessera::instkit::CService engine(1), devices(0);
    // Must come before the checks below, because HostProductPasses and the service names read
    // Settings().
    SetUpSettings(session, false);
    ReportStatus(1, 1);
    if (!tessera::instkit::CCurrentUser().IsAdministrator()) {
      ReportStatus(1, 3);
      SetErrorMessage(session, LoadString(kStrNeedAdministrator));
      return kNoAdminInstall;
    }
    if (!HostProductPasses()) {
      ReportStatus(14, 3, /*detailed=*/true);
      ReportStatus(1, 3);
      SetErrorMessage(session, kStrHostMissing, LoadString(kStrOptionName));
      return kPrerequisiteMissing;
    }
    // Running services do not refuse the installation; they only leave a text in SERVICEMSG. The
    // second service is asked about only when the first is not started.
    if (engine.IsStarted(Settings().service_name(engine.kind())) ||
        devices.IsStarted(Settings().service_name(devices.kind()))) {
      MsiSetPropertyA(session, "SERVICEMSG", LoadString(kStrServicesRunning));
    }
    return kGoOn;
  });
}

uint32_t PostInstall(MSIHANDLE session) {
  return Guarded([&] {
    SetUpSettings(session, false);
    CallConfigurationLibrary("PARTCFGInstallDriver");
    std::uint32_t result = kGoOn;
    std::string patch = GetProperty(session, "PATCH", 256);
    // A maintenance run with an empty PATCH skips registration and still succeeds. A first
    // installation, or maintenance with PATCH set to "fix-1", goes on to RegisterProduct.
    if (patch.empty() && MsiGetMode(session, MSIRUNMODE_MAINTENANCE)) {
      ChangeToSetupDirectory();
    } else if (tessera::instkit::COrrinRegistry().RegisterProduct(
                   kOwnProductKey, LoadString(kStrOptionName)) != 0) {
      ReportStatus(16, 3);
      // The product's text, placeholders and all, as it has always been shown.
      SetErrorMessage(session, LoadString(kStrRegisterFailed));
      result = kFailed;
    } else {
      ChangeToSetupDirectory();
    }
    // Sent on failure too, so a failed registration reports 16, 3 and then 4, 2.
    ReportStatus(4, 2);
    return result;
  });
}

uint32_t AllowModify(MSIHANDLE session) {
  return Guarded([&] {
    if (tessera::instkit::CCurrentUser().IsAdministrator()) return kGoOn;
    SetErrorMessage(session, LoadString(kStrNeedAdministrator));
    return kNoAdminModify;
  });
}

uint32_t AllowUninstall(MSIHANDLE session) {
  return Guarded([&] {
    if (!tessera::instkit::CCurrentUser().IsAdministrator()) {
      SetErrorMessage(session, LoadString(kStrNeedAdministrator));
      return kNoAdminModify;
    }
    tessera::instkit::COrrinRegistry registry;
    std::string names;
    // The loop does not stop at the first hit: each dependent option found gets its property set
    // and its name listed, such as "Pyrelle Option, Varrow Option".
    for (const DependentOption& option : kDependentOptions) {
      if (!registry.IsProductInstalled(option.product_key)) continue;
      MsiSetPropertyA(session, option.property, "TRUE");
      if (!names.empty()) names += ", ";
      names += LoadString(option.display_name);
    }
    if (names.empty()) return kGoOn;
    SetErrorMessage(session, kStrDependentsInstalled, names.c_str());
    return kFailed;
  });
}

// Does not use Guarded: an exception here ends the work but still returns kGoOn, so a failed
// cleanup does not block the removal.
uint32_t PreUninstall(MSIHANDLE session) {
  try {
    SetUpSettings(session, true);
    std::optional<std::uint32_t> removed = CallConfigurationLibrary("PARTCFGUninstall");
    // `removed` is empty when there is no result from the library, and then no message appears. A
    // nonzero result asks for a reboot unless the run is quiet.
    if (removed && *removed != 0 && !Settings().quiet()) {
      InstallerSessionMessageBox(session, LoadString(kStrRebootNeeded));
    }
    tessera::instkit::COrrinRegistry().UnregisterProduct(kOwnProductKey);
  } catch (...) {
  }
  return kGoOn;
}

}  // extern "C"
