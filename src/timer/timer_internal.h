// SPDX-License-Identifier: Apache-2.0
// Internals of the timer service that the library's tests reach. Not
// installed.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace kelvora {
namespace internal {

// The first due time of a timer started at `now`: `now` aligned on the
// `align_ms` grid (none for 0 or below), plus `delay_ms`.
timespec first_due_time(timespec now, int delay_ms, int align_ms);

// The lock of the timer thread's heap. A test that holds it stalls the timer
// thread (it serves nothing until released).
pthread_mutex_t* timer_heap_lock();

// The earliest key of the timer thread's heap in ms (rounded up), or
// INT64_MAX when it is empty.
int64_t timer_front_ms();

// Creates the timer thread; called once, by the static initialisation of
// the timer service (timer.cpp), before any default-priority initialiser.
void create_timer_thread();

// Wakes the timer thread to look at the clock again.
void timer_thread_clock_changed();

}  // namespace internal
}  // namespace kelvora
