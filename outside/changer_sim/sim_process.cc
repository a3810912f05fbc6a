/*
 * Starts a simulator process for a library description, waits until the registry shows it, and
 * reads back what it logged. The serial number taken from the description ties everything
 * together: it names the description, state, log and output files under the machine root and
 * identifies the registry entry. Start must succeed before absl() is meaningful; Kill and Stop act
 * on the process that Start created.
 */
#include "outside/changer_sim/sim_process.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "outside/changer_sim/description.h"
#include "platform/machine.h"
#include "raw_scsi/simulated_libraries.h"

namespace tessera::changer_sim::testing {
namespace {

// Takes two digits per byte, so "1b00" gives {0x1b, 0x00}. A last unpaired digit is dropped, and a
// pair that does not begin with a number makes std::stoi throw.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::string ExampleDescription(const std::string& file_name) {
  std::ifstream in(std::filesystem::path(TESSERA_CHANGER_SIM_EXAMPLES) / file_name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SimulatedLibrary::SimulatedLibrary(std::string description, std::vector<std::string> extra_args)
    : description_(std::move(description)), extra_args_(std::move(extra_args)) {
  // The serial number names the files; a description that does not parse
  // (a test of the refusal) still has its "serial" line.
  std::istringstream lines(description_);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    // Later "serial" lines overwrite earlier ones; with none, serial_ stays empty.
    if (words >> key && key == "serial") words >> serial_;
  }
}

SimulatedLibrary::~SimulatedLibrary() = default;

std::filesystem::path SimulatedLibrary::description_file() const {
  return platform::MachineRoot() / "changer-sim" / (serial_ + ".library");
}
std::filesystem::path SimulatedLibrary::state_file() const {
  return platform::MachineRoot() / "changer-sim" / (serial_ + ".state");
}
std::filesystem::path SimulatedLibrary::command_log() const {
  return platform::MachineRoot() / "changer-sim" / (serial_ + ".log");
}
// Gives -1 before the first Start. After Kill or Stop it still gives the old process id, because
// process_ is kept.
pid_t SimulatedLibrary::pid() const { return process_ ? process_->pid() : -1; }

std::string SimulatedLibrary::Output() const {
  std::ifstream in(platform::MachineRoot() / "changer-sim" / (serial_ + ".out"));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool SimulatedLibrary::running() { return process_ && process_->running(); }

bool SimulatedLibrary::Start() {
  std::filesystem::create_directories(description_file().parent_path());
  // A file already there wins over description_, so a second Start, or another object with the
  // same serial number, runs from the file as it stands.
  if (!std::filesystem::exists(description_file())) {
    std::ofstream(description_file()) << description_;
  }
  std::vector<std::string> argv = {tessera::testing::BinPath("changer-sim"), "--command-log",
                                   command_log().string()};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  argv.push_back(description_file().string());
  process_ = std::make_unique<tessera::testing::Subprocess>(
      argv, (platform::MachineRoot() / "changer-sim" / (serial_ + ".out")).string());
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const cdbxfer::SimulatedLibrary& lib : cdbxfer::ListSimulatedLibraries()) {
      // The serial number alone is not enough: a simulator ended by SIGKILL cannot remove its
      // entry, so an old one may still be listed with the former process id and address.
      if (lib.serial == serial_ && lib.process_id == static_cast<DWORD>(process_->pid())) {
        absl_ = lib.absl;
        return true;
      }
    }
    // An early exit fails at once instead of using up the 30 seconds.
    if (!process_->running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void SimulatedLibrary::Kill() {
  if (!process_) return;
  process_->Kill();
  process_->Wait();
}

// Blocks until the process exits, with no time limit; -1 means that Start was never called.
int SimulatedLibrary::Stop() {
  if (!process_) return -1;
  process_->Signal(SIGTERM);
  return process_->WaitExitCode();
}

std::vector<LoggedCommand> ReadCommandLog(const std::filesystem::path& file) {
  std::vector<LoggedCommand> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    LoggedCommand c;
    int pid = 0;
    unsigned op = 0, status = 0, key = 0, asc = 0, ascq = 0;
    unsigned long long start = 0, end = 0;
    int used = 0;
    // %n does not count towards sscanf's result, so a line cut off before "cdb=" can still return
    // 8. In that case used stays 0 and the line is skipped; otherwise used is the offset of the
    // first CDB digit.
    if (std::sscanf(line.c_str(),
                    "pid=%d op=0x%x start=%llu end=%llu status=0x%x sense=%x/%x/%x cdb=%n", &pid,
                    &op, &start, &end, &status, &key, &asc, &ascq, &used) != 8 ||
        used == 0) {
      continue;
    }
    std::istringstream rest(line.substr(static_cast<std::size_t>(used)));
    std::string cdb, out_field;
    rest >> cdb >> out_field;
    c.pid = pid;
    c.op = static_cast<std::uint8_t>(op);
    c.start = start;
    c.end = end;
    c.status = static_cast<std::uint8_t>(status);
    c.sense = {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(asc),
               static_cast<std::uint8_t>(ascq)};
    c.cdb = FromHex(cdb);
    // The field is optional; without it data_out stays empty.
    if (out_field.rfind("out=", 0) == 0) c.data_out = FromHex(out_field.substr(4));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tessera::changer_sim::testing
