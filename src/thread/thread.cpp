#include "kelvora/thread.h"

#include "clock/clock.h"
#include "thread/hooks.h"
#include "thread/mutex_cond.h"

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

}  // namespace kelvora
