/*
 * Prepares one simulated library with the command-line tools and runs the real tape engine against
 * it on demand. The constructor describes the library, adds it, splits it and binds a datagram
 * socket. StartEngine hands that socket's path to the engine through NOTIFY_SOCKET and times the
 * wait for READY=1. The driver service is controlled separately, and its ready time is taken on
 * the system clock like the engine's, so the two can be subtracted.
 */
#include "tools/tessera_bench/served_machine.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "port_client/device_map_reader.h"

namespace tessera::bench {
namespace {

using Clock = std::chrono::steady_clock;

Layout OneLibrary(ServedLibrary library) {
  PhysicalSpec physical;
  physical.drives = library.drives;
  physical.slots = library.slots;
  physical.virtual_libraries = library.virtual_libraries;
  Layout layout;
  layout.libraries = {physical};
  return layout;
}

MachineOptions Options(ServedLibrary library) {
  MachineOptions options;
  options.layout = OneLibrary(library);
  return options;
}

std::string Address(const emulation::Absl& a) {
  return std::to_string(a.Board) + ":" + std::to_string(a.Bus) + ":" + std::to_string(a.ScsiId) +
         ":" + std::to_string(a.Lun);
}

// The parts of the split: the drives dealt out in turn, the slots in equal
// runs (the last part takes what is left).
std::vector<std::string> SplitArguments(ServedLibrary library) {
  // The demo library (4 drives, 20 slots, 2 parts) gives "1,3:10" and "2,4:9": drives are numbered
  // from 1, and the last part has 20 - 1 - 10 = 9 slots because the cleaning slot is not counted.
  // The number of parts must not be 0, as the slots are divided by it; the constructor checks that
  // before calling.
  std::vector<std::string> argv = {"tessera", "split", "0"};
  const std::size_t parts = library.virtual_libraries;
  const unsigned slots = library.slots / static_cast<unsigned>(parts);
  for (std::size_t p = 0; p < parts; ++p) {
    std::string drives;
    for (unsigned d = static_cast<unsigned>(p); d < library.drives; d += static_cast<unsigned>(parts)) {
      drives += (drives.empty() ? "" : ",") + std::to_string(d + 1);
    }
    // SLOTS counts a part's own slots: the last slot is the shared cleaning slot.
    const unsigned these =
        p + 1 == parts ? library.slots - 1 - slots * static_cast<unsigned>(p) : slots;
    argv.push_back("--part");
    argv.push_back(drives + ":" + std::to_string(these));
  }
  return argv;
}

}  // namespace

ServedMachine::ServedMachine(std::ostream& progress, ServedLibrary library)
    : machine_(progress, Options(library)) {
  if (library.virtual_libraries == 0 || library.drives < library.virtual_libraries) {
    throw std::invalid_argument("a virtual library needs a drive of its own");
  }
  machine_.SetTracing(false);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before add-library runs.
  std::ofstream(root() / "system32" / "changers.txt")
      << "SIMLIB | BENCH LIBRARY | 0x1 | 0x0 | 1 | " << library.drives << " | " << library.slots
      << " | 2 | 992 | benchmark library\n";
  const std::string address = Address(machine_.physical()[0]);
  if (RunTool({"tessera-engine-config", "add-library", "--address", address, "--probe",
               "--cleaning-slot", std::to_string(library.slots)}) != 0) {
    throw std::runtime_error("tessera-engine-config add-library " + address + " failed");
  }
  if (RunTool(SplitArguments(library)) != 0) throw std::runtime_error("tessera split failed");

  notify_path_ = root() / "run" / "bench-notify";
  notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address_un{};
  address_un.sun_family = AF_UNIX;
  // With `>=` there is still room for the terminating zero that strcpy writes below.
  if (notify_fd_ < 0 || notify_path_.string().size() >= sizeof(address_un.sun_path)) {
    throw std::runtime_error("no notification socket for the tape engine");
  }
  std::strcpy(address_un.sun_path, notify_path_.c_str());
  if (::bind(notify_fd_, reinterpret_cast<const sockaddr*>(&address_un), sizeof address_un) != 0) {
    throw std::runtime_error("cannot bind " + notify_path_.string());
  }
}

// StopEngine can throw, and an exception leaving a destructor would end the program, so it is
// swallowed. The engine is stopped before its notification socket is closed and before the machine
// is destroyed.
ServedMachine::~ServedMachine() {
  try {
    StopEngine();
  } catch (...) {
  }
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

// The first argument is a bare tool name, replaced here by the path Sibling gives. Output goes to
// four files in rotation, so the fifth run uses served-tool-0.out again. Callers treat a result
// other than 0 as failure.
int ServedMachine::RunTool(std::vector<std::string> argv) {
  ChildOptions options;
  argv[0] = Sibling(argv[0]).string();
  options.argv = std::move(argv);
  options.output = root() / ("served-tool-" + std::to_string(runs_++ % 4) + ".out");
  ChildProcess child(std::move(options));
  child.WaitExit(std::chrono::seconds(120));
  return child.Stop();
}

std::chrono::nanoseconds ServedMachine::StartEngine() {
  StopEngine();
  // Datagrams of an earlier engine.
  char drain[512];
  // A READY=1 left over from an earlier engine would otherwise end the wait below at once and give
  // a far too short time.
  while (::recv(notify_fd_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  ChildOptions options;
  options.argv = {Sibling("tapeengine").string()};
  options.output = root() / "tapeengine.out";
  ::setenv("NOTIFY_SOCKET", notify_path_.c_str(), 1);
  const auto start = Clock::now();
  // The child takes NOTIFY_SOCKET from the benchmark's own environment, which holds it just around
  // this call so that tools started later do not inherit it. The clock is read just before, so
  // creating the process counts towards the figure.
  engine_ = std::make_unique<ChildProcess>(options);
  ::unsetenv("NOTIFY_SOCKET");
  const auto give_up = start + std::chrono::seconds(60);
  for (;;) {
    // A datagram wakes the poll at once, so the 10 ms do not coarsen the figure; they set how
    // often a dead engine or the deadline is noticed. Messages without READY=1 are passed over.
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char message[512];
      const ssize_t n = ::recv(notify_fd_, message, sizeof message - 1, 0);
      if (n > 0) {
        const std::string_view text(message, static_cast<std::size_t>(n));
        if (text.find("READY=1") != std::string_view::npos) {
          // The steady clock gives the duration, unaffected by clock changes. The system clock is
          // read as well because the driver's ready time comes from a file time.
          const auto ready = Clock::now();
          engine_ready_at_ = std::chrono::system_clock::now();
          return ready - start;
        }
      }
      continue;
    }
    // On this throw `engine_` stays set, so the next StartEngine or the destructor stops the
    // process.
    if (!engine_->running() || Clock::now() > give_up) {
      throw std::runtime_error("the tape engine did not get ready: " + ReadFile(options.output));
    }
  }
}

// Does nothing without an engine, so StartEngine and the destructor can call it at any time. The
// engine gets up to 30 s to end after SIGTERM before Stop is called.
void ServedMachine::StopEngine() {
  if (!engine_) return;
  if (engine_->running()) ::kill(engine_->pid(), SIGTERM);
  engine_->WaitExit(std::chrono::seconds(30));
  engine_->Stop();
  engine_.reset();
}

void ServedMachine::DriverService(const std::string& verb) {
  if (RunTool({"tessera-service", verb, "vhbadrv"}) != 0) {
    throw std::runtime_error("tessera-service " + verb + " vhbadrv failed");
  }
}

std::chrono::system_clock::time_point ServedMachine::DriverReadyAt() const {
  // The run record is written as the service has said it is ready.
  struct stat st {};
  // Without a run record the result is the clock's epoch, not an error.
  if (::stat((root() / "run" / "services" / "vhbadrv.pid").c_str(), &st) != 0) return {};
  // The nanoseconds are kept because the figures built on this time are fractions of a second.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

int ServedMachine::VirtualPort() const { return VirtualAdapterPort(); }

std::filesystem::path ServedMachine::DevicePath(int target) const {
  return root() / "dev" / ("virtual-" + std::to_string(VirtualPort()) + "-" + std::to_string(target));
}

}  // namespace tessera::bench
