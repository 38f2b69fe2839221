// SPDX-License-Identifier: Apache-2.0
// The library's clock seam. Not installed.
//
// Every reading of time (Timer::get_time), every timed wait (monitors, the
// agents' start delay, the timer thread), every `delay` and every hook a
// test's clock needs to tell when a program has settled goes through one
// `Clock`. The clock is chosen once, for the rest of the process: the wall
// clock (CLOCK_REALTIME in whole milliseconds) unless another clock was
// installed before the library first used time. Reading the time, a timed
// wait, and creating an agent or the space choose the wall clock if nothing
// was installed by then. A clock installed by kelvora::testing is the only
// other implementation; the core never asks which clock it runs on.
//
// Counted threads: a clock may count some threads (agents, the space's sweep,
// threads a test tracks) as busy or idle. The core holds each counted
// thread's record as an opaque `Quiet`, null when the clock counts
// nothing, and reports through the hooks below when it starts or stops
// waiting. The wall clock counts nothing and its hooks do nothing.
//
// Lock order: see docs/architecture.md. A clock's own lock is the innermost
// of all: hooks are called under a monitor's mutex and the timer heap's lock.
#pragma once

#include <pthread.h>
#include <time.h>

#include <memory>
#include <string>
#include <typeinfo>

namespace kelvora {
namespace internal {

// A counted thread's record, defined by the clock that counts it.
struct Quiet;

class Clock {
 public:
  virtual ~Clock() = default;

  // The current instant, in whole milliseconds.
  virtual timespec now() = 0;
  // Waits on `cond` with `mutex` held until signalled or until `deadline` on
  // this clock; false once the deadline has been reached. May wake
  // spuriously; callers loop on their predicate.
  virtual bool wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex,
                          const timespec& deadline) = 0;
  // Suspends the calling thread for `ms` milliseconds (1 or more): `delay`.
  virtual void sleep(int ms) = 0;

  // --- Counting hooks (the idle hooks); no-ops unless the clock counts ---

  // A record for a thread about to start, busy; null when nothing is counted.
  virtual std::shared_ptr<Quiet> track(std::string label);
  // Stops counting `a` (not null); idempotent.
  virtual void untrack(Quiet* a);
  virtual void relabel(Quiet* a, std::string label);
  // `a` (not null) stops (idle) or starts again (busy) waiting with nothing
  // pending. Called under a monitor's mutex.
  virtual void set_idle(Quiet* a, bool idle);

  // The timer thread is about to wait: with an empty heap (`looked_at`
  // null), or with nothing due at the instant `*looked_at` it compared.
  // Called under the heap's lock.
  virtual void timer_idle(const timespec* looked_at);
  // A timer was queued: the timer thread is to look again. Under the heap's
  // lock.
  virtual void timer_queued();
  // Before the timer thread serves a due timer, under the heap's lock
  // (`heap_mutex`). True if it may serve now; otherwise waits, with
  // `heap_mutex` released, until it may, and returns false so that the
  // thread looks at the heap again.
  virtual bool may_serve(pthread_mutex_t* heap_mutex);
};

// The clock chosen for the process, choosing the wall clock if none is yet.
Clock& clock();
// The chosen clock, or null while none is: for calls that must not choose.
Clock* chosen_clock();
// Installs `c` (never destroyed) as the process's clock; false, changing
// nothing, if a clock was chosen already.
bool install_clock(Clock* c);
// Whether the wall clock was chosen.
bool wall_clock_chosen();

// The counted record of the calling thread, or null.
Quiet* current_quiet();
void adopt_quiet(Quiet* a);

// The wall clock's reading and waits, for clocks that build on them.
timespec wall_now();
bool wall_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline);
void real_sleep(int ms);

// "agent <tid> (<type>)", the type demangled.
std::string thread_label(uint32_t tid, const std::type_info& type);

// --- Thin forms of the hooks, for the library's threads ---

// As Clock::track on the chosen clock (choosing it).
std::shared_ptr<Quiet> quiet_track(std::string label);
// As quiet_track, for a thread that runs until the process ends.
Quiet* quiet_track_forever(std::string label);
// Null does nothing.
void quiet_untrack(Quiet* a);
void quiet_relabel(Quiet* a, std::string label);
void quiet_set(Quiet* a, bool quiet);
inline Quiet* quiet_current() {
  return current_quiet();
}
inline void quiet_adopt(Quiet* a) {
  adopt_quiet(a);
}
// The record of the space's sweep thread, set as the space is created.
extern Quiet* sweep_quiet;

}  // namespace internal
}  // namespace kelvora
