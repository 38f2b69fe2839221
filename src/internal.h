// SPDX-License-Identifier: Apache-2.0
// The internals that the library's own tests and benchmarks reach, in one
// include. Not installed; user code never includes this. The library's
// sources include the headers below themselves, never this one.
#pragma once

#include "clock/clock.h"
#include "clock/time.h"
#include "thread/hooks.h"
#include "thread/monitor_core.h"
#include "thread/mutex_cond.h"
#include "timer/timer_internal.h"
