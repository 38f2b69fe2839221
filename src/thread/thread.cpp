// SPDX-License-Identifier: Apache-2.0
#include "kelvora/thread.h"

#include <errno.h>
#include <sys/prctl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "clock/clock.h"
#include "clock/time.h"
#include "thread/hooks.h"
#include "thread/mutex_cond.h"

namespace kelvora {

namespace internal {
std::atomic<CreateThreadFn> create_thread{&pthread_create};
std::atomic<int> create_thread_patience_ms{5000};
}  // namespace internal

namespace internal {

// The hand-over between a Thread object and its held thread. The object and
// the thread each hold a reference, so whichever finishes last frees it.
struct ThreadGate {
  enum class State { held, released, abandoned };

  // Leaves `held` for `next`; later calls change nothing. Returns the state
  // it found.
  State leave_held(State next) {
    MutexCond::Hold hold(mc);
    const State found = state;
    if (state == State::held) {
      state = next;
      mc.signal();
    }
    return found;
  }

  MutexCond mc;
  State state KELVORA_GUARDED_BY(mc) = State::held;
  Thread* self KELVORA_GUARDED_BY(mc) = nullptr;
};

}  // namespace internal

namespace {

// The process's futex hash. Since Linux 6.16 a process has a private hash
// sized for a few threads, so waking one of many sleeping threads walks a
// chain that grows with their number. The library grows the hash as it
// creates threads: to a power of two of at least 4 slots per live thread,
// whenever they reach half its slots. Where the call is missing (older
// kernels: EINVAL) nothing is done; where a private hash cannot grow, the
// process falls back to the shared global hash.
#ifndef PR_FUTEX_HASH
#define PR_FUTEX_HASH 78
#define PR_FUTEX_HASH_SET_SLOTS 1
#endif

std::atomic<int> live_threads{0};
std::atomic<int> futex_resize_at{32};  // INT_MAX once the hash needs no more sizing

void size_futex_hash(int live) {
  if (live < futex_resize_at.load(std::memory_order_relaxed)) return;
  static std::mutex* const one_at_a_time = new std::mutex();
  std::lock_guard<std::mutex> hold(*one_at_a_time);
  if (live < futex_resize_at.load(std::memory_order_relaxed)) return;
  unsigned long slots = 16;
  while (slots < 4UL * static_cast<unsigned long>(live))
    slots *= 2;
  if (prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, slots, 0UL, 0UL) == 0) {
    futex_resize_at.store(static_cast<int>(std::min<unsigned long>(slots / 2, INT_MAX)),
                          std::memory_order_relaxed);
    return;
  }
  // The shared global hash (0 slots) instead; a kernel without the call
  // refuses both, and then there is nothing to size.
  static_cast<void>(prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, 0UL, 0UL, 0UL));
  futex_resize_at.store(INT_MAX, std::memory_order_relaxed);
}

// Joins the threads handed over by join_later on a thread of its own
// (created with the first hand-over): a destructor that no longer needs the
// thread's exit overlaps it with its next work. It takes every thread queued
// so far, wakes each that asked for it, then joins them, so that their exits
// overlap too. An exit handler waits until every thread handed over has been
// joined; from then on a thread handed over is woken and joined at once.
// `mc` is taken only briefly, never while waking or joining; a
// thread handed over is woken within a few milliseconds.
class Reaper {
  static constexpr int kGatherMs = 2;

 public:
  struct Handed {
    pthread_t id;
    void (*wake)(void*);
    std::shared_ptr<void> arg;
  };

  static Reaper& get() {
    static Reaper* const r = new Reaper();  // used until the process ends
    return *r;
  }

  void hand_over(Handed h) {
    {
      internal::MutexCond::Hold hold(_mc);
      if (!_started) start_locked();
      if (_running && !_exiting) {
        _queue.push_back(std::move(h));
        ++_pending;
        if (_queue.size() == 1) _mc.broadcast();
        return;
      }
    }
    finish(h);  // no reaper thread, or the process is exiting: here, as join() would
  }

 private:
  static void finish(Handed& h) {
    if (h.wake != nullptr) h.wake(h.arg.get());
    h.arg.reset();
    pthread_join(h.id, nullptr);
  }

  void start_locked() KELVORA_REQUIRES(_mc) {
    _started = true;
    pthread_t id;
    _running = pthread_create(&id, nullptr, &Reaper::loop, this) == 0;
    if (_running) {
      pthread_detach(id);
      std::atexit([] { Reaper::get().drain(); });
    }
  }

  static void* loop(void* self) {
    Reaper& r = *static_cast<Reaper*>(self);
    std::vector<Handed> batch;
    for (;;) {
      {
        internal::MutexCond::Hold hold(r._mc);
        r._pending -= batch.size();
        if (!batch.empty()) r._mc.broadcast();
        batch.clear();
        while (r._queue.empty())
          r._mc.wait();
        // Gathers what else comes within a moment: meanwhile the queue is
        // not empty, so those who hand over wake nobody.
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        internal::add_ms(&until, kGatherMs);
        while (r._mc.wait_until_real(until)) {
        }
        batch.swap(r._queue);
      }
      for (Handed& h : batch) {
        if (h.wake != nullptr) h.wake(h.arg.get());
        h.arg.reset();
      }
      for (Handed& h : batch)
        pthread_join(h.id, nullptr);
    }
    return nullptr;
  }

