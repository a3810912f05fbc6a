// CSettings: what a set-up run knows about itself and the host product.
//
// Made from a tagSETUP_INFO record and an uninstall flag; Initialize reads
// the set-up settings from the registry (host_keys.h, key "Setup"), all
// optional:
//   "RemoteStatus"        REG_DWORD  nonzero: send status reports
//   "RemoteStatusTarget"  REG_SZ     the Unix datagram socket they go to
//   "StatusReports"       REG_DWORD  nonzero: also the detailed reports
//   "Quiet"               REG_DWORD  nonzero: show no message boxes
//   "AdministratorsGroup" REG_SZ     the group whose members administer
//                                    (default "tessera-admin"; root always does)
//   "TapeEngineService", "DeviceService"  REG_SZ  the host's two services,
//                                    kinds 0 and 1 (defaults "tapeengine",
//                                    "StellanDeviceServer")
// and notes whether the host product is present (its product key exists with
// a home directory). Each line of the run is appended to the log file the
// record names (a Windows path "C:\..." lies under the machine's drive root).
//
// Thread safety: none; one set-up run at a time.
#pragma once

#include <cstdint>
#include <string>

namespace tessera::instkit {

struct tagSETUP_INFO {
  char SetupDir[260];
  char LogFile[260];
  std::uint32_t Number;
};
static_assert(sizeof(tagSETUP_INFO) == 524);

class CSettings {
 public:
  CSettings() = default;
  CSettings(const tagSETUP_INFO& info, bool uninstall);

  // Reads the settings; false when the registry could not be read (the
  // defaults then stay in force).
  bool Initialize();

  bool uninstall() const { return uninstall_; }
  bool remote_status() const { return remote_status_; }
  const std::string& remote_status_target() const { return remote_status_target_; }
  bool status_reports() const { return status_reports_; }
  bool host_present() const { return host_present_; }
  bool quiet() const { return quiet_; }
  const std::string& setup_dir() const { return setup_dir_; }
  const std::string& administrators_group() const { return administrators_group_; }
  // Kind 0 and kind 1.
  const std::string& service_name(int kind) const {
    return kind == 0 ? tape_engine_service_ : device_service_;
  }

  // Appends one line to the run's log file; failures are ignored.
  void Log(const std::string& line) const;

 private:
  bool uninstall_ = false;
  bool remote_status_ = false;
  bool status_reports_ = false;
  bool host_present_ = false;
  bool quiet_ = false;
  std::string remote_status_target_;
  std::string setup_dir_;
  std::string log_file_;
  std::string administrators_group_ = "tessera-admin";
  std::string tape_engine_service_ = "tapeengine";
  std::string device_service_ = "StellanDeviceServer";
};

}  // namespace tessera::instkit
