#include "kelvora/thread.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "internal.h"
#include "stats_internal.h"

namespace kelvora {

namespace internal {
std::atomic<CreateThreadFn> create_thread{&pthread_create};
}  // namespace internal

namespace detail {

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

}  // namespace detail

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

void sleep_ms(int ms) {
  if (ms <= 0) return;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

void delay(int ms) {
  if (ms > 0 && internal::delay_on_manual_clock.load() && internal::manual_clock()) {
    internal::manual_sleep(ms);  // a test asked for delays on its manual clock
    return;
  }
  sleep_ms(ms);
}

std::atomic<uint32_t> Thread::nid{0};

Thread::Thread(void* args) : Thread(args, true) {}

Thread::Thread(void* args, bool create_thread)
    : started(false), args(nullptr), _id(), _nid(nid.fetch_add(1) + 1) {
  if (!create_thread) {
    started = true;  // never starts
    return;
  }
  _gate = std::make_shared<detail::ThreadGate>();
  {
    detail::MutexCond::Hold hold(_gate->mc);
    _gate->self = this;
  }
  start(args);
}

// A thread that was never joined is detached, so that its resources are
// freed when it ends; the object can no longer be joined once destroyed.
Thread::~Thread() {
  if (_gate == nullptr) return;  // never had a thread
  _gate->leave_held(detail::ThreadGate::State::abandoned);
  if (_joinable) pthread_detach(_id);
}

int Thread::start(void* a) {
  if (started) return 0;
  started = true;
  args = a;
  // The new thread owns this extra reference to the gate.
  auto* launch = new std::shared_ptr<detail::ThreadGate>(_gate);
  if (internal::create_thread.load()(&_id, nullptr, &Thread::exec, launch) != 0) {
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

void Thread::delay(int ms) {
  kelvora::delay(ms);
}

void Thread::release() {
  if (_gate != nullptr) _gate->leave_held(detail::ThreadGate::State::released);
}

bool Thread::abandon() {
  if (!_created) return false;
  return _gate->leave_held(detail::ThreadGate::State::abandoned) ==
         detail::ThreadGate::State::released;
}

void* Thread::exec(void* launch) {
  std::shared_ptr<detail::ThreadGate> gate =
      std::move(*static_cast<std::shared_ptr<detail::ThreadGate>*>(launch));
  delete static_cast<std::shared_ptr<detail::ThreadGate>*>(launch);

  bool released;
  Thread* self;
  {
    detail::MutexCond::Hold hold(gate->mc);
    while (gate->state == detail::ThreadGate::State::held)
      gate->mc.wait();
    released = gate->state == detail::ThreadGate::State::released;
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

// --- Monitor ---

namespace detail {

void* MonitorCore::wait(const timespec* deadline, uint32_t* pid) {
  MutexCond::Hold hold(_mc);
  _msg = nullptr;  // a message nobody waited for is discarded here
  _waiting = true;
  _listening.store(true, std::memory_order_relaxed);
  _waiter = internal::t_quiet;  // counted for a test's settle, if tracked
  if (_waiter != nullptr) internal::quiet_set(_waiter, true);
  while (_msg == nullptr && !_closed) {
    if (deadline == nullptr) {
      _mc.wait();
    } else if (!_mc.wait_until(*deadline)) {
      break;
    }
  }
  _waiting = false;
  _listening.store(false, std::memory_order_relaxed);
  if (_waiter != nullptr) internal::quiet_set(_waiter, false);
  _waiter = nullptr;
  if (pid != nullptr) *pid = _pid;
  return _msg;
}

void MonitorCore::notify(void* msg, uint32_t pid) {
  if (_sink != nullptr) {
    _sink->deliver(pid);
    return;
  }
  if (!_listening.load(std::memory_order_acquire)) {  // nobody waits: lost
    internal::stats::add(internal::stats::wakes_lost);
    return;
  }
  bool delivered = false;
  {
    MutexCond::Hold hold(_mc);
    if (!_closed) {
      delivered = _waiting && _msg == nullptr;
      if (delivered && _waiter != nullptr) internal::quiet_set(_waiter, false);
      _msg = msg;
      _pid = pid;
      // A waiter that already has a message was signalled for it, and an
      // owner that is not waiting clears the slot on entry: neither needs a
      // signal (which may cost a system call).
      if (delivered) _mc.signal();
    }
  }
  internal::stats::add(delivered ? internal::stats::wakes_delivered : internal::stats::wakes_lost);
}

void MonitorCore::close() {
  MutexCond::Hold hold(_mc);
  _closed = true;
  _msg = nullptr;
  _mc.broadcast();
}

}  // namespace detail

Monitor::Monitor() : _core(std::make_shared<detail::MonitorCore>()) {}
Monitor::~Monitor() {
  _core->close();
}
void* Monitor::wait() {
  return _core->wait(nullptr);
}
void* Monitor::wait(const timespec* deadline) {
  return _core->wait(deadline);
}
void Monitor::notify(void* msg) {
  _core->notify(msg);
}

// --- Proxy ---

std::atomic<uint32_t> Proxy::nid{0};

Proxy::Proxy(Monitor& monitor) : _nid(nid.fetch_add(1) + 1), _monitor(monitor._core), status(0) {}

void Proxy::trigger() {
  _monitor->notify(this, _nid);
}

Proxy* Proxy::receive(Monitor& monitor) {
  return static_cast<Proxy*>(monitor.wait());
}

}  // namespace kelvora
