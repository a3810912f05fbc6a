#include "platform/service_manager.h"

#include "platform/file_replace.h"
#include "platform/process_start_time.h"
#include "platform/trusted_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/registry.h"

namespace tessera::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadyFdVariable = "TESSERA_SERVICE_READY_FD";
// StartService holds the service's lock while it waits, so another call on the same service can
// block for about this long.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kKillTimeout = std::chrono::seconds(5);
// Used when the ready pipe closes without a byte: a program still alive after this time counts as
// started, one gone within it as aborted.
constexpr auto kExitGrace = std::chrono::milliseconds(200);

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

ScHandle FailHandle(DWORD error) {
  SetLastError(error);
  return ScHandle();
}

// ASCII only and independent of the locale, so one service name gives the same run files in every
// process. Bytes from 0x80 up pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// The length limit counts bytes, not characters. Backslash would split the name into several
// registry keys, and slash is a path separator. Because c is unsigned, bytes from 0x80 up are not
// mistaken for control characters and are accepted.
bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

// The service's name as a file name: lower case (names are
// case-insensitive), every byte outside [a-z0-9_-] as %XX.
std::string RunFileStem(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char raw : name) {
    auto c = static_cast<unsigned char>(Lower(raw));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      // '%' is itself escaped, as %25, so two names that differ in more than case cannot share a
      // file. "My Svc" becomes "my%20svc"; for the space, 0x20 >> 4 gives '2' and 0x20 & 0xF gives
      // '0'.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

fs::path ServicesRunDir() {
  fs::path dir = RunDir() / "services";
  std::error_code ec;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), FolderModeIn(dir.parent_path()));
  return dir;
}

fs::path PidFile(std::string_view name) { return ServicesRunDir() / (RunFileStem(name) + ".pid"); }

// Identifies one process: a pid alone may be reused, so it counts only together with the process's
// start time.
struct RunRecord {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

// A missing, unreadable or malformed file gives nullopt, the same as "not running". Zero and
// negative pids are refused because kill() would take them for a process group or for every
// process.
std::optional<RunRecord> ReadRunRecord(std::string_view name) {
  std::ifstream in(PidFile(name));
  RunRecord record;
  long long pid = 0;
  if (!(in >> pid >> record.start) || pid <= 0) return std::nullopt;
  record.pid = static_cast<pid_t>(pid);
  return record;
}

bool WriteRunRecord(std::string_view name, const RunRecord& record) {
  return ReplaceFileContents(PidFile(name), std::to_string(record.pid) + ' ' +
                                                std::to_string(record.start) + '\n');
}

void RemoveRunRecord(std::string_view name) {
  std::error_code ec;
  fs::remove(PidFile(name), ec);
}

// With "500 9000" on record, a process 500 whose start time is 12000 is another program that got
// the same pid, and the result is false. It is false as well when no start time can be read for
// the pid.
bool RecordAlive(const RunRecord& record) {
  std::optional<std::uint64_t> start = ProcessStartTime(record.pid);
  return start && *start == record.start;
}

// The running program of the service, or nullopt; a stale record is removed.
std::optional<RunRecord> RunningProgram(std::string_view name) {
  std::optional<RunRecord> record = ReadRunRecord(name);
  if (!record) return std::nullopt;
  if (RecordAlive(*record)) return record;
  RemoveRunRecord(name);
  return std::nullopt;
}

// Serialises start, stop and delete of one service across processes.
class ServiceLock {
 public:
  explicit ServiceLock(std::string_view name) {
    fs::path file = ServicesRunDir() / (RunFileStem(name) + ".lock");
    fd_ = OpenOwnFile(file, O_RDWR | O_CREAT);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
      }
    }
  }
  ~ServiceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  int fd_ = -1;
};

std::string ServiceKeyPath(std::string_view name) {
  std::string path(kServicesKey);
  path += '\\';
  path += name;
  return path;
}

