// The pause of a busy wait: tells the CPU that this thread spins, so that it
// spends less power and leaves more to a sibling thread of its core.
#pragma once

namespace tessera::platform {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace tessera::platform
