// A second process for the named mutex tests.
//
//   platform_named_mutex hold NAME   takes the mutex, prints "held" and waits
//                                    to be killed
//   platform_named_mutex try NAME    waits 0 ms and prints the wait result
//                                    (0, 128 abandoned, 258 timeout); exits 0
//                                    when it got the mutex (and releases it),
//                                    1 on timeout, 2 otherwise
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/sync.h"

using tessera::platform::NamedMutex;

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "try") != 0)) {
    std::fprintf(stderr, "usage: %s hold|try NAME\n", argv[0]);
    return 2;
  }
  NamedMutex mutex(argv[2]);
  if (!mutex.ok()) {
    std::printf("open failed %u\n", mutex.error());
    return 2;
  }
  if (std::strcmp(argv[1], "hold") == 0) {
    if (mutex.Wait(tessera::INFINITE) != tessera::WAIT_OBJECT_0) return 2;
    std::printf("held\n");
    std::fflush(stdout);
    tessera::platform::Sleep(tessera::INFINITE);
  }
  tessera::DWORD result = mutex.Wait(0);
  std::printf("%u\n", result);
  if (result == tessera::WAIT_TIMEOUT) return 1;
  if (result != tessera::WAIT_OBJECT_0) return 2;
  mutex.Release();
  return 0;
}
