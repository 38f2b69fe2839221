// SPDX-License-Identifier: Apache-2.0
// Threads and signalling: the thread base class, a plain lock, a one-slot
// monitor and the proxy handle through which timers and the space wake a
// monitor's owner.
//
// Thread safety: every operation here may be called from any thread unless
// its comment says otherwise. A monitor's own mutex is always the innermost
// lock of the process: it is held only inside Monitor's operations and never
// while calling out, so a caller may hold any other lock while it notifies
// (the whole lock order: docs/architecture.md).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "kelvora/thread_annotations.h"

namespace kelvora {

namespace internal {
struct ThreadGate;
class MonitorCore;
struct MonitorAccess;
struct ProxyAccess;
}  // namespace internal

// Suspends the calling thread for `ms` milliseconds (0 or more).
void delay(int ms);

// An object that owns one platform thread, which runs `run(args)` once.
//
// Constructing the object creates the thread, but the thread is held: it does
// not enter `run` until the object is released, and a base class cannot see
// the end of its subclasses' constructors. So the code that creates the object
// says it, by creating it as `Started<MyThread>` (below), which releases the
// thread once the most-derived constructor has finished. The release
// happens-before the start of `run`. A thread object that is never released
// never enters `run`; when such an object is destroyed, its thread ends
// without touching it.
//
// If the platform cannot create the thread, the object still constructs
// normally, `run` never runs and nothing is reported.
//
// Destroying the object does not stop or join its thread; a thread that was
// never joined is detached, so it frees its resources when it ends. An object
// must outlive every use its thread makes of it (see `retire`).
class Thread {
 public:
  explicit Thread(void* args);
  ~Thread();

  // The object's sequence number (1 for the first Thread of the process), not
  // the platform's thread id.
  uint32_t tid() const { return _nid; }

  // Creates the thread on the first call and returns 0, or -1 if creation
  // failed; any later call returns 0 and does nothing. A creation refused for
  // want of resources (the system's thread or pid limit, shared with every
  // process) is retried for up to 5 s, so the call may block that long. Only
  // the constructor calls it.
  int start(void* args);

  // Waits until the thread has ended. Returns at once if no thread was
  // created or it was already joined. Never call it from the object's own
  // thread.
  void join();

  // Instead of join(): hands the thread to the library's reaper, which joins
  // it in the background, and at the latest before the process exits (from
  // an exit handler), so that no thread handed over still runs when the
  // program's static objects are destroyed. For a thread that will end soon
  // and no longer touches the object. With `wake`, the reaper first calls
  // `wake(arg.get())`, for a thread that still has to be woken to end; `arg`
  // is kept until then. Returns at once; afterwards the object can no longer
  // be joined. Never from the object's own thread.
  void join_later(void (*wake)(void*) = nullptr, std::shared_ptr<void> arg = nullptr);

  // The thread body, called once on the object's own thread with `args`.
  virtual void run(void* args) = 0;

  // The same sleep as the free function `delay`.
  void delay(int ms);

 protected:
  // With `create_thread` false, no platform thread is created (created() is
  // false, `run` never runs): for an object whose work runs elsewhere, such as
  // a pooled agent. With true, the same as Thread(args).
  Thread(void* args, bool create_thread);

  // The platform thread's entry: waits for the release and then calls `run`.
  static void* exec(void* launch);

  // Lets the held thread enter `run`. Called by `Started<T>` and by final
  // framework classes at the end of their own constructors. Idempotent.
  void release();

  // Makes a thread that is still held end without entering `run`. Returns
  // true if the thread had already been released (it may be in `run`), false
  // if it never will be (held until now, or never created). Used by a class
  // whose destructor runs before, or instead of, `Started<T>`'s release, for
  // example when a subclass constructor throws.
  bool abandon();

  // Called by `Started<T>`'s destructor as `T::retire()`, before any of T's
  // destructors run. Thread's version does nothing; a class whose thread may
  // still use the object at destruction hides it with one that makes the
  // thread stop touching the object (Agent does).
  void retire() {}

