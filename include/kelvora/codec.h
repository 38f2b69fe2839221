// SPDX-License-Identifier: Apache-2.0
// Values as bytes: how a block's value crosses to a space served by another
// process (see Space::configure).
//
// `Codec<T>` has three static members:
//   static std::string type_name();          // the same on every host
//   static std::string encode(const T&);     // any bytes, zeros included
//   static T decode(const std::string&);     // throws CodecError on bad bytes
// It is provided for arithmetic types (fixed width, little-endian on every
// host), `std::string` and trivially copyable classes (their bytes as they lie
// in memory, named by their mangled type and size: only for hosts with the
// same ABI, and a pointer inside such a class means nothing in another
// process). Users specialise `kelvora::Codec<MyType>` for their own types.
// The in-process space never uses a codec: any T can be written there, with
// or without one (`has_codec<T>` tells which).
//
// Thread safety: codecs are stateless; the provided ones may be called from
// any thread.
//
// On a space shared by processes through a server, every rule is the
// server's, with these differences from the in-process space:
// - writes and walks need a kelvora::Codec for the value type (CodecError
//   otherwise); a walk holds no lock and reads one consistent snapshot of the
//   set and its values, decoded into copies that the walking thread owns
//   until its next walk of the same pid;
// - a walked block's isValid() compares the server's deadline with this
//   host's clock; its type() is typeid(void), but holds<T>() answers by the
//   codec's type name;
// - subscriptions of a process that died (heartbeat run out) are removed;
// - while the server cannot be reached, operations throw SpaceUnavailable
//   (below) and change nothing; once it is back every subscription
//   of the process is registered again if the server lost it, and triggered
//   once.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace kelvora {

// Thrown by an operation on a space shared through a server while the server
// cannot be reached; the operation has changed nothing, unless the message
// says it "may have been applied" (sent, but no answer came). The space keeps
// trying to reconnect, and the next operation may succeed.
class SpaceUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value that cannot be encoded or decoded: no codec for its type, bytes of
// the wrong length, or a block that holds another type.
class CodecError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// No codec: the primary template is empty. Specialise it for a type of your
// own; the second parameter is for enable_if-style partial specialisations.
template <class T, class Enable = void>
struct Codec {};

// Whether Codec<T> provides encode, decode and type_name.
template <class T, class = void>
struct has_codec : std::false_type {};
template <class T>
struct has_codec<T, std::void_t<decltype(Codec<T>::type_name()),
                                decltype(Codec<T>::encode(std::declval<const T&>())),
                                decltype(Codec<T>::decode(std::declval<const std::string&>()))>>
    : std::true_type {};
template <class T>
constexpr bool has_codec_v = has_codec<T>::value;

namespace internal {

// Copies `n` bytes in little-endian order: the identity on little-endian
// hosts, a reversal on big-endian ones.
inline void copy_little_endian(void* to, const void* from, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const auto* f = static_cast<const unsigned char*>(from);
  auto* t = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; ++i)
    t[i] = f[n - 1 - i];
#else
  std::memcpy(to, from, n);
#endif
}

[[noreturn]] void throw_bad_length(const std::string& type, size_t expected, size_t got);

template <class T>
std::string arithmetic_type_name() {
  if (std::is_same<T, bool>::value) return "bool";
  if (std::is_floating_point<T>::value) return "float" + std::to_string(sizeof(T) * 8);
  if (std::is_same<T, char>::value) return "char";
  return std::string(std::is_signed<T>::value ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

}  // namespace internal

// Arithmetic types: the value's bytes, little-endian. `long double` is left
// out (its layout differs between hosts).
template <class T>
struct Codec<
    T, std::enable_if_t<std::is_arithmetic<T>::value && !std::is_same<T, long double>::value>> {
  static std::string type_name() { return internal::arithmetic_type_name<T>(); }
  static std::string encode(const T& value) {
    std::string bytes(sizeof(T), '\0');
    internal::copy_little_endian(&bytes[0], &value, sizeof(T));
    return bytes;
  }
  static T decode(const std::string& bytes) {
    if (bytes.size() != sizeof(T)) internal::throw_bad_length(type_name(), sizeof(T), bytes.size());
    T value;
    internal::copy_little_endian(&value, bytes.data(), sizeof(T));
    return value;
  }
};

template <>
struct Codec<std::string> {
  static std::string type_name() { return "string"; }
  static std::string encode(const std::string& value) { return value; }
  static std::string decode(const std::string& bytes) { return bytes; }
};

// Trivially copyable classes: their object representation, for hosts that
// share the ABI. A specialisation of your own takes precedence.
template <class T>
struct Codec<T, std::enable_if_t<std::is_class<T>::value && std::is_trivially_copyable<T>::value &&
                                 std::is_default_constructible<T>::value>> {
  static std::string type_name() {
    return std::string("bytes:") + typeid(T).name() + ":" + std::to_string(sizeof(T));
  }
  static std::string encode(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  static T decode(const std::string& bytes) {
    if (bytes.size() != sizeof(T)) internal::throw_bad_length(type_name(), sizeof(T), bytes.size());
    T value;
    std::memcpy(static_cast<void*>(&value), bytes.data(), sizeof(T));
    return value;
  }
};

}  // namespace kelvora
