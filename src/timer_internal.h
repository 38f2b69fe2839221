// Internals of the timer service shared by its sources. Not installed.
#pragma once

#include <pthread.h>

#include "kelvora/timer.h"

namespace kelvora {

// Holds the timer heap's lock for a scope, on every path. A thread that is
// not the timer thread announces itself first, so that the timer thread lets
// it in before serving its next timer.
class TimerThread::HeapLock {
 public:
  explicit HeapLock(TimerThread& thread, bool announce = true)
      : _thread(thread), _announce(announce) {
    if (_announce) _thread._wanting.fetch_add(1);
    pthread_mutex_lock(&_thread.heap_lock);
    if (_announce && _thread._wanting.fetch_sub(1) == 1) pthread_cond_signal(&_thread.let_in);
  }
  ~HeapLock() { pthread_mutex_unlock(&_thread.heap_lock); }
  HeapLock(const HeapLock&) = delete;
  HeapLock& operator=(const HeapLock&) = delete;

  void wait(pthread_cond_t* cond) { pthread_cond_wait(cond, &_thread.heap_lock); }
  // Lets go of the lock for a while; the destructor expects it held again.
  void unlock() { pthread_mutex_unlock(&_thread.heap_lock); }
  void relock() { pthread_mutex_lock(&_thread.heap_lock); }

 private:
  TimerThread& _thread;
  bool _announce;
};

}  // namespace kelvora
