// changer-sim: a simulated SCSI medium changer, served on a Unix socket of
// the machine root and entered in the machine's SCSI device map.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "outside/changer_sim/changer.h"
#include "outside/changer_sim/command_log.h"
#include "outside/changer_sim/description.h"
#include "outside/changer_sim/latency_model.h"
#include "outside/changer_sim/registration.h"
#include "outside/changer_sim/server.h"
#include "outside/changer_sim/state_file.h"
#include "platform/machine.h"
#include "platform/machine_check.h"
#include "platform/registry_store_check.h"
#include "raw_scsi/absl.h"

namespace tessera::changer_sim {
namespace {

// Shown below the options by --help. The latency section repeats the command names and profile
// times held in latency_model.cc, so a change there has to be made here as well.
constexpr char kHelp[] =
    R"(The library answers the SPC-3 and SMC-3 commands TEST UNIT READY, REQUEST
SENSE, INQUIRY (standard data, pages 0x00, 0x80, 0x83, 0xCC), MODE SENSE(6)
and MODE SELECT(6) (pages 0x1D, 0x1E, 0x1F, 0x3F), READ ELEMENT STATUS,
MOVE MEDIUM, INITIALIZE ELEMENT STATUS, LOG SENSE (pages 0x00, 0x30) and
READ BUFFER, with the sense data a real library gives.

The operator's station cycle is the simulation's own command 0xC1 (10-byte
CDB, parameter list length in bytes 7-8, data out): entries of 36 bytes,
bytes 0-1 a mail slot, byte 2 the action (0 take the cartridge out, 1 put
one in), bytes 4-35 for a put-in the volume tag of a cartridge taken out
earlier (the library's inventory never changes). All entries or none are
carried out; every initiator then gets UNIT ATTENTION, IMPORT OR EXPORT
ELEMENT ACCESSED (6/28/01). A cartridge put in reports IMPEXP (placed by the
operator) and no source. Cartridges out of the library are kept in the
state file ("outside" lines).

Machine: everything lives under the machine root ($TESSERA_MACHINE, default
/var/lib/tessera):
  changer-sim/SERIAL.state   where every cartridge is; written atomically
                             after every move and read back at start, so a
                             restart continues where the library stopped
  run/changer-sim/SERIAL.sock  the socket (pass-through requests)
  registry: "HARDWARE\DEVICEMAP\Scsi\Scsi Port N\..." as a host adapter
  driver writes it, and "HARDWARE\DEVICEMAP\ChangerSim\B:B:T:L", which tells
  the raw SCSI library that the address is simulated (all volatile).
The simulator refuses to start on a damaged state file or description, and
on a state file whose cartridges differ from the description's.

Description file: one setting per line, a key and its values; '#' starts a
comment; numbers are decimal or 0x-hexadecimal.
  vendor TEXT                 INQUIRY vendor, 1-8 characters (required)
  product TEXT                INQUIRY product, 1-16 characters (required)
  revision TEXT               INQUIRY revision, 1-4 characters (required)
  serial TEXT                 serial number, 1-30 of A-Z a-z 0-9 . _ -
                              (required; names the state file)
  transport COUNT FIRST       pickers: count (1-16) and first element address
  storage COUNT FIRST         storage slots (required)
  import_export COUNT FIRST   import/export (mail) slots (default none)
  data_transfer COUNT FIRST   drives (default none)
  cartridge ADDRESS TAG...    data cartridges with these volume tags in the
                              slots from ADDRESS on
  cleaning ADDRESS TAG        a cleaning cartridge
  volume_tags yes|no          whether READ ELEMENT STATUS reports volume tags
                              (no: as a library without a reader; default yes)
  medium_types yes|no         whether element descriptors carry a medium type
                              (no: it is 0, unspecified; default yes)
  move_time_ms MS             how long one move takes (default 0)
  initialize_time_ms MS       INITIALIZE ELEMENT STATUS (default: move time)
  port N                      take "Scsi Port N" (default: the next free port);
                              one in the device map already is shared when its
                              "Driver" is this one's and the address is free
  bus N / target N / lun N    the library's address on its port (default 0)
  driver NAME                 the port's "Driver" value (default changer-sim)
  command_log FILE            as --command-log, relative to the machine root
  fault becoming_ready MS     NOT READY (2/04/01) for MS after start
  fault unit_attention        UNIT ATTENTION once per initiator after start
                              (6/29/00) and after INITIALIZE ELEMENT STATUS
                              (6/28/00, for the other initiators)
  fault fail_move N [ASC ASCQ]  the Nth move since start fails with HARDWARE
                              ERROR (default 4/53/00); nothing moves
  fault slow_move N MS        the Nth move since start takes MS
Waits are multiplied by $TESSERA_TIME_SCALE (default 1).

Command log, one line per command, written before the reply is sent:
  pid=P op=0xOO start=NS end=NS status=0xSS sense=K/AA/QQ cdb=HEX [out=HEX]
P is the initiator's process id; start and end are CLOCK_MONOTONIC
nanoseconds (request arrived, answer ready); sense is 0/00/00 unless the
status is CHECK CONDITION; out is the data-out bytes.

Latency model: items separated by ','; later ones replace earlier times.
  realistic | none            every command as below | no time
  COMMAND=TIME[+TIME/element] COMMAND: tur request-sense init inquiry
                              mode-select mode-sense read-buffer log-sense
                              move res, other (the rest) or 0xNN; TIME: a
                              number with us, ms or s. Elements: those READ
                              ELEMENT STATUS reports, or all of the library
                              for INITIALIZE ELEMENT STATUS.
  realistic: TEST UNIT READY, INQUIRY, REQUEST SENSE 1 ms; MODE SENSE, LOG
  SENSE, READ BUFFER 5 ms; MODE SELECT 10 ms; READ ELEMENT STATUS 20 ms +
  0.05 ms/element; MOVE MEDIUM 6 s (beside move_time_ms); INITIALIZE ELEMENT
  STATUS 20 s + 50 ms/element; others 1 ms. The command log's end is when
  the time has passed. Times follow $TESSERA_TIME_SCALE.

Example descriptions come with the sources (outside/changer_sim/examples).
Exit status: 0 done (stopped by a signal), 1 failed (the reason is shown), 2 bad usage.)";

// For mistakes on the command line itself, including a --latency or --fault text that does not
// parse; returns the status for Run to pass on.
int Usage(const std::string& problem) {
  std::cerr << "changer-sim: " << problem << "\nTry 'changer-sim --help'.\n";
  return 2;
}

// For everything that goes wrong once the command line is understood, such as a description that
// does not load or a lock that is not acquired.
int Fail(const std::string& problem) {
  std::cerr << "changer-sim: " << problem << "\n";
  return 1;
}

// What the command line sets; parsing stays apart from the run.
struct Options {
  std::string description_file;
  // Empty when the option is absent; Run may then fill it from the description.
  std::string command_log;
  // Empty leaves the latency model disabled.
  std::string latency;
  // One entry for each --fault, in the form of a "fault" line without the leading word.
  std::vector<std::string> faults;
};

// Nothing when the simulator should run with `*options`; else the exit status.
std::optional<int> ParseOptions(int argc, char** argv, Options* options) {
  CLI::App app("", "changer-sim");
  tools::ConfigureApp(app,
                      "Runs a simulated SCSI medium changer (a tape library) until SIGTERM "
                      "or SIGINT.");
  app.footer(kHelp);
  app.add_option("DESCRIPTION", options->description_file, "The library's description file")
      ->required();
  app.add_option("--command-log", options->command_log,
                 "Append one line per command to FILE (see below)")
      ->type_name("FILE");
  // Without allow_extra_args(false) a list option would go on taking the arguments after it, and
  // "--fault X DESCRIPTION" would lose its description file.
  app.add_option("--fault", options->faults,
                 "Add a fault as on a \"fault\" line, e.g. --fault \"fail_move 2\"")
      ->type_name("FAULT")
      ->allow_extra_args(false);
  app.add_option("--latency", options->latency,
                 "Take as long as a real library over each command, one command at a time: "
                 "\"realistic\" and/or COMMAND=TIME[+TIME/element] items (see below)")
      ->type_name("MODEL");
  return tools::ParseCommandLine(app, std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                 std::cerr);
}

// Sets up in an order where each step relies on the ones before: checks, description, lock, state,
// log, signals, socket, registration. Failures before registration can simply return; a failure
// after it must unregister first.
int Run(int argc, char** argv) {
  Options options;
  if (const std::optional<int> usage = ParseOptions(argc, argv, &options)) return *usage;
  if (std::string problem; !platform::CheckMachineRoot(platform::MachineUse::kCreate, &problem)) {
    return Fail(problem);
  }
  // Found before anything is written: its device map entries go to the store.
  if (reg::RefuseUnusableRegistryStore(stderr, "changer-sim") != 0) return 1;
  // Without --latency this stays disabled, and the queue built from it later runs commands at once
  // and side by side.
  LatencyModel latency;
  if (std::string latency_error;
      !options.latency.empty() && !LatencyModel::Parse(options.latency, &latency, &latency_error)) {
    return Usage("--latency: " + latency_error);
  }
  const std::string& description_file = options.description_file;
  // Not const, unlike its neighbours, because the description's log file may be stored in it
  // below.
  std::string& command_log = options.command_log;
  const std::vector<std::string>& faults = options.faults;

  Description d;
  std::string error;
  if (!LoadDescription(description_file, &d, &error)) return Fail(error);
  // Added after the description is loaded, so that faults from both places are in `d` when the
  // Changer is built from it.
  for (const std::string& f : faults) {
    if (!AddFault(f, &d.faults, &error)) return Usage("--fault: " + error);
  }

  // Taken before the state is read, so that reading it and the Changer's later work on it happen
  // under the lock. Being declared first, it is also destroyed after the state, the Changer and
  // the server.
  StateLock lock;
  if (!lock.Acquire(d.identity.serial, &error)) return Fail(error);
  const std::filesystem::path state_file = StateFilePath(d.identity.serial);
  SavedState state;
  // A missing state file means a first start, with the cartridges where the description puts them.
  // A refused one ends the run instead of falling back to the description, which would forget
  // every move made since.
  switch (LoadState(state_file, d, &state, &error)) {
    case LoadResult::kRefused:
      return Fail(error);
    case LoadResult::kMissing:
      state.positions = d.cartridges;
      break;
    case LoadResult::kLoaded:
      break;
  }

  CommandLog log;
  // The command line wins over the description. A relative path from the description is placed
  // under the machine root, while one from the command line is used as given. With neither, no log
  // is opened.
  if (command_log.empty() && !d.command_log.empty()) {
    command_log = (platform::MachineRoot() / d.command_log).string();
  }
  if (!command_log.empty() && !log.Open(command_log, &error)) return Fail(error);

  // Signals are taken by one thread, so that every other thread runs
  // undisturbed and the stop is orderly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Has to come before the threads started below, because a new thread inherits the mask of its
  // creator. If one thread had SIGTERM unblocked, the default action could end the process there,
  // with the device map entries and the socket left behind.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a client that has gone then fails with an error instead of ending the whole
  // simulator.
  signal(SIGPIPE, SIG_IGN);

  const std::filesystem::path socket =
      platform::RunDir() / "changer-sim" / (d.identity.serial + ".sock");
  // The address held in the saved state, if there is one; Register receives it along with the
  // description.
  const std::optional<cdbxfer::Absl> previous = state.address;
  Changer changer(d, state, state_file);
  const Geometry& g = d.geometry;
  // All four element types count, pickers included, since this is the number INITIALIZE ELEMENT
  // STATUS is charged for. With 1 picker, 20 slots, 2 mail slots and 4 drives it is 27, which in
  // the realistic profile makes 20 s + 27 x 50 ms = 21.35 s before scaling.
  LibraryQueue queue(latency, std::uint32_t{g.transport.count} + g.storage.count +
                                  g.import_export.count + g.data_transfer.count);
  // Works on the changer, log and queue declared above, which therefore outlive it.
  Server server(changer, log, &queue);
  // Listening comes before registration, so a client that finds the address in the device map also
  // finds a socket to connect to.
  if (!server.Listen(socket, &error)) return Fail(error);

  Registration registration;
  cdbxfer::Absl absl;
  if (!registration.Register(d, previous, socket.string(), &absl, &error)) return Fail(error);
  // Possible only now, because Register decides the address. On failure the entries just written
  // are taken back, or the map would name a library that is not running.
  if (!changer.SetAddress(absl, &error)) {
    registration.Unregister();
    return Fail(error);
  }
  // Printed once the library can be found and reached, so a script may wait for this line; endl
  // flushes it even into a pipe.
  std::cout << "changer-sim: library " << d.identity.serial << " ready at "
            << cdbxfer::FormatAbsl(absl) << " (socket " << socket.string() << ")" << std::endl;

  // Sleeps in sigwait until one of the blocked signals arrives. The changer and the queue are
  // stopped before the server, so that commands still waiting out their time are released and do
  // not hold up the shutdown.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    changer.Stop();
    queue.Stop();
    server.Shutdown();
  });
  // Keeps the main thread here until the server ends, normally through the waiter's Shutdown.
  server.Serve();
  // The map entries go first and the socket after them, the reverse of the setup, so that the map
  // does not point to a removed socket.
  registration.Unregister();
  unlink(socket.c_str());
  // If no signal came, the waiter is still in sigwait, and this wakes it. If one did come, the
  // extra SIGTERM does no harm because it is blocked.
  pthread_kill(waiter.native_handle(), SIGTERM);  // in case Serve ended by itself
  // The waiter uses locals of this function by reference, and destroying a std::thread that was
  // not joined would terminate the program.
  waiter.join();
  return 0;
}

}  // namespace
}  // namespace tessera::changer_sim

int main(int argc, char** argv) {
  // An exception from Run, for example from a filesystem call, becomes a message and status 1;
  // catching it also makes sure that the locals of Run are destroyed on the way out.
  try {
    return tessera::changer_sim::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "changer-sim: " << e.what() << "\n";
    return 1;
  }
}