  // At exit: waits until every thread handed over has been joined.
  void drain() {
    internal::MutexCond::Hold hold(_mc);
    _exiting = true;  // threads handed over later (static agents) are joined at once
    while (_pending > 0)
      _mc.wait();
  }

  internal::MutexCond _mc;
  bool _started KELVORA_GUARDED_BY(_mc) = false;
  bool _running KELVORA_GUARDED_BY(_mc) = false;
  bool _exiting KELVORA_GUARDED_BY(_mc) = false;
  std::vector<Handed> _queue KELVORA_GUARDED_BY(_mc);
  size_t _pending KELVORA_GUARDED_BY(_mc) = 0;  // handed over, not yet joined
};

}  // namespace

// Creates the platform thread, retrying while the refusal is for want of
// resources (EAGAIN: the system's thread or pid limit, or memory for the
// stack). Those are shared with every other process, and one that holds many
// threads for a while makes creation fail here meanwhile; a creation given up
// at the first refusal would leave an agent that never starts. The waits
// grow from 1 ms to 64 ms, in real time (the clock a test chooses does not
// govern the platform), for at most create_thread_patience_ms.
int create_platform_thread(pthread_t* id, void* (*entry)(void*), void* arg) {
  const internal::CreateThreadFn create = internal::create_thread.load();
  int waited_ms = 0;
  for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 64)) {
    const int error = create(id, nullptr, entry, arg);
    if (error != EAGAIN ||
        waited_ms >= internal::create_thread_patience_ms.load(std::memory_order_relaxed))
      return error;
    internal::real_sleep(pause_ms);
    waited_ms += pause_ms;
  }
}

// Sleeps on the chosen clock; in real time while none is chosen, without
// choosing one.
void delay(int ms) {
  if (ms <= 0) return;
  internal::Clock* c = internal::chosen_clock();
  if (c != nullptr) {
    c->sleep(ms);
  } else {
    internal::real_sleep(ms);
  }
}

std::atomic<uint32_t> Thread::nid{0};

Thread::Thread(void* args) : Thread(args, true) {}

Thread::Thread(void* args, bool create_thread)
    : started(false), args(nullptr), _id(), _nid(nid.fetch_add(1) + 1) {
  if (!create_thread) {
    started = true;  // never starts
    return;
  }
  _gate = std::make_shared<internal::ThreadGate>();
  {
    internal::MutexCond::Hold hold(_gate->mc);
    _gate->self = this;
  }
  start(args);
}

// A thread that was never joined is detached, so that its resources are
// freed when it ends; the object can no longer be joined once destroyed.
Thread::~Thread() {
  if (_gate == nullptr) return;  // never had a thread
  _gate->leave_held(internal::ThreadGate::State::abandoned);
  if (_joinable) pthread_detach(_id);
}

int Thread::start(void* a) {
  if (started) return 0;
  started = true;
  args = a;
  // The new thread owns this extra reference to the gate.
  auto* launch = new std::shared_ptr<internal::ThreadGate>(_gate);
  if (create_platform_thread(&_id, &Thread::exec, launch) != 0) {
    delete launch;
    return -1;
  }
  _created = true;
  _joinable = true;
  size_futex_hash(live_threads.fetch_add(1, std::memory_order_relaxed) + 1);
  return 0;
}

void Thread::join() {
  if (!_joinable) return;
  _joinable = false;
  pthread_join(_id, nullptr);
}

void Thread::join_later(void (*wake)(void*), std::shared_ptr<void> arg) {
  if (!_joinable) return;
  _joinable = false;
  Reaper::get().hand_over({_id, wake, std::move(arg)});
}

void Thread::delay(int ms) {
  kelvora::delay(ms);
}

void Thread::release() {
  if (_gate != nullptr) _gate->leave_held(internal::ThreadGate::State::released);
}

bool Thread::abandon() {
  if (!_created) return false;
  return _gate->leave_held(internal::ThreadGate::State::abandoned) ==
         internal::ThreadGate::State::released;
}

void* Thread::exec(void* launch) {
  std::shared_ptr<internal::ThreadGate> gate =
      std::move(*static_cast<std::shared_ptr<internal::ThreadGate>*>(launch));
  delete static_cast<std::shared_ptr<internal::ThreadGate>*>(launch);

  bool released;
  Thread* self;
  {
    internal::MutexCond::Hold hold(gate->mc);
    while (gate->state == internal::ThreadGate::State::held)
      gate->mc.wait();
    released = gate->state == internal::ThreadGate::State::released;
    self = gate->self;
  }

  if (released) self->run(self->args);
  live_threads.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

// --- Synchronize ---

Synchronize::Synchronize() {
  pthread_mutex_init(&mutex, nullptr);
}
Synchronize::~Synchronize() {
  pthread_mutex_destroy(&mutex);
}
void Synchronize::lock() {
  pthread_mutex_lock(&mutex);
}
void Synchronize::unlock() {
  pthread_mutex_unlock(&mutex);
}

}  // namespace kelvora
