// SPDX-License-Identifier: Apache-2.0
// How a block's value is shown: the arithmetic types and std::string by
// themselves, other types once registered with show_values<T>().
#include <cstdio>
#include <cstring>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "kelvora/viewer.h"
#include "lock.h"
#include "preview.h"

namespace kelvora {
namespace inspect {
namespace detail {

namespace {

// Turns block values into short text for the listing by looking up a function under the block's
// exact type. The registry is filled with the built-in types on first use, and add_preview() can
// add to it or replace an entry at any time. preview_block() holds the registry's lock for the
// lookup alone and runs the function afterwards. preview_bytes() stands apart from the registry
// and works on raw bytes.
constexpr size_t kPreviewBytes = 120;  // longer values are cut

// The cast in here is unchecked: `b` must really be a Block<T>, which holds because the registry
// files each instance under its own typeid.
template <class T>
bool show_number(const BaseBlock& b, std::string* out) {
  const T& v = static_cast<const Block<T>&>(b).value;
  // bool and char need their own branches, since to_string would print them as numbers. signed
  // char and unsigned char do take that path, so the value 65 shows as "65" where a char shows as
  // "A".
  if constexpr (std::is_same<T, bool>::value) {
    *out = v ? "true" : "false";
  } else if constexpr (std::is_floating_point<T>::value) {
    char buf[40];
    // Nine significant digits bring any float back exactly, but they shorten a double:
    // 123456789012.0 shows as 1.23456789e+11.
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    *out = buf;
  } else if constexpr (std::is_same<T, char>::value) {
    *out = std::string(1, v);
  } else {
    *out = std::to_string(v);
  }
  return true;
}

// A cut value keeps its first 120 bytes and gains a three-byte ellipsis. The cut counts bytes, so
// it can split a UTF-8 character; send_json() replaces the broken rest.
bool show_string(const BaseBlock& b, std::string* out) {
  const std::string& v = static_cast<const Block<std::string>&>(b).value;
  *out = v.size() > kPreviewBytes ? v.substr(0, kPreviewBytes) + "\xe2\x80\xa6" : v;
  return true;
}

// Types are matched exactly, so long and long long need separate entries even where they have the
// same size.
struct Registry {
  Lock lock;
  std::unordered_map<std::type_index, PreviewFn> by_type KELVORA_GUARDED_BY(lock);
  Registry() {
    Hold hold(lock);
    by_type.emplace(typeid(bool), &show_number<bool>);
    by_type.emplace(typeid(char), &show_number<char>);
    by_type.emplace(typeid(signed char), &show_number<signed char>);
    by_type.emplace(typeid(unsigned char), &show_number<unsigned char>);
    by_type.emplace(typeid(short), &show_number<short>);
    by_type.emplace(typeid(unsigned short), &show_number<unsigned short>);
    by_type.emplace(typeid(int), &show_number<int>);
    by_type.emplace(typeid(unsigned), &show_number<unsigned>);
    by_type.emplace(typeid(long), &show_number<long>);
    by_type.emplace(typeid(unsigned long), &show_number<unsigned long>);
    by_type.emplace(typeid(long long), &show_number<long long>);
    by_type.emplace(typeid(unsigned long long), &show_number<unsigned long long>);
    by_type.emplace(typeid(float), &show_number<float>);
    by_type.emplace(typeid(double), &show_number<double>);
    by_type.emplace(typeid(std::string), &show_string);
  }
};

// The static is initialised once even when several threads arrive together, and the object is
// never destroyed, so a late lookup during process exit still finds it.
Registry& registry() {
  static Registry* const r = new Registry();  // used until the process ends
  return *r;
}

}  // namespace

// Assigns instead of emplacing, so a later registration replaces an earlier one, the built-in
// types included.
void add_preview(const std::type_info& type, PreviewFn fn) {
  Registry& r = registry();
  Hold hold(r.lock);
  r.by_type[std::type_index(type)] = fn;
}

// Printable ASCII is returned as it is, cut at 120 bytes. One byte outside 0x20 to 0x7e turns the
// whole value into hex, where 60 bytes fill the same 120 characters.
std::string preview_bytes(const std::string& type_name, const std::string& bytes) {
  static_cast<void>(type_name);
  bool text = true;
  for (const unsigned char c : bytes)
    text = text && c >= 0x20 && c < 0x7f;
  // Empty input passes the loop above as text, but goes on to the hex part and comes out as an
  // empty string.
  if (text && !bytes.empty())
    return bytes.size() > kPreviewBytes ? bytes.substr(0, kPreviewBytes) : bytes;
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size() && i < kPreviewBytes / 2; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // High half first: the byte 0x4f becomes "4f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  if (bytes.size() > kPreviewBytes / 2) out += "\xe2\x80\xa6";
  return out;
}

// Under the space's exclusive hold (list_blocks); takes the registry's lock
// inside it, which is never held while calling into the space.
bool preview_block(const BaseBlock& block, std::string* out) {
  // The function is copied out under the lock and called after its release, so a preview that
  // itself registers a type does not block on this lock.
  PreviewFn fn = nullptr;
  {
    Registry& r = registry();
    Hold hold(r.lock);
    const auto it = r.by_type.find(std::type_index(block.type()));
    if (it != r.by_type.end()) fn = it->second;
  }
  // For a type without an entry the result is false and `out` stays untouched.
  return fn != nullptr && fn(block, out);
}

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora
