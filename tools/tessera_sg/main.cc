// tessera-sg: runs a program with the SCSI generic bridge (libtessera-sg.so)
// preloaded, so that it can open the virtual changers' device paths under
// $TESSERA_MACHINE/dev/ as sg devices; --list shows those paths.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "cli/version.h"
#include "platform/machine.h"
#include "tools/tessera_sg/device_list.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: tessera-sg [--] PROGRAM [ARGS...]\n"
    "       tessera-sg --list\n"
    "       tessera-sg --library\n"
    "\n"
    "Runs PROGRAM with the SCSI generic bridge loaded (LD_PRELOAD), so that an\n"
    "unmodified program opens a virtual changer's path under $TESSERA_MACHINE/dev/\n"
    "as it opens /dev/sgN, for example:\n"
    "\n"
    "  tessera-sg mtx -f $TESSERA_MACHINE/dev/virtual-1-0 status\n"
    "  tessera-sg sg_inq $TESSERA_MACHINE/dev/virtual-1-1\n"
    "\n"
    "The tape engine makes the paths while it serves: virtual-N-T for the changer\n"
    "at virtual:N:T (tessera-scsi's name) and one named by its serial number.\n"
    "Other paths are untouched; the program's children inherit the bridge.\n"
    "\n"
    "  --list     the device paths of the machine and what they are\n"
    "  --library  print the path of the bridge library (for LD_PRELOAD in a\n"
    "             service's environment)\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Static programs, and programs that find devices in /sys/class/scsi_generic\n"
    "instead of opening a given path, cannot use the bridge.\n";

// libtessera-sg.so beside this program's ../lib, else as the loader finds it.
std::string BridgeLibrary() {
  // The error_code overloads keep both filesystem calls from throwing, so a failure ends in the
  // bare name below.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Two parent steps drop the program's name and its folder: /opt/t/bin/tessera-sg gives
    // /opt/t/lib/libtessera-sg.so. The link names the real binary, so a start through a symbolic
    // link finds the same library.
    const fs::path beside = exe.parent_path().parent_path() / "lib" / "libtessera-sg.so";
    if (fs::exists(beside, ec)) return beside.string();
  }
  // With no slash in the name, the dynamic loader looks for it on its own search path.
  return "libtessera-sg.so";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("tessera-sg: the program to run is missing\nTry 'tessera-sg --help'.\n", stderr);
    return 2;
  }
  // Only this first argument is matched against the options: tessera-sg mtx --help hands --help to
  // mtx.
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("%s\n", tessera::tools::VersionLine("tessera-sg").c_str());
    return 0;
  }
  if (first == "--library") {
    std::printf("%s\n", BridgeLibrary().c_str());
    return 0;
  }
  if (first == "--list") {
    if (argc > 2) {
      std::fprintf(stderr, "tessera-sg: --list takes no arguments\n");
      return 2;
    }
    const fs::path root = tessera::platform::MachineRootName();
    // An empty list gets an explanation but is no failure: the exit status stays 0.
    if (tessera::sg_tool::ListDevices(root, std::cout) == 0) {
      std::cout << "no virtual changer device paths under " << (root / "dev").string()
                << " (is the tape engine serving?)\n";
    }
    return 0;
  }
  // Index in argv of the program to run: 1, or 2 after a leading --, which lets a program's name
  // start with a dash.
  int program = 1;
  if (first == "--") {
    if (argc < 3) {
      std::fputs("tessera-sg: the program to run is missing after --\nTry 'tessera-sg --help'.\n",
                 stderr);
      return 2;
    }
    program = 2;
  } else if (first.rfind("-", 0) == 0) {
    std::fprintf(stderr, "tessera-sg: unknown option '%s'\nTry 'tessera-sg --help'.\n",
                 first.c_str());
    return 2;
  }
  // The bridge goes first; a preload the caller had stays.
  std::string preload = BridgeLibrary();
  // An empty LD_PRELOAD counts as unset, so no colon is left at the end; with a.so in it, the
  // result is the bridge's path followed by :a.so.
  if (const char* before = std::getenv("LD_PRELOAD"); before != nullptr && *before != '\0') {
    preload += ":";
    preload += before;
  }
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::execvp(argv[program], argv + program);
  // execvp returns only when it failed, so nothing ran if this line is reached. Status 127 is what
  // shells give for a command not found, apart from the 2 of usage errors.
  std::fprintf(stderr, "tessera-sg: cannot run %s: %s\n", argv[program], std::strerror(errno));
  return 127;
}
