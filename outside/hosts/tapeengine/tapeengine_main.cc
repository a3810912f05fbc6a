// tapeengine: the host that loads the emulation, as the backup product's tape
// engine does. It calls CHGEMUInitialize at its start, serves until SIGINT or
// SIGTERM, then calls CHGEMUClose; with --check it asks CHGEMUIsLibraryRegular
// about every device section and stops.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "outside/hosts/tapeengine/chgemu_loader.h"
#include "outside/hosts/tapeengine/engine_presence.h"
#include "outside/hosts/tapeengine/engine_reload.h"
#include "outside/mediakit/mediakit.h"
#include "platform/machine.h"

namespace {

constexpr char kUsage[] =
    "usage: tapeengine [--check] [--library PATH]\n"
    "\n"
    "Loads libchgemu.so and starts the virtual changers configured under the tape\n"
    "engine's registry key, on the machine named by TESSERA_MACHINE. Serves until\n"
    "SIGINT or SIGTERM, then closes the emulation. SIGHUP presents the configuration\n"
    "anew (`tessera split|unsplit --apply` sends it).\n"
    "\n"
    "  --check         start the emulation, print for every device section whether\n"
    "                  it is an ordinary, a virtual or a split library, then close\n"
    "                  (refused while another tapeengine serves this machine)\n"
    "  --library PATH  the emulation library to load (default: ../lib/libchgemu.so\n"
    "                  beside this program)\n"
    "  --help          this text\n";

const char* DescribeInitialize(std::uint32_t code) {
  switch (code) {
    case 0:
      return "started; every configured virtual library is served";
    case 1:
      return "no virtual library is served (no split library is configured, or the "
             "adapter or its connection could not be made)";
    case 487:
      return "out of memory for the adapter description";
    case 1202:
      return "the tape engine configuration has no valid device";
    case 1217:
      return "the remote device port driver could not be installed";
    case 1219:
      return "the driver service could not be stopped after the port was created";
    case 1221:
      return "the driver service could not be started";
    case 1222:
      return "the port object could not be created";
    default:
      return "the configuration could not be loaded";
  }
}

const char* DescribeRegular(std::uint32_t answer) {
  switch (answer) {
    case 0:
      return "no split configuration loaded";
    case 1:
      return "ordinary library";
    case 2:
      return "virtual library";
    case 3:
      return "split physical library";
    default:
      return "unknown answer";
  }
}

// Board, bus, SCSI id, LUN and type from a section's "Info" value.
bool ReadAddress(int device, std::uint16_t out[5], std::string* description) {
  char section[16];
  std::snprintf(section, sizeof section, "DEVICE%d", device);
  char info[256];
  mediakit::ReadProfileText(section, "Info", "", info, sizeof info, nullptr);
  unsigned v[5];
  int used = 0;
  if (std::sscanf(info, " board-%u , bus-%u , scsiid-%u , lun-%u , type-%u ,%n", &v[0], &v[1],
                  &v[2], &v[3], &v[4], &used) < 5 ||
      used == 0) {
    return false;
  }
  for (int i = 0; i < 5; ++i) out[i] = static_cast<std::uint16_t>(v[i]);
  *description = info + used;
  return true;
}

int Check(tapeengine::ChgemuLibrary& chgemu) {
  for (int device = 0; device < 255; ++device) {
    char section[16];
    std::snprintf(section, sizeof section, "DEVICE%d", device);
    if (mediakit::ProbeProfileSection(section, nullptr) != 0) break;
    std::uint16_t a[5];
    std::string description;
    if (!ReadAddress(device, a, &description)) {
      std::printf("%-9s no valid Info value\n", section);
      continue;
    }
    std::uint32_t answer =
        chgemu.IsLibraryRegular(static_cast<std::uint16_t>(device), a[0], a[1], a[2], a[3]);
    std::printf("%-9s [%u %u %u %u] type %-5u %u %s  %s\n", section, a[0], a[1], a[2], a[3], a[4],
                answer, DescribeRegular(answer), description.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      library = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tapeengine: unknown argument '%s'\n\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Block the stop signals before any thread exists, so that every thread
  // the emulation starts inherits the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);  // reload (engine_reload.h)
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // A serving tape engine holds this lock. --check starts the emulation
  // too, which would take the virtual adapter's port over from a serving
  // engine, so it runs only while none serves. A second serving engine does
  // take over: that is how a hung engine's port is recovered.
  const auto lock_path = tessera::platform::RunDir() / "tapeengine.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  bool locked = lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
  if (check && !locked) {
    std::fprintf(stderr, "tapeengine: --check refused: a tapeengine serves this machine\n");
    return 1;
  }

  tapeengine::ChgemuLibrary chgemu;
  if (!chgemu.Load(library)) {
    std::fprintf(stderr, "tapeengine: cannot load the emulation: %s\n", chgemu.error().c_str());
    return 1;
  }

  std::uint32_t code = chgemu.Initialize();
  std::printf("tapeengine: CHGEMUInitialize returned %u: %s\n", code, DescribeInitialize(code));
  std::fflush(stdout);

  int status = 0;
  if (check) {
    status = Check(chgemu);
  } else {
    std::printf("tapeengine: serving; stop with SIGINT or SIGTERM, reload with SIGHUP\n");
    std::fflush(stdout);
    tapeengine::PublishEnginePid(getpid());
    const int signal_number = tapeengine::ServeUntilStopped(chgemu, stop, DescribeInitialize);
    std::printf("tapeengine: %s received, closing\n",
                signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  }
  chgemu.Close();
  std::printf("tapeengine: closed\n");
  return status;
}