  // Whether the platform thread was created.
  bool created() const { return _created; }

  bool started;  // set by the first `start`
  void* args;    // the argument of `start`, handed to `run`

 private:
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  pthread_t _id;
  static std::atomic<uint32_t> nid;
  uint32_t _nid;
  bool _created = false;
  bool _joinable = false;
  // Shared with the held thread, so that the thread can learn of a release or
  // of the object's destruction without touching the object.
  std::shared_ptr<internal::ThreadGate> _gate;
};

// Creates a T and then releases T's thread, so that `run` begins only after
// T's constructor has finished. Every Thread subclass that does not release
// itself is created this way: `Started<MyThread> t(args...);`, as a local, a
// member, a static or with `new`. On destruction it first calls `T::retire()`.
template <class T>
class Started final : public T {
 public:
  template <class... Args>
  explicit Started(Args&&... args) : T(std::forward<Args>(args)...) {
    this->release();
  }
  ~Started() { this->T::retire(); }
};

// A plain, non-recursive lock. Locked and unlocked on the same thread; the
// thread that holds it never locks it again.
class KELVORA_CAPABILITY("mutex") Synchronize {
 public:
  Synchronize();
  ~Synchronize();
  void lock() KELVORA_ACQUIRE();
  void unlock() KELVORA_RELEASE();

 private:
  Synchronize(const Synchronize&) = delete;
  Synchronize& operator=(const Synchronize&) = delete;

  pthread_mutex_t mutex;
};

// A one-slot mailbox on which its owner sleeps until another thread hands it
// a message (never null).
//
// Delivery: the monitor keeps no queue. A `notify` made while nobody waits is
// lost, because every wait clears the slot on entry; notifications that arrive
// before a woken waiter resumes overwrite each other, and the waiter returns
// once, with the last. Everything the notifier did before `notify` is visible
// to the waiter after the wait returns that message.
//
// Lifetime: the waiting and notification state lives in a core shared with
// every Proxy bound to the monitor. Destroying the monitor closes the core:
// later notifications through those proxies are no-ops. Only one thread, the
// owner, waits on a monitor, and it does not destroy it while waiting.
class Monitor {
 public:
  Monitor();
  ~Monitor();

  // Blocks until a notification arrives and returns its message.
  void* wait();

  // As `wait()`, but returns null once the absolute deadline on the
  // library's clock (the wall clock, CLOCK_REALTIME, unless a test selected
  // the manual clock of kelvora/testing.h) has passed with no notification;
  // at once if it already has. Does not change *deadline.
  void* wait(const timespec* deadline);

  // Stores the message and wakes the waiter, if any. Any thread.
  void notify(void* msg);

 private:
  friend class Proxy;
  friend struct internal::MonitorAccess;

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  std::shared_ptr<internal::MonitorCore> _core;
};

// A handle bound to one monitor, with a process-unique id (its pid) and a set
// of flag bits. Triggering it notifies the monitor with the proxy itself as
// the message. Proxies handed to another thread are created on the heap and
// live for the rest of the process. Copies share the id, monitor and flags.
class Proxy {
 public:
  explicit Proxy(Monitor& monitor);
  ~Proxy() {}

  uint32_t pid() const { return _nid; }

  // Notifies the bound monitor with this proxy as the message; a no-op once
  // the monitor has been destroyed. Any thread; takes only the monitor's
  // mutex.
  void trigger();

  // Waits on `monitor`, whose every message comes from `trigger`, and returns
  // the proxy that woke it. Only the monitor's owner calls it.
  static Proxy* receive(Monitor& monitor);

  bool operator==(const Proxy& other) const { return _nid == other._nid; }

  // Flag bits; only added, never cleared. The space reads and changes them
  // under its own lock.
  bool is(int bits) const { return (status & bits) != 0; }
  void set(int bits) { status |= bits; }

 private:
  friend struct internal::ProxyAccess;

  static std::atomic<uint32_t> nid;
  uint32_t _nid;
  std::shared_ptr<internal::MonitorCore> _monitor;
  int status;
};

}  // namespace kelvora
