#include "tools/tessera_bench/port_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "config_store/trace_log.h"
#include "emulation/adapter_description.h"
#include "emulation/emulator_state.h"
#include "emulation/request_entry.h"
#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "port_client/portlink.h"
#include "port_driver/remote_device_port.h"
#include "raw_scsi/absl.h"
#include "tools/tessera_bench/library_layout.h"

namespace tessera::bench {
namespace {

constexpr int kAnswerFd = 3;
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

std::string Win32(const char* step) {
  return std::string(step) + " failed (error " + std::to_string(GetLastError()) + ")";
}

bool ParsePhysical(const std::string& text, std::size_t libraries,
                   std::vector<emulation::Absl>* out) {
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const std::optional<cdbxfer::Absl> a = cdbxfer::ParseAbsl(item);
    if (!a) return false;
    out->push_back({static_cast<std::uint16_t>(a->board), static_cast<std::uint16_t>(a->bus),
                    static_cast<std::uint16_t>(a->id), static_cast<std::uint16_t>(a->lun)});
  }
  return out->size() == libraries;
}

// The adapter description of the layout's virtual libraries, as the
// emulation's start-up makes it. Returns an empty string or what failed.
std::string DescribeAdapter(const Layout& layout, emulation::EmulatorState& state,
                            std::uint8_t** bus_info) {
  if (emulation::BuildAdapterDescription(&state.Capabilities, &state.BusInfoTemplate, bus_info) !=
      0) {
    return "building the adapter description failed";
  }
  const std::vector<VirtualLibrary> libraries = VirtualLibraries(layout);
  DWORD key = 0;
  if (emulation::CreateAdapter(state.BusInfoTemplate.get(), 1, static_cast<DWORD>(libraries.size()),
                               &key) != 0 ||
      emulation::SetAdapterUid(key, kAdapterUid) != 0) {
    return "creating the adapter failed";
  }
  const TesseraDeviceInfo& physical = state.Table.Devices[0];
  for (const VirtualLibrary& v : libraries) {
    // Beyond the listed changers the description is full (122); those
    // changers are served all the same.
    const DWORD error = emulation::CreateChanger(
        key, v.target_id,
        std::span<const char>(physical.Description, emulation::kIdentificationLength));
    if (error != 0 && error != 122) return "describing a changer failed";
  }
  return {};
}

// The SCSI port number the driver gave the port of `uid`.
bool QueryScsiPort(const char* uid, unsigned* port) {
  platform::DeviceHandle control = platform::CreateFile(rdp::kControlDevicePath);
  if (!control) return false;
  rdp::DosDeviceNameBuffer names{};
  std::strncpy(names.Uid, uid, sizeof(names.Uid) - 1);
  auto bytes = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&names), sizeof(names));
  DWORD returned = 0;
  if (!platform::DeviceIoControl(control, rdp::IOCTL_REMOTE_DEVICE_GET_DOSDEVICE_NAME, bytes, bytes,
                                 &returned)) {
    return false;
  }
  return std::sscanf(names.ScsiPortName, "\\\\.\\Scsi%u:", port) == 1;
}

void Answer(std::FILE* answers, const std::string& line) {
  std::fprintf(answers, "%s\n", line.c_str());
  std::fflush(answers);
}

}  // namespace

