// SPDX-License-Identifier: Apache-2.0
// Clang's thread-safety analysis (-Wthread-safety): which lock guards what,
// checked at compile time. Every annotation of the library comes from here;
// each expands to nothing for other compilers.
#pragma once

#if defined(__clang__)
#define KELVORA_TSA(x) __attribute__((x))
#else
#define KELVORA_TSA(x)
#endif

#define KELVORA_CAPABILITY(name) KELVORA_TSA(capability(name))
#define KELVORA_SCOPED_CAPABILITY KELVORA_TSA(scoped_lockable)
#define KELVORA_GUARDED_BY(lock) KELVORA_TSA(guarded_by(lock))
#define KELVORA_REQUIRES(...) KELVORA_TSA(requires_capability(__VA_ARGS__))
#define KELVORA_REQUIRES_SHARED(...) KELVORA_TSA(requires_shared_capability(__VA_ARGS__))
#define KELVORA_ACQUIRE(...) KELVORA_TSA(acquire_capability(__VA_ARGS__))
#define KELVORA_ACQUIRE_SHARED(...) KELVORA_TSA(acquire_shared_capability(__VA_ARGS__))
#define KELVORA_TRY_ACQUIRE_SHARED(...) KELVORA_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define KELVORA_RELEASE(...) KELVORA_TSA(release_capability(__VA_ARGS__))
#define KELVORA_RELEASE_SHARED(...) KELVORA_TSA(release_shared_capability(__VA_ARGS__))
#define KELVORA_RELEASE_GENERIC(...) KELVORA_TSA(release_generic_capability(__VA_ARGS__))
#define KELVORA_ASSERT_CAPABILITY(...) KELVORA_TSA(assert_capability(__VA_ARGS__))
#define KELVORA_NO_THREAD_SAFETY_ANALYSIS KELVORA_TSA(no_thread_safety_analysis)
