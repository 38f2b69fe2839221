// SPDX-License-Identifier: Apache-2.0
#include "kelvora/thread.h"

#include "clock/clock.h"
#include "stats/stats.h"
#include "thread/monitor_core.h"

namespace kelvora {

namespace internal {

void* MonitorCore::wait(const timespec* deadline, uint32_t* pid) {
  MutexCond::Hold hold(_mc);
  _msg = nullptr;  // a message nobody waited for is discarded here
  _waiting = true;
  _listening.store(true, std::memory_order_relaxed);
  _waiter = internal::current_quiet();  // counted for a test's settle, if tracked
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

uint64_t MonitorCore::notify_slot(void* msg, uint32_t pid) {
  if (!_listening.load(std::memory_order_acquire)) return 1;  // nobody waits: lost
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
  return 0;
}

void MonitorCore::close() {
  MutexCond::Hold hold(_mc);
  _closed = true;
  _msg = nullptr;
  _mc.broadcast();
}

}  // namespace internal

Monitor::Monitor() : _core(std::make_shared<internal::MonitorCore>()) {}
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
  internal::ProxyAccess::trigger(*this);
}

Proxy* Proxy::receive(Monitor& monitor) {
  return static_cast<Proxy*>(monitor.wait());
}

}  // namespace kelvora
