// SPDX-License-Identifier: Apache-2.0
// Lines on standard error about the space's server, never a flood: at most
// one line per `interval_ms`; lines held back meanwhile are counted, and the
// next line printed says how many there were.
//
// Thread safety: say() may be called from any thread (its own lock, a leaf
// lock: nothing is called while it is held but fprintf).
#pragma once

#include <time.h>

#include <cstdio>
#include <string>

#include "clock/time.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace redis {

class Notices {
 public:
  explicit Notices(long interval_ms) : _interval_ms(interval_ms) {}

  // Prints `line` now, unless one was printed less than the interval ago
  // (then counted); `always` prints regardless (the end of an outage whose
  // start was printed).
  void say(const std::string& line, bool always = false) {
    internal::Locked lock(_lock);
    const long now = now_ms();
    if (!always && _printed && now - _last_ms < _interval_ms) {
      ++_held;
      return;
    }
    if (_held > 0)
      std::fprintf(stderr, "%s (%lu similar line(s) held back before this one)\n", line.c_str(),
                   _held);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
    _held = 0;
    _printed = true;
    _last_ms = now;
  }

 private:
  static long now_ms() { return static_cast<long>(internal::monotonic_ns() / internal::kNsPerMs); }

  const long _interval_ms;
  Synchronize _lock;
  bool _printed KELVORA_GUARDED_BY(_lock) = false;
  long _last_ms KELVORA_GUARDED_BY(_lock) = 0;
  unsigned long _held KELVORA_GUARDED_BY(_lock) = 0;
};

}  // namespace redis
}  // namespace kelvora
