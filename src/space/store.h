// SPDX-License-Identifier: Apache-2.0
// The seam between the public space and where its blocks live: the
// in-process store (local_store.h) or a store shared with other processes
// through a server (remote/remote_store.cpp). Internal: not installed.
//
// Space's public calls check their arguments once and then make one virtual
// call here. `the_store` is set once, inside the first successful
// Space::getSpace() and before it returns, and never changes; every caller has
// called getSpace() first, so it is read without a lock.
#pragma once

#include <string>

#include "kelvora/space.h"

namespace kelvora {
namespace internal {

class Store {
 public:
  // The rules of Space::write, with `value` a T of `ops`. Arguments checked.
  virtual void write(const std::string& name, const void* value, const ValueOps& ops,
                     int validity_ms, float priority) = 0;
  virtual void trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) = 0;
  virtual bool trigger_detach(Proxy* proxy) = 0;
  virtual Space::MatchingSet::const_iterator read_begin(int pid) = 0;
  virtual Space::MatchingSet::const_iterator read_end(int pid) = 0;
  // What a walk's iterator makes of a block of this store's sets.
  virtual BaseBlock* walked_as(BaseBlock* block, const ValueOps& ops) = 0;
  virtual bool walked_holds(const BaseBlock* block, const ValueOps& ops) = 0;
  // The expiry sweep and any upkeep, for ever, on the space's own thread.
  [[noreturn]] virtual void run_sweep() = 0;

 protected:
  ~Store() = default;  // stores live until the process ends
};

extern Store* the_store;

// Creates the in-process store (the space's default).
Store* make_local_store();
// A store shared through a server, if one was chosen (configure or
// KELVORA_SPACE): null for the in-process space. Throws if the server cannot
// be reached or no backend is linked in.
Store* chosen_remote_store();

// Throws CodecError: `type` has no kelvora::Codec for a shared space.
[[noreturn]] void throw_no_codec(const std::type_info& type);

}  // namespace internal
}  // namespace kelvora
