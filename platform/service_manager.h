// The service control manager of one machine.
//
// A service is the registry key "SYSTEM\CurrentControlSet\Services\<name>"
// with the values Windows keeps there: "Type", "Start", "ErrorControl"
// (REG_DWORD), "ImagePath" (REG_EXPAND_SZ), "DisplayName" (REG_SZ), and
// "DeleteFlag" (REG_DWORD 1) while the service is marked for deletion.
// Service names are case-insensitive; '/', '\' and control characters are
// refused (ERROR_INVALID_PARAMETER).
//
// Starting a service runs the program that its image file names. The image
// path is resolved inside the machine's system directory: "\drivers\x.sys",
// "System32\drivers\x.sys", "%SystemRoot%\System32\..." and
// "\SystemRoot\System32\..." name system32/drivers/x.sys; an absolute Linux
// path is taken only when it lies inside system32. The image file is text;
// its first line that is neither blank nor starting with '#' is the path of
// the executable (relative paths count from the image file's folder). The
// program runs detached (own session, stdin /dev/null, stdout and stderr
// appended to run/services/<name>.log) with TESSERA_MACHINE set to this
// machine's root, and survives the process that started it.
//
// Readiness: the program finds a file descriptor number in
// TESSERA_SERVICE_READY_FD; it writes one byte there once it serves (a
// program that closes it without writing counts as started while it runs).
// StartService returns when that has happened.
//
// For tests, TESSERA_SERVICE_LAUNCH_DELAY_MS (in the starting process) holds
// the launcher back that long after the program has begun, so that a
// program that is ready at once is ready before the launcher reports it.
//
// Run state: run/services/<name>.pid holds "<pid> <start time>" of the running
// program (the start time from /proc guards against a reused pid). A service
// whose program has died is stopped. Start, stop and delete of one service
// are serialised across processes by run/services/<name>.lock.
//
// Results follow Win32: handle-returning calls give an invalid handle and
// bool calls false, with the Win32 error as the thread's last error.
// Every function may be called from any thread; one ScHandle object is not
// to be used by two threads at once.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32_types.h"

namespace tessera::platform {

// Access rights. Each operation needs the right on its handle
// (ERROR_ACCESS_DENIED otherwise).
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_DELETE = 0x10000;  // DELETE
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Controls and states.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

// A service program that ended before it was ready.
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;

// The root of the service keys under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct ServiceStatus {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// SC_HANDLE: a handle to the manager or to one service. Invalid when
// default-made or when the open failed; CloseServiceHandle is the
// destructor. Movable, not copyable.
class ScHandle {
 public:
  ScHandle() = default;
  ScHandle(ScHandle&& other) noexcept;
  ScHandle& operator=(ScHandle&& other) noexcept;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() = default;

  bool valid() const { return kind_ != Kind::kNone; }
  explicit operator bool() const { return valid(); }
  void Close();

  enum class Kind { kNone, kManager, kService };
  Kind kind() const { return kind_; }
  DWORD access() const { return access_; }
  // The service's name as it was opened (empty for the manager).
  const std::string& name() const { return name_; }

  // For the implementation.
  ScHandle(Kind kind, DWORD access, std::string name)
      : kind_(kind), access_(access), name_(std::move(name)) {}

 private:
  Kind kind_ = Kind::kNone;
  DWORD access_ = 0;
  std::string name_;
};

// OpenSCManager. Only the local machine (empty machine name) and the active
// database (empty) exist: others give ERROR_INVALID_PARAMETER. Completes the
// removal of services that were marked for deletion and have stopped.
ScHandle OpenSCManager(std::string_view machine_name, std::string_view database_name,
                       DWORD desired_access);

// CreateService, without load order group, tag, dependencies, account or
// password. Writes the service key and its values in one transaction.
// ERROR_SERVICE_EXISTS (1073) when the service exists, and
// ERROR_SERVICE_MARKED_FOR_DELETE (1072) while one of that name is marked.
ScHandle CreateService(const ScHandle& manager, std::string_view service_name,
                       std::string_view display_name, DWORD desired_access, DWORD service_type,
                       DWORD start_type, DWORD error_control, std::string_view binary_path_name);

// OpenService: ERROR_SERVICE_DOES_NOT_EXIST (1060) when there is none.
ScHandle OpenService(const ScHandle& manager, std::string_view service_name, DWORD desired_access);

// StartService without arguments. ERROR_SERVICE_ALREADY_RUNNING (1056) when
// it runs, ERROR_SERVICE_MARKED_FOR_DELETE (1072), ERROR_SERVICE_DISABLED
// (1058); ERROR_PATH_NOT_FOUND when the image path does not resolve inside
// system32, ERROR_FILE_NOT_FOUND when the image file or the program is
// missing, ERROR_BAD_FORMAT when the image file names no program,
// ERROR_PROCESS_ABORTED when the program ended before it was ready,
// ERROR_SERVICE_REQUEST_TIMEOUT (1053) when it was not ready within 30 s.
bool StartService(const ScHandle& service);

// ControlService. SERVICE_CONTROL_STOP sends SIGTERM and returns when the
// program has exited (SIGKILL after 10 s); ERROR_SERVICE_NOT_ACTIVE (1062)
// when the service is not running. SERVICE_CONTROL_INTERROGATE reports the
// state. Other controls: ERROR_INVALID_PARAMETER. *status, when given,
// receives the state after the control (unchanged on failure).
bool ControlService(const ScHandle& service, DWORD control, ServiceStatus* status);

// DeleteService: marks the service for deletion; its key goes at once when
// it is stopped, else when it has stopped (at the stop, or at the next call
// of this manager that sees it stopped). ERROR_SERVICE_MARKED_FOR_DELETE
// (1072) when it is marked already.
bool DeleteService(const ScHandle& service);

// QueryServiceStatus: SERVICE_RUNNING or SERVICE_STOPPED. *status must not be
// null (ERROR_INVALID_PARAMETER).
bool QueryServiceStatus(const ScHandle& service, ServiceStatus* status);

}  // namespace tessera::platform
