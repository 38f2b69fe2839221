// The library's one clock, internals. Not installed.
//
// Every reading of time (Timer::get_time) and every timed wait of the library
// (MutexCond::wait_until: monitors, the agents' start delay; the timer
// thread's waits) goes through here. The clock is the wall clock
// (CLOCK_REALTIME in whole milliseconds) unless the manual clock was selected
// before the library's first use of time; the first reading of time, the
// first timed wait and the first creation of an agent or of the space decide
// for the wall clock if nothing was selected by then.
//
// Under the manual clock, time moves only through `manual_step`; each timed
// wait is a sleeper that a step wakes when the clock reaches its deadline,
// and the threads whose waiting state matters (agents, the sweep, threads a
// test tracks) are counted as busy or quiet, so that a step can wait until
// every consequence of the time it set has run.
//
// Lock order: the clock's own lock is the innermost of all. It is taken under
// a monitor's mutex, under the timer heap's lock and under any mutex that a
// timed wait waits with, and nothing else is taken while it is held.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace kelvora {
namespace internal {

enum ClockMode : int { kClockUndecided = 0, kClockWall = 1, kClockManual = 2 };
extern std::atomic<int> clock_mode;

// Decides for the wall clock if nothing is decided yet; returns the mode.
int decide_clock();

inline bool manual_clock() {
  return clock_mode.load(std::memory_order_acquire) == kClockManual;
}

// Selects the manual clock at `start_ms` (ms since the epoch). False if the
// clock was decided already.
bool select_manual_clock(int64_t start_ms);

// The manual clock's time in ms since the epoch.
int64_t manual_now_ms();

// A timed wait on `cond` with `mutex` held, until `deadline` on the manual
// clock; false once the deadline has been reached.
bool manual_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec& deadline);

// Sleeps `ms` of manual time.
void manual_sleep(int ms);

// Whether `delay` sleeps on the manual clock (else in real time).
extern std::atomic<bool> delay_on_manual_clock;

// --- Quiescence ---

// A thread whose waiting state is counted: busy, or quiet while it waits on a
// monitor with an empty slot or sleeps on the manual clock.
struct Quiet;

// A busy record for a thread about to start, under the manual clock; null
// (nothing counted) under the wall clock. Kept alive by its owners; counted
// until `quiet_untrack`.
std::shared_ptr<Quiet> quiet_track(std::string label);
void quiet_untrack(Quiet* q);  // idempotent; null does nothing
// As quiet_track, for a thread that runs until the process ends.
Quiet* quiet_track_forever(std::string label);
// The record of the space's sweep thread, set as the space is created.
extern Quiet* sweep_quiet;
void quiet_relabel(Quiet* q, std::string label);
// "agent <tid> (<type>)", the type demangled.
std::string thread_label(uint32_t tid, const std::type_info& type);
// The record of the calling thread (null if none) and its setter.
extern thread_local Quiet* t_quiet;
inline Quiet* quiet_current() {
  return t_quiet;
}
inline void quiet_adopt(Quiet* q) {
  t_quiet = q;
}
// Called under a monitor's mutex as its owner starts or stops waiting with
// an empty slot, and as a notification fills the slot of a waiting owner.
void quiet_set(Quiet* q, bool quiet);

// Waits in real time until nothing is left to run at the current instant:
// every counted thread quiet, no sleeper due, and the timer thread idle with
// nothing due. Returns the labels of what is still busy (empty when quiet).
std::vector<std::string> wait_settled(std::chrono::steady_clock::time_point until);

// Moves the manual clock to `ms`, wakes the sleepers due by then and the
// timer thread. Does not wait.
void manual_step(int64_t ms);

// The earliest instant at which something waits on the manual clock (timer
// or sleeper), or INT64_MAX.
int64_t next_manual_event_ms();

// --- The timer thread's part (timer_thread.cpp) ---

// Called by the timer thread, under its heap's lock: idle with nothing due
// at `now_ms` on the manual clock, or busy (-1).
void timer_thread_idle(int64_t now_ms);
// Wakes the timer thread to look at the clock again.
void timer_thread_clock_changed();
// The earliest key of the heap in ms, or INT64_MAX.
int64_t timer_front_ms();
// True when no counted thread is busy; and a wait (no lock held) until so.
bool quiet_for_serving();
void wait_quiet_for_serving();

}  // namespace internal
}  // namespace kelvora
