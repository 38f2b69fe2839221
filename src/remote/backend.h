// SPDX-License-Identifier: Apache-2.0
// The narrow interface between the space and a store in another process.
// Internal: not installed; the core and backend libraries include it.
//
// The space reaches a backend through its store seam (space/store.h) only
// when one was chosen (Space::configure or KELVORA_SPACE). A backend library
// registers its factory from a static initialiser; `kelvora::redis` is one.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvora/space.h"

namespace kelvora {
namespace internal {

// A parsed space URL.
struct SpaceUrl {
  enum class Kind { local, tcp, unix_socket, sentinel };
  Kind kind = Kind::local;
  std::string text;             // as given, its password shown as *** (safe to print)
  std::string host;             // tcp
  int port = 0;                 // tcp
  std::string path;             // unix_socket
  int db = 0;                   // every remote kind
  std::string user;             // empty: the default user
  std::string password;         // empty: none given (never printed)
  std::string space_namespace;  // empty: the default one
  std::vector<std::pair<std::string, int>> sentinels;  // sentinel: host, port
  std::string master;                                  // sentinel: the monitored master's name
  int wait_replicas = 0;                               // sentinel: replicas each write waits for
  int wait_ms = 1000;                                  // sentinel: how long it waits
};

// Parses "local", "redis://[USER[:PASSWORD]@]HOST:PORT[/DB][?namespace=NAME]",
// "redis+unix://[USER[:PASSWORD]@]/PATH[?db=N&namespace=NAME]" or
// "redis+sentinel://[USER[:PASSWORD]@]HOST:PORT[,HOST:PORT...]/MASTER[?db=N&
// wait=R&wait_ms=T&namespace=NAME]"; USER and PASSWORD may hold %XX escapes.
// Throws std::invalid_argument naming the URL (password hidden) and the
// accepted forms.
SpaceUrl parse_space_url(const std::string& url);

// One block of a matching set as the server returned it.
struct RemoteRecord {
  std::string name;
  std::string type_name;
  std::string bytes;
  int64_t deadline_ms = 0;  // server clock; 0 = no limit
  bool erased = false;
};

// A store shared with other processes. Every operation is one atomic step on
// the server and may be called from any thread; each throws SpaceUnavailable
// if the server cannot be reached, having changed nothing unless its message
// says the request "may have been applied" (sent, and no answer came).
class Backend {
 public:
  // The rules of Space::write; throws CodecError (nothing written) if the
  // block holds another type.
  virtual void write(const std::string& name, const std::string& type_name,
                     const std::string& bytes, int validity_ms, float priority) = 0;
  // The rules of Space::trigger_attach. The backend keeps `proxy` and
  // triggers it from its own thread when the server wakes the subscription.
  virtual void trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) = 0;
  // The rules of Space::trigger_detach: once it returns, the backend never
  // triggers `proxy` again, even if the server cannot be reached (it is then
  // removed there once the server is back).
  virtual bool trigger_detach(Proxy* proxy) = 0;
  // The matching set of `pid` (a proxy of this process) with every block's
  // value, read in one atomic step.
  virtual std::vector<RemoteRecord> read(int pid) = 0;
  // One pass of the expiry sweep and the backend's upkeep, called on the
  // space's own thread every 20 ms by the space's sweep ticker; `tick` counts
  // the passes from 1.
  virtual void sweep_tick(unsigned tick) = 0;

 protected:
  ~Backend() = default;  // backends live until the process ends
};

// Creates a backend for a remote URL, or throws (SpaceUnavailable when the
// server cannot be reached).
using BackendFactory = Backend* (*)(const SpaceUrl& url);

// Called by a backend library's static initialiser.
void register_remote_backend(BackendFactory factory);

// The backend chosen for this process, if any: set once inside the first
// successful Space::getSpace(), before it returns, and never changed; null
// while the space is the in-process one.
extern Backend* remote_backend;

}  // namespace internal
}  // namespace kelvora
