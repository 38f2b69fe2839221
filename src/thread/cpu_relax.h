// SPDX-License-Identifier: Apache-2.0
// The pause of a spin loop, for the library's own spinning waits. Not
// installed.
#pragma once

namespace kelvora {
namespace internal {

// Tells the core that this is a spin loop: it saves power and lets the
// sibling hyper-thread run (a no-op where the platform has no such hint).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace internal
}  // namespace kelvora
