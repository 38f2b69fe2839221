// A space shared with other processes (chosen by Space::configure or
// KELVORA_SPACE): the error its operations throw when the server cannot be
// reached, and the internals of the space's dispatch to it. Included by
// space.h; user code names only SpaceUnavailable.
//
// On a shared space every rule is decided by the server, with these
// differences from the in-process space (they cannot hold across processes):
// - writes copy and destroy no value (the server holds bytes); a walk decodes
//   each block into a copy that the walking thread owns until its next walk
//   of the same pid;
// - a walk holds no lock: read_begin(pid) reads one consistent snapshot of
//   the set and its values (fetched whole); a thread has one snapshot per pid;
// - a walked block's isValid() compares the server's deadline with this
//   host's clock; its type() is unknown (typeid(void)) until it is read, but
//   holds<T>() answers by the codec's type name;
// - subscriptions of a process that died (heartbeat run out) are removed;
// - while the server cannot be reached, operations throw SpaceUnavailable and
//   change nothing; once it is back the process's subscriptions are
//   registered again if the server lost them, and each is triggered once.
//
// `remote_backend` is set at most once, inside the first successful
// Space::getSpace() and before it returns, and never changes afterwards; every
// reader has called getSpace() first, so it reads it without a lock. While it
// is null the space is the in-process one and every entry point costs one
// branch more.
#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "kelvora/codec.h"

namespace kelvora {

class BaseBlock;
template <class T>
class Block;

// Thrown by a space operation that needs the remote server while it cannot
// be reached; the operation has changed nothing. The backend keeps trying to
// reconnect, and the next operation may succeed.
class SpaceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {

class Backend;
extern Backend* remote_backend;

[[noreturn]] void throw_no_codec(const std::type_info& type);

// Stores the encoded value under `name` on the remote space, with the same
// rules as a local write. Throws SpaceUnavailable when the server cannot be
// reached, CodecError when the block holds another type.
void remote_write_bytes(Backend* backend, const std::string& name, const std::string& type_name,
                        const std::string& bytes, int validity_ms, float priority);

template <class T>
void remote_write(const std::string& name, const T& value, int validity_ms, float priority) {
  if constexpr (has_codec_v<T>) {
    remote_write_bytes(remote_backend, name, Codec<T>::type_name(), Codec<T>::encode(value),
                       validity_ms, priority);
  } else {
    throw_no_codec(typeid(T));
  }
}

// A remote walk hands out blocks of a snapshot, read as bytes and decoded into
// a Block<T> the first time a SpaceIterator<T> reaches them. These act on a
// snapshot block (`raw`) of the calling thread.
BaseBlock* remote_decoded(BaseBlock* raw, const std::type_info& type);
// Checks that `raw` holds `type_name`, else throws BlockTypeError; returns
// its bytes.
const std::string& remote_bytes(BaseBlock* raw, const std::string& type_name,
                                const std::type_info& type);
// The block's name, validity, priority and erased mark go to `typed`, which
// the snapshot owns from then on and destroys with `destroy`.
void remote_keep(BaseBlock* raw, const std::type_info& type, BaseBlock* typed,
                 void (*destroy)(BaseBlock*)) noexcept;
const std::string& remote_name(BaseBlock* raw);

// Whether the snapshot block `raw` holds a value of `type_name`.
bool remote_holds(BaseBlock* raw, const std::string& type_name);

template <class U>
bool remote_holds(BaseBlock* raw) {
  if constexpr (has_codec_v<U>) {
    return remote_holds(raw, Codec<U>::type_name());
  } else {
    return false;
  }
}

template <class T>
void destroy_block(BaseBlock* block) {
  delete static_cast<Block<T>*>(block);
}

template <class T>
Block<T>* remote_block(BaseBlock* raw) {
  if (BaseBlock* done = remote_decoded(raw, typeid(T))) return static_cast<Block<T>*>(done);
  if constexpr (has_codec_v<T>) {
    const std::string& bytes = remote_bytes(raw, Codec<T>::type_name(), typeid(T));
    auto* typed = new Block<T>(remote_name(raw), Codec<T>::decode(bytes));
    remote_keep(raw, typeid(T), typed, &destroy_block<T>);
    return typed;
  } else {
    throw_no_codec(typeid(T));
  }
}

}  // namespace internal

}  // namespace kelvora
