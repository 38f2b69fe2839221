// Internals of the timer service shared by its sources. Not installed.
#pragma once

#include <pthread.h>

#include "kelvora/timer.h"

namespace kelvora {

// Holds the timer heap's lock for a scope, on every path. A thread that is
// not the timer thread announces itself first, so that the timer thread lets
// it in before serving its next timer.
class KELVORA_SCOPED_CAPABILITY TimerThread::HeapLock {
 public:
  explicit HeapLock(TimerThread& thread, bool announce = true) KELVORA_ACQUIRE(thread.heap_lock)
      : _thread(thread), _announce(announce) {
    if (_announce) _thread._wanting.fetch_add(1);
    _thread.heap_lock.lock();
    if (_announce && _thread._wanting.fetch_sub(1) == 1) pthread_cond_signal(&_thread.let_in);
  }
  ~HeapLock() KELVORA_RELEASE() { _thread.heap_lock.unlock(); }
  HeapLock(const HeapLock&) = delete;
  HeapLock& operator=(const HeapLock&) = delete;

  void wait(pthread_cond_t* cond) { pthread_cond_wait(cond, &_thread.heap_lock.native); }
  // Lets go of the lock for a while; the destructor expects it held again.
  void unlock() KELVORA_RELEASE() { _thread.heap_lock.unlock(); }
  void relock() KELVORA_ACQUIRE() { _thread.heap_lock.lock(); }

 private:
  TimerThread& _thread;
  bool _announce;
};

}  // namespace kelvora