// Works depth first: the children go before the key itself. The first failure ends the walk and is
// returned, with the children deleted so far already gone.
DWORD DeleteTree(const reg::RegKey& parent, std::string_view subkey) {
  reg::RegKey key;
  DWORD rc = reg::OpenKey(parent, subkey, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::string child;
  // The index stays 0 because each pass removes the first child and the next one takes its place.
  // Returning on failure also keeps the loop from meeting the same child endlessly.
  while (reg::EnumKey(key, 0, &child) == ERROR_SUCCESS) {
    rc = DeleteTree(key, child);
    if (rc != ERROR_SUCCESS) return rc;
  }
  key.Close();
  return reg::DeleteKey(parent, subkey);
}

DWORD DeleteServiceKey(std::string_view name) {
  reg::RegKey services;
  DWORD rc = reg::OpenKey(reg::RegKey::LocalMachine(), kServicesKey, &services);
  if (rc != ERROR_SUCCESS) return rc;
  return DeleteTree(services, name);
}

// A missing flag and a flag of 0 both mean "not marked".
bool MarkedForDeletion(const reg::RegKey& key) {
  DWORD flag = 0;
  return reg::QueryDword(key, "DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
}

// Opens the service's key. On success *marked tells whether it is marked for
// deletion; a marked service that has stopped is removed here and reported
// as missing.
// Rights that only look. A handle with no others changes nothing: not the
// keys a first use makes, not the removal of services marked for deletion
// (another handle's use does it), not even a store where there is none.
constexpr DWORD kManagerLookRights = SC_MANAGER_CONNECT | 0x0004 /* ENUMERATE_SERVICE */ |
                                     0x0010 /* QUERY_LOCK_STATUS */;
constexpr DWORD kServiceLookRights = 0x0001 /* QUERY_CONFIG */ | SERVICE_QUERY_STATUS |
                                     0x0008 /* ENUMERATE_DEPENDENTS */ | 0x0080 /* INTERROGATE */;

bool OnlyLooks(DWORD access, DWORD look_rights) { return (access & ~look_rights) == 0; }

bool StoreExists() {
  std::error_code ec;
  return fs::exists(RegistryPathName(), ec);
}

// A service marked for deletion whose program has ended is gone: its key is
// removed, unless the caller only looks (`may_write` false).
DWORD OpenServiceKey(std::string_view name, reg::RegKey* key, bool* marked,
                     bool may_write = true) {
  if (!may_write && !StoreExists()) return ERROR_SERVICE_DOES_NOT_EXIST;
  DWORD rc = reg::OpenKey(reg::RegKey::LocalMachine(), ServiceKeyPath(name), key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  *marked = MarkedForDeletion(*key);
  if (*marked && !RunningProgram(name)) {
    key->Close();
    if (may_write) DeleteServiceKey(name);
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  return ERROR_SUCCESS;
}

// Finishes deletions whose program ended without a stop through ControlService, such as one that
// exited by itself.
void SweepDeletedServices() {
  reg::RegKey services;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), kServicesKey, &services) != ERROR_SUCCESS) return;
  // Names are collected first and handled after the loop, since removing keys during the
  // enumeration would shift the indexes and skip entries.
  std::vector<std::string> marked;
  std::string name;
  for (DWORD i = 0; reg::EnumKey(services, i, &name) == ERROR_SUCCESS; ++i) {
    reg::RegKey key;
    if (reg::OpenKey(services, name, &key) == ERROR_SUCCESS && MarkedForDeletion(key)) {
      marked.push_back(name);
    }
  }
  for (const std::string& service : marked) {
    ServiceLock lock(service);
    reg::RegKey key;
    bool is_marked = false;
    // Called for its side effect: under the lock it looks at the flag and the program again, and
    // removes the key only if the service is still marked and has stopped.
    OpenServiceKey(service, &key, &is_marked);
  }
}

// The handle is judged before the right, so a closed or manager handle gives ERROR_INVALID_HANDLE
// whatever its access bits. A right of 0 checks the handle alone.
bool CheckService(const ScHandle& service, DWORD right) {
  if (!service.valid() || service.kind() != ScHandle::Kind::kService) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  if ((service.access() & right) != right) return Fail(ERROR_ACCESS_DENIED);
  return true;
}

// The image file that an image path leads to, inside system32.
std::optional<fs::path> ResolveImagePath(std::string_view image_path) {
  std::string path(image_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  const fs::path system = fs::path(SystemDir()).lexically_normal();
  std::string rest;
  std::string system_prefix = system.string();
  if (!system_prefix.empty() && system_prefix.back() != '/') system_prefix += '/';
  // The order of the cases matters. The real system directory and "/SystemRoot/System32/" also
  // begin with '/', so they must be tried before the plain '/' case, which would put the whole
  // path below system32 a second time.
  if (path.compare(0, system_prefix.size(), system_prefix) == 0) {
    rest = path.substr(system_prefix.size());
  } else if (StartsWithNoCase(path, "%SystemRoot%/System32/")) {
    rest = path.substr(22);
  } else if (StartsWithNoCase(path, "/SystemRoot/System32/")) {
    rest = path.substr(21);
  } else if (StartsWithNoCase(path, "System32/")) {
    rest = path.substr(9);
  } else if (!path.empty() && path[0] == '/') {
    // Any other rooted path counts from system32: "\drivers\x.sys" gives "drivers/x.sys".
    rest = path.substr(1);
  } else {
    return std::nullopt;
  }
  fs::path relative = fs::path(rest).lexically_normal();
  // An absolute right-hand side would replace `system` in the join below instead of extending it.
  // A rest can still be absolute when the path had a doubled separator, as in "\\\\x".
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const fs::path& part : relative) {
    // After normalisation ".." remains only where the path climbs above its start:
    // "drivers/../x.sys" has become "x.sys" and passes, while "../x.sys" is refused.
    if (part == "..") return std::nullopt;
  }
  return system / relative;
}

// Reads the program path out of an image file.
DWORD ReadImageProgram(const fs::path& image, fs::path* program) {
  std::ifstream in(image);
  if (!in) return ERROR_FILE_NOT_FOUND;
  std::string line;
  while (std::getline(in, line)) {
    // '\r' is trimmed with the blanks, so image files with Windows line ends work: "  bin/drv \r"
    // yields "bin/drv". Blanks inside the path are kept, and nothing after it is split off as an
    // argument.
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    std::size_t end = line.find_last_not_of(" \t\r");
    fs::path named = line.substr(begin, end - begin + 1);
    *program = named.is_absolute() ? named : image.parent_path() / named;
    return ERROR_SUCCESS;
  }
  return ERROR_BAD_FORMAT;
}

// Translates the errno that a failed execve sends over the ready pipe. The codes for a missing and
// a non-executable program match those StartService gives from its own checks.
DWORD ExecErrorToWin32(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Returns true only when all `len` bytes have arrived. End of file and a read error both give
// false, which SpawnService uses to notice a pipe closed without a word.
bool ReadFull(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    ssize_t got = ::read(fd, p, len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
}

// Gives up silently on an error; the reader notices it as a short read. It runs in forked
// children, so it may use only async-signal-safe calls.
void WriteFull(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    ssize_t put = ::write(fd, p, len);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    p += put;
    len -= static_cast<std::size_t>(put);
  }
}

// Polls, because the program is not a child of this process and waitpid cannot be used on it. The
// state is checked before the deadline, so a program already gone gives true even with a limit of
// zero.
bool WaitForExit(const RunRecord& record, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (RecordAlive(record)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `program` detached and waits until it is ready. On success *record
// holds the running program.
//
// Two pipes, so that nothing the program writes can be taken for the
// launcher's word: the intermediate child reports the program's pid on the
// launch pipe; the program itself (or its failed exec) speaks only on the
// ready pipe.
DWORD SpawnService(std::string_view name, const fs::path& program, RunRecord* record) {
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are allowed.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const fs::path log = ServicesRunDir() / (RunFileStem(name) + ".log");
  const int log_fd = OpenOwnFile(log, O_WRONLY | O_CREAT | O_APPEND);
  int launch_fds[2] = {-1, -1};
  int ready_fds[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {null_fd, log_fd, launch_fds[0], launch_fds[1], ready_fds[0], ready_fds[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (null_fd < 0 || log_fd < 0 || ::pipe2(launch_fds, O_CLOEXEC) < 0 ||
      ::pipe2(ready_fds, O_CLOEXEC) < 0) {
    close_all();
    return ERROR_GEN_FAILURE;
  }
  constexpr int kChildReadyFd = 3;
  std::string program_text = program.string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TESSERA_MACHINE=") ||
        entry.starts_with(std::string(kReadyFdVariable) + "=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back("TESSERA_MACHINE=" + MachineRoot().string());
  env_text.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(kChildReadyFd));
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {program_text.data(), nullptr};
  timespec launch_delay{};
  if (const char* delay = std::getenv("TESSERA_SERVICE_LAUNCH_DELAY_MS")) {
    const long ms = std::strtol(delay, nullptr, 10);
    if (ms > 0 && ms < 10000) launch_delay = {ms / 1000, (ms % 1000) * 1000000};
  }

  pid_t child = ::fork();
  if (child < 0) {
    close_all();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      if (ready_fds[1] == kChildReadyFd) {
        ::fcntl(kChildReadyFd, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
      } else {
        ::dup2(ready_fds[1], kChildReadyFd);  // dup2 clears close-on-exec
      }
      ::close_range(kChildReadyFd + 1, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, envp.data());
      int err = errno;
      char tag = 'E';
      WriteFull(kChildReadyFd, &tag, 1);
      WriteFull(kChildReadyFd, &err, sizeof(err));
      ::_exit(127);
    }
    if (launch_delay.tv_sec != 0 || launch_delay.tv_nsec != 0) ::nanosleep(&launch_delay, nullptr);
    char tag = grandchild > 0 ? 'P' : 'F';
    WriteFull(launch_fds[1], &tag, 1);
    WriteFull(launch_fds[1], &grandchild, sizeof(grandchild));
    ::_exit(0);
  }
  ::close(null_fd);
  ::close(log_fd);
  ::close(launch_fds[1]);
  ::close(ready_fds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  char tag = 0;
  pid_t pid = 0;
  const bool launched =
      ReadFull(launch_fds[0], &tag, 1) && tag == 'P' && ReadFull(launch_fds[0], &pid, sizeof(pid));
  ::close(launch_fds[0]);
  const int rd = ready_fds[0];
  if (!launched) {
    ::close(rd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  record->pid = pid;
  std::optional<std::uint64_t> start = ProcessStartTime(pid);
  record->start = start.value_or(0);
  if (start) WriteRunRecord(name, *record);

  DWORD result = ERROR_SUCCESS;
  pollfd p{rd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kReadyTimeout).count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    result = ERROR_SERVICE_REQUEST_TIMEOUT;
  } else if (!ReadFull(rd, &tag, 1)) {
    // Closed without a word: started if it still runs. A program that is
    // exiting closes its files a moment before it is seen to be gone.
    if (!start || WaitForExit(*record, kExitGrace)) result = ERROR_PROCESS_ABORTED;
  } else if (tag == 'E') {
    int err = 0;
    result = ReadFull(rd, &err, sizeof(err)) ? ExecErrorToWin32(err) : ERROR_GEN_FAILURE;
  }
  ::close(rd);
  if (result == ERROR_SUCCESS && !start) result = ERROR_PROCESS_ABORTED;
  if (result != ERROR_SUCCESS) {
    if (start && RecordAlive(*record)) ::kill(pid, SIGKILL);
    RemoveRunRecord(name);
  }
  return result;
}

// Exit codes, check point and wait hint are reported as 0. The pending states do not occur here: a
// service is either running or stopped.
void FillStatus(const reg::RegKey& key, bool running, ServiceStatus* status) {
  DWORD type = SERVICE_KERNEL_DRIVER;
  reg::QueryDword(key, "Type", &type);
  *status = ServiceStatus{};
  status->dwServiceType = type;
  status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
  status->dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
}

}  // namespace

// The source is reset to kNone; a defaulted move would copy the kind and leave two valid handles.
ScHandle::ScHandle(ScHandle&& other) noexcept
    : kind_(other.kind_), access_(other.access_), name_(std::move(other.name_)) {
  other.kind_ = Kind::kNone;
  other.access_ = 0;
}

ScHandle& ScHandle::operator=(ScHandle&& other) noexcept {
  // Without this test, moving a handle onto itself would invalidate it.
  if (this != &other) {
    kind_ = other.kind_;
    access_ = other.access_;
    name_ = std::move(other.name_);
    other.kind_ = Kind::kNone;
    other.access_ = 0;
  }
  return *this;
}

// Only clears the fields, since a handle holds no key, lock or process. The service keeps running,
// and a second Close has no effect.
void ScHandle::Close() {
  kind_ = Kind::kNone;
  access_ = 0;
  name_.clear();
}

ScHandle OpenSCManager(std::string_view machine_name, std::string_view database_name,
                       DWORD desired_access) {
  if (!machine_name.empty() || (!database_name.empty() && database_name != "ServicesActive")) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  if (OnlyLooks(desired_access, kManagerLookRights)) {
    SetLastError(ERROR_SUCCESS);
    return ScHandle(ScHandle::Kind::kManager, desired_access, "");
  }
  reg::RegKey services;
  DWORD rc = reg::CreateKey(reg::RegKey::LocalMachine(), kServicesKey, &services);
  if (rc != ERROR_SUCCESS) return FailHandle(rc);
  // The system event log's key, where services register their event sources;
  // Windows has it from installation on.
  reg::RegKey event_log;
  reg::CreateKey(services, "EventLog\\System", &event_log);
  services.Close();
  SweepDeletedServices();
  SetLastError(ERROR_SUCCESS);
  return ScHandle(ScHandle::Kind::kManager, desired_access, "");
}

// Checks for an existing service and writes the new key under one lock, so two processes creating
// the same name cannot both succeed. service_type and error_control are stored as given; only
// start_type is range-checked.
ScHandle CreateService(const ScHandle& manager, std::string_view service_name,
                       std::string_view display_name, DWORD desired_access, DWORD service_type,
                       DWORD start_type, DWORD error_control, std::string_view binary_path_name) {
  if (!manager.valid() || manager.kind() != ScHandle::Kind::kManager) {
    return FailHandle(ERROR_INVALID_HANDLE);
  }
  if ((manager.access() & SC_MANAGER_CREATE_SERVICE) == 0) return FailHandle(ERROR_ACCESS_DENIED);
  if (!ValidServiceName(service_name) || binary_path_name.empty() ||
      start_type > SERVICE_DISABLED) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  ServiceLock lock(service_name);
  reg::RegKey existing;
  bool marked = false;
  DWORD rc = OpenServiceKey(service_name, &existing, &marked);
  if (rc == ERROR_SUCCESS) {
    return FailHandle(marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  }
  if (rc != ERROR_SERVICE_DOES_NOT_EXIST) return FailHandle(rc);

  reg::Transaction transaction;
  if (transaction.status() != ERROR_SUCCESS) return FailHandle(transaction.status());
  reg::RegKey key;
  rc = reg::CreateKey(reg::RegKey::LocalMachine(), ServiceKeyPath(service_name), &key);
  // The copy supplies the terminating zero, which a string_view need not have. The stored value
  // includes it, hence size() + 1: a path of 20 bytes is stored as 21.
  std::string image(binary_path_name);
  auto image_bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(image.c_str()), image.size() + 1);
  // Each step runs only if the previous ones succeeded, so rc keeps the first error, and Commit is
  // reached only with all values written.
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, "Type", service_type);
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, "Start", start_type);
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, "ErrorControl", error_control);
  if (rc == ERROR_SUCCESS) rc = reg::SetValue(key, "ImagePath", reg::REG_EXPAND_SZ, image_bytes);
  if (rc == ERROR_SUCCESS) {
    rc = reg::SetString(key, "DisplayName", display_name.empty() ? service_name : display_name);
  }
  key.Close();
  if (rc == ERROR_SUCCESS) rc = transaction.Commit();
  if (rc != ERROR_SUCCESS) return FailHandle(rc);
  SetLastError(ERROR_SUCCESS);
  return ScHandle(ScHandle::Kind::kService, desired_access, std::string(service_name));
}

ScHandle OpenService(const ScHandle& manager, std::string_view service_name, DWORD desired_access) {
  if (!manager.valid() || manager.kind() != ScHandle::Kind::kManager) {
    return FailHandle(ERROR_INVALID_HANDLE);
  }
  if (!ValidServiceName(service_name)) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  const bool looks = OnlyLooks(desired_access, kServiceLookRights);
  if (looks && !StoreExists()) return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
  ServiceLock lock(service_name);
  reg::RegKey key;
  bool marked = false;
  DWORD rc = OpenServiceKey(service_name, &key, &marked, !looks);
  if (rc != ERROR_SUCCESS) return FailHandle(rc);
  SetLastError(ERROR_SUCCESS);
  return ScHandle(ScHandle::Kind::kService, desired_access, std::string(service_name));
}

bool StartService(const ScHandle& service) {
  if (!CheckService(service, SERVICE_START)) return false;
  ServiceLock lock(service.name());
  reg::RegKey key;
  bool marked = false;
  DWORD rc = OpenServiceKey(service.name(), &key, &marked);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  if (marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  DWORD start_type = SERVICE_DEMAND_START;
  reg::QueryDword(key, "Start", &start_type);
  if (start_type == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  if (RunningProgram(service.name())) return Fail(ERROR_SERVICE_ALREADY_RUNNING);

  std::string image_path;
  rc = reg::QueryString(key, "ImagePath", &image_path);
  if (rc != ERROR_SUCCESS) return Fail(rc == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : rc);
  std::optional<fs::path> image = ResolveImagePath(image_path);
  if (!image) return Fail(ERROR_PATH_NOT_FOUND);
  fs::path program;
  rc = ReadImageProgram(*image, &program);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  if (::access(program.c_str(), F_OK) != 0) return Fail(ERROR_FILE_NOT_FOUND);
  if (::access(program.c_str(), X_OK) != 0) return Fail(ERROR_ACCESS_DENIED);
  // Whoever could change the image file or the program would have it run as
  // this user (root, or the service's user).
  for (const fs::path& trusted : {*image, program}) {
    if (std::string why; !IsTrustedPath(trusted, &why)) {
      std::fprintf(stderr, "the service %s is not started: %s, so it could run a program of "
                   "someone else's choosing\n", service.name().c_str(), why.c_str());
      return Fail(ERROR_ACCESS_DENIED);
    }
  }

  RunRecord record;
  rc = SpawnService(service.name(), program, &record);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ControlService(const ScHandle& service, DWORD control, ServiceStatus* status) {
  if (control == SERVICE_CONTROL_INTERROGATE) {
    if (!CheckService(service, SERVICE_QUERY_STATUS)) return false;
  } else if (control == SERVICE_CONTROL_STOP) {
    if (!CheckService(service, SERVICE_STOP)) return false;
  } else {
    // An unknown control needs no right, but an invalid handle is still reported before the
    // invalid parameter.
    if (!CheckService(service, 0)) return false;
    return Fail(ERROR_INVALID_PARAMETER);
  }
  ServiceLock lock(service.name());
  reg::RegKey key;
  bool marked = false;
  DWORD rc = OpenServiceKey(service.name(), &key, &marked);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  std::optional<RunRecord> running = RunningProgram(service.name());
  if (!running) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (control == SERVICE_CONTROL_INTERROGATE) {
    if (status != nullptr) FillStatus(key, true, status);
    SetLastError(ERROR_SUCCESS);
    return true;
  }

  ::kill(running->pid, SIGTERM);
  if (!WaitForExit(*running, kStopTimeout)) {
    ::kill(running->pid, SIGKILL);
    // If even SIGKILL does not end the program in time, its record stays and the service still
    // counts as running. The lock is held throughout, up to about 15 seconds.
    if (!WaitForExit(*running, kKillTimeout)) return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  RemoveRunRecord(service.name());
  // Reads the service type from the key, so it must come before the key is closed and perhaps
  // deleted.
  if (status != nullptr) FillStatus(key, false, status);
  key.Close();
  // Completes a DeleteService that found the program running and could only set the flag.
  if (marked) DeleteServiceKey(service.name());
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool DeleteService(const ScHandle& service) {
  if (!CheckService(service, SERVICE_DELETE)) return false;
  ServiceLock lock(service.name());
  reg::RegKey key;
  bool marked = false;
  DWORD rc = OpenServiceKey(service.name(), &key, &marked);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  if (marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (RunningProgram(service.name())) {
    // The key must stay while the program runs, because a stop has to open it. The flag makes
    // further starts fail until the key is removed.
    rc = reg::SetDword(key, "DeleteFlag", 1);
  } else {
    key.Close();
    rc = DeleteServiceKey(service.name());
  }
  if (rc != ERROR_SUCCESS) return Fail(rc);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool QueryServiceStatus(const ScHandle& service, ServiceStatus* status) {
  if (!CheckService(service, SERVICE_QUERY_STATUS)) return false;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ServiceLock lock(service.name());
  reg::RegKey key;
  bool marked = false;
  DWORD rc = OpenServiceKey(service.name(), &key, &marked,
                            !OnlyLooks(service.access(), kServiceLookRights));
  if (rc != ERROR_SUCCESS) return Fail(rc);
  FillStatus(key, RunningProgram(service.name()).has_value(), status);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace tessera::platform