int ServePort(const std::string& physical_text, const std::string& layout_text) {
  std::FILE* answers = fdopen(kAnswerFd, "w");
  if (answers == nullptr) {
    std::cerr << "tessera-bench: --serve-port is started by the benchmark itself\n";
    return 2;
  }
  const std::optional<Layout> layout = ParseLayout(layout_text);
  if (!layout) {
    Answer(answers, "error --layout does not describe a layout of libraries");
    return 2;
  }
  std::vector<emulation::Absl> physical;
  if (!ParsePhysical(physical_text, layout->libraries.size(), &physical)) {
    Answer(answers,
           "error --serve-port needs one address B:B:T:L per library, separated by commas");
    return 2;
  }

  emulation::EmulatorState& state = emulation::ChgemuState();
  BuildDeviceTable(*layout, state, physical);
  state.Changer = emulation::NewCdbxferChanger();
  LibraryTraceWriter().Initialize();

  std::uint8_t* bus_info = nullptr;
  if (std::string error = DescribeAdapter(*layout, state, &bus_info); !error.empty()) {
    Answer(answers, "error " + error);
    return 1;
  }
  state.PortConfig = std::make_unique<RemoteDevicePortConfig>();
  RemoteDevicePortConfig& config = *state.PortConfig;
  std::memset(&config, 0, sizeof(config));
  config.DevicesControlled = static_cast<std::uint32_t>(VirtualLibraries(*layout).size());
  std::strncpy(config.Uid, kAdapterUid, sizeof(config.Uid) - 1);
  config.RequestCallback = CHGEMUConvertDriverBufferToIOCTL;
  config.AdapterBusInfo = bus_info;

  if (!RDCCreateRemoteDevicePortObject(kAdapterUid) && GetLastError() != 183) {
    Answer(answers, "error " + Win32("creating the port object"));
    return 1;
  }
  if (!RDCRegisterProcessWithDriver()) {
    Answer(answers, "error " + Win32("registering with the driver"));
    return 1;
  }
  unsigned scsi_port = 0;
  if (!RDCConnectToRemoteDevicePortObject(&config)) {
    Answer(answers, "error " + Win32("connecting the port"));
    RDCUnRegisterProcessWithDriver();
    return 1;
  }
  if (!QueryScsiPort(kAdapterUid, &scsi_port)) {
    Answer(answers, "error " + Win32("asking the driver for the SCSI port"));
  } else {
    Answer(answers, "ready " + std::to_string(scsi_port));
    std::string command;
    while (std::getline(std::cin, command)) {
      if (command == "retrace") {
        LibraryTraceWriter().Initialize();
        // PORTLINK reads the debug level when the process registers.
        RDCRegisterProcessWithDriver();
        Answer(answers, std::string("traced ") + (LibraryTraceWriter().enabled() ? "1" : "0"));
      } else {
        Answer(answers, "error unknown command " + command);
      }
    }
  }
  RDCDisconnectFromRemoteDevicePortObject(kAdapterUid);
  RDCUnRegisterProcessWithDriver();
  return 0;
}

PortServer::PortServer(const BenchMachine& machine) : output_(machine.root() / "port-server.out") {
  int commands[2], answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(answers, O_CLOEXEC) != 0) {
    close(commands[0]);
    close(commands[1]);
    throw std::runtime_error("pipe failed");
  }
  commands_ = commands[1];
  answers_ = answers[0];

  std::string physical;
  for (const emulation::Absl& a : machine.physical()) {
    if (!physical.empty()) physical += ',';
    physical += cdbxfer::FormatAbsl({a.Board, a.Bus, a.ScsiId, a.Lun});
  }
  ChildOptions options;
  options.argv = {(ProgramDirectory() / "tessera-bench").string(), "--serve-port", physical,
                  "--layout", FormatLayout(machine.layout())};
  options.output = output_;
  options.stdin_fd = commands[0];
  options.extra_fd = answers[1];
  try {
    process_ = std::make_unique<ChildProcess>(std::move(options));
  } catch (...) {
    close(commands[0]);
    close(answers[1]);
    close(commands_);
    close(answers_);
    throw;
  }
  close(commands[0]);
  close(answers[1]);

  std::string line;
  try {
    line = ReadLine();
  } catch (const std::exception&) {
    line.clear();
  }
  if (std::sscanf(line.c_str(), "ready %u", &scsi_port_) != 1) {
    std::ifstream in(output_);
    std::ostringstream out;
    out << in.rdbuf();
    const std::string why = line.rfind("error ", 0) == 0 ? line.substr(6) : "it did not answer";
    close(commands_);
    close(answers_);
    throw std::runtime_error("the port server did not start: " + why + "\n" + out.str());
  }
}

PortServer::~PortServer() {
  // End of input: the server disconnects (and waits for its workers).
  close(commands_);
  const auto disconnect =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::ScaledWait(2000));
  process_->WaitExit(disconnect + std::chrono::seconds(10));
  process_.reset();
  close(answers_);
}

bool PortServer::Retrace() {
  const char command[] = "retrace\n";
  if (write(commands_, command, sizeof command - 1) != sizeof command - 1) {
    throw std::runtime_error("the port server has gone");
  }
  const std::string line = ReadLine();
  if (line == "traced 1") return true;
  if (line == "traced 0") return false;
  throw std::runtime_error("the port server answered: " + line);
}

std::string PortServer::ReadLine() {
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the port server does not answer");
    pollfd p{answers_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c = 0;
    const ssize_t got = read(answers_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("the port server has gone");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace tessera::bench
