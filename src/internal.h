// Internals shared by the library's sources and its own tests. Not installed;
// user code never includes this.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

namespace kelvora {

namespace detail {

// A mutex and a condition variable with default attributes, initialised in
// that order and destroyed in the reverse one.
struct MutexCond {
  MutexCond() {
    pthread_mutex_init(&mutex, nullptr);
    pthread_cond_init(&cond, nullptr);
  }
  ~MutexCond() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
  }
  MutexCond(const MutexCond&) = delete;
  MutexCond& operator=(const MutexCond&) = delete;

  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

// The waiting and notification state of a Monitor, shared with every Proxy
// bound to it so that it outlives the Monitor object. `mutex` guards
// `last_msg` and `closed` and is the innermost lock of the process.
class MonitorCore : private MutexCond {
 public:
  // Waits until a message arrives, the deadline (if any) passes, or the core
  // is closed. Returns the message, or null on timeout or closure.
  void* wait(const timespec* deadline);
  void notify(void* msg);

  // Wakes a waiter with a null result and makes every later notify a no-op.
  void close();

 private:
  void* last_msg = nullptr;
  bool closed = false;
};

}  // namespace detail

namespace internal {

// How Thread creates its platform thread; tests replace it to make creation
// fail. Defaults to pthread_create.
using CreateThreadFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern std::atomic<CreateThreadFn> create_thread;

// The first due time of a timer started at `now`: `now` aligned on the
// `align_ms` grid (none for 0 or below), plus `delay_ms`.
timespec first_due_time(timespec now, int delay_ms, int align_ms);

// The lock of the timer thread's heap. A test that holds it stalls the timer
// thread (it serves nothing until released).
pthread_mutex_t* timer_heap_lock();

}  // namespace internal

}  // namespace kelvora
