// SPDX-License-Identifier: Apache-2.0
// The inspector: a read-only HTTP view of a running program (a page, JSON
// and Prometheus metrics) and a timeline trace file. Link kelvora::inspect.
//
// Started by `serve`, or by the environment when the space is created:
// KELVORA_INSPECT=HOST:PORT serves there, KELVORA_TRACE=PATH writes a trace.
// A program linked with kelvora::inspect honours both; the core alone
// ignores them.
//
// Safety: `serve` binds a loopback address (127.0.0.0/8, ::1, localhost)
// unless KELVORA_INSPECT_TOKEN is set, and then every request must carry the
// token (`Authorization: Bearer TOKEN` or `?token=TOKEN`), on any address.
// Every route is read-only. A listing holds the space's lock for about 1 ms
// at a time at most, whatever the number of blocks.
//
// Thread safety: every function may be called from any thread, but not from
// inside a walk of the space. While the server runs or a trace is written,
// recording costs each step, timer fire, expiry and wake a few tens of
// nanoseconds on the thread that makes it; otherwise one relaxed load.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "kelvora/codec.h"
#include "kelvora/space.h"

namespace kelvora {
namespace inspect {

// Serves the inspector on "HOST:PORT" (port 0: any free port) from a thread
// of its own and returns the port bound. Throws std::invalid_argument for a
// malformed address, std::runtime_error when the address is refused (not
// loopback and no token) or cannot be bound, or when already serving.
int serve(const std::string& address);

// Stops serving (waits for requests in progress). Nothing if not serving.
void stop();

// Writes the timeline from now on to `path` as trace-event JSON (one track
// per agent, each step a slice, timer fires and expiries as instants, write
// to woken agent as flow arrows). Throws std::runtime_error if the file
// cannot be opened or a trace is already being written.
void trace_to(const std::string& path);

// Writes the events recorded so far, the count of dropped events, and closes
// the file. Nothing if no trace is being written.
void trace_stop();

namespace detail {
using PreviewFn = bool (*)(const BaseBlock& block, std::string* out);
void add_preview(const std::type_info& type, PreviewFn fn);
std::string preview_bytes(const std::string& type_name, const std::string& bytes);
}  // namespace detail

// Shows the values of blocks of type T on the page, through Codec<T>.
// Arithmetic types and std::string are shown without this.
template <class T>
void show_values() {
  static_assert(has_codec_v<T>, "kelvora::inspect::show_values<T> needs a kelvora::Codec<T>");
  detail::add_preview(typeid(T), [](const BaseBlock& b, std::string* out) {
    const T& value = static_cast<const Block<T>&>(b).value;
    *out = detail::preview_bytes(Codec<T>::type_name(), Codec<T>::encode(value));
    return true;
  });
}

}  // namespace inspect
}  // namespace kelvora
