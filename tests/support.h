// SPDX-License-Identifier: Apache-2.0
// Small synchronisation helpers for the tests: a counting latch and an event
// log that threads append to and tests wait on. Waits are bounded so that a
// missing wake-up fails the test instead of hanging it.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kelvora_test {

// Generous bound for "this must happen": a loaded machine, sanitizers.
constexpr std::chrono::milliseconds kPatience{10000};

// Counts down from `count`; waiters block until it reaches zero.
class Latch {
 public:
  explicit Latch(int count) : _count(count) {}

  void count_down() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_count > 0 && --_count == 0) _zero.notify_all();
  }

  // True once the count is zero; false if `patience` ran out first.
  bool wait(std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _zero.wait_for(lock, patience, [this] { return _count == 0; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _zero;
  int _count;
};

// Records events from any thread; tests wait for a number of them.
template <class T>
class EventLog {
 public:
  void add(T event) {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(std::move(event));
    _changed.notify_all();
  }

  // Waits until at least `n` events are recorded; false if patience ran out.
  bool wait_for_count(size_t n, std::chrono::milliseconds patience = kPatience) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, patience, [&] { return _events.size() >= n; });
  }

  std::vector<T> snapshot() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events.size();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<T> _events;
};

// Wall-clock milliseconds since the epoch (CLOCK_REALTIME, the clock of due
// times and deadlines).
inline int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

inline int64_t to_ms(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace kelvora_test
