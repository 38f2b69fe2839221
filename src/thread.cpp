#include "kelvora/thread.h"

#include <cerrno>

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

Thread::Thread(void* args)
    : started(false),
      args(nullptr),
      _id(),
      _nid(nid.fetch_add(1) + 1),
      _gate(std::make_shared<detail::ThreadGate>()) {
  {
    detail::MutexCond::Hold hold(_gate->mc);
    _gate->self = this;
  }
  start(args);
}

// A thread that was never joined is detached, so that its resources are
// freed when it ends; the object can no longer be joined once destroyed.
Thread::~Thread() {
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
  _gate->leave_held(detail::ThreadGate::State::released);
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
  if (_waiter != nullptr) internal::quiet_set(_waiter, false);
  _waiter = nullptr;
  if (pid != nullptr) *pid = _pid;
  return _msg;
}

void MonitorCore::notify(void* msg, uint32_t pid) {
  internal::stats::ThreadCounts* counts = internal::stats::t_counts;
  if (counts == nullptr) counts = internal::stats::register_thread();
  MutexCond::Hold hold(_mc);
  const bool delivered = !_closed && _waiting && _msg == nullptr;
  // Counted under the lock, where the count's loads and store overlap the
  // critical section instead of waiting behind the unlock's locked
  // instruction.
  internal::stats::add_to(
      counts, delivered ? internal::stats::wakes_delivered : internal::stats::wakes_lost);
  if (_closed) return;
  if (delivered && _waiter != nullptr) internal::quiet_set(_waiter, false);
  _msg = msg;
  _pid = pid;
  // A waiter that already has a message was signalled for it, and an owner
  // that is not waiting clears the slot on entry: neither needs a signal
  // (which may cost a system call).
  if (delivered) _mc.signal();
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
