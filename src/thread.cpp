#include "kelvora/thread.h"

#include <cerrno>

#include "internal.h"

namespace kelvora {

namespace internal {
std::atomic<CreateThreadFn> create_thread{&pthread_create};
}  // namespace internal

namespace detail {

// The hand-over between a Thread object and its held thread. `state` and
// `self` are guarded by `mutex`. The object and the thread each hold a
// reference, so whichever finishes last frees it.
struct ThreadGate : MutexCond {
  enum class State { held, released, abandoned };

  // Leaves `held` for `next`; later calls change nothing.
  void leave_held(State next) {
    pthread_mutex_lock(&mutex);
    if (state == State::held) {
      state = next;
      pthread_cond_signal(&cond);
    }
    pthread_mutex_unlock(&mutex);
  }

  State state = State::held;
  Thread* self = nullptr;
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
  sleep_ms(ms);
}

std::atomic<uint32_t> Thread::nid{0};

Thread::Thread(void* args)
    : started(false),
      args(nullptr),
      _id(),
      _nid(nid.fetch_add(1) + 1),
      _gate(std::make_shared<detail::ThreadGate>()) {
  _gate->self = this;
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
  sleep_ms(ms);
}

void Thread::release() {
  _gate->leave_held(detail::ThreadGate::State::released);
}

void* Thread::exec(void* launch) {
  std::shared_ptr<detail::ThreadGate> gate =
      std::move(*static_cast<std::shared_ptr<detail::ThreadGate>*>(launch));
  delete static_cast<std::shared_ptr<detail::ThreadGate>*>(launch);

  pthread_mutex_lock(&gate->mutex);
  while (gate->state == detail::ThreadGate::State::held) {
    pthread_cond_wait(&gate->cond, &gate->mutex);
  }
  const bool released = gate->state == detail::ThreadGate::State::released;
  Thread* self = gate->self;
  pthread_mutex_unlock(&gate->mutex);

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

void* MonitorCore::wait(const timespec* deadline) {
  pthread_mutex_lock(&mutex);
  last_msg = nullptr;  // a message nobody waited for is discarded here
  while (last_msg == nullptr && !closed) {
    if (deadline == nullptr) {
      pthread_cond_wait(&cond, &mutex);
    } else if (pthread_cond_timedwait(&cond, &mutex, deadline) == ETIMEDOUT) {
      break;
    }
  }
  void* msg = last_msg;
  pthread_mutex_unlock(&mutex);
  return msg;
}

void MonitorCore::notify(void* msg) {
  pthread_mutex_lock(&mutex);
  if (!closed) {
    last_msg = msg;
    pthread_cond_signal(&cond);
  }
  pthread_mutex_unlock(&mutex);
}

void MonitorCore::close() {
  pthread_mutex_lock(&mutex);
  closed = true;
  last_msg = nullptr;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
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
  _monitor->notify(this);
}

Proxy* Proxy::receive(Monitor& monitor) {
  return static_cast<Proxy*>(monitor.wait());
}

}  // namespace kelvora
