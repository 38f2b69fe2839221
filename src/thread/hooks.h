// SPDX-License-Identifier: Apache-2.0
// Seams through which the library's own tests reach into threads and agents.
// Not installed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace kelvora {

class Agent;

namespace internal {

// How Thread creates its platform thread; tests replace it to make creation
// fail. Defaults to pthread_create.
using CreateThreadFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern std::atomic<CreateThreadFn> create_thread;

// How long Thread keeps retrying a creation refused for want of resources
// (EAGAIN) before it gives up; tests shorten it. Defaults to 5000 ms.
extern std::atomic<int> create_thread_patience_ms;

// Called on an agent's thread with the pid of each wake-up it has taken from
// its monitor, before it looks the pid up among its live sources; a test uses
// it to act in between. Null (nothing called) by default.
using AgentWakeHook = void (*)(uint32_t pid);
extern std::atomic<AgentWakeHook> agent_wake_hook;

// Waits until `agent` runs no more init or step (its loop ended after `kill`
// or an exception), without stopping it: a thread agent's thread is joined.
// Never from the agent's own step. For tests.
void await_agent_end(Agent& agent);

}  // namespace internal
}  // namespace kelvora
