// A spinning thread's pause between two tries.
#pragma once

namespace krel::platform {

// Tells the CPU the thread is spinning, so that it yields to its sibling
// hardware thread and leaves the memory bus alone for a moment.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace krel::platform
