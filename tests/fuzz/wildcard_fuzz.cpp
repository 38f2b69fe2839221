// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: Space::wildcard, both matchers it chooses between, and
// Space::is_wildcard, against the reference matcher. An input is read in one of two forms:
// - plain: a mask, a line feed, then a name (no line feed: the whole input is
//   the mask, the name is empty);
// - runs, when it begins with '#': then pairs of bytes (c, r), each adding c
//   repeated (r % 128) + 1 times; the first pair whose c is a line feed ends
//   the mask. Short inputs so make the long, repetitive masks and names on
//   which the matcher's long-segment searches work.
// Either string may hold zero bytes; both matchers cut at the first one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "kelvora/space.h"
#include "reference_matcher.h"
#include "space/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string mask, name;
  if (size > 0 && bytes[0] == '#') {
    std::string* out = &mask;
    for (size_t i = 1; i + 1 < size; i += 2) {
      if (bytes[i] == '\n' && out == &mask) {
        out = &name;
      } else {
        out->append(static_cast<size_t>(data[i + 1] % 128) + 1, bytes[i]);
      }
    }
    // Keeps the reference's work per input small.
    if (mask.size() * name.size() > (size_t{1} << 20)) return 0;
  } else {
    const void* split = std::memchr(bytes, '\n', size);
    const size_t mask_len =
        split == nullptr ? size : static_cast<size_t>(static_cast<const char*>(split) - bytes);
    mask.assign(bytes, mask_len);
    if (split != nullptr) name.assign(bytes + mask_len + 1, size - mask_len - 1);
  }

  const bool expected = kelvora_test::reference_match(mask, name);
  const std::pair<const char*, bool> answers[] = {
      {"Space::wildcard", kelvora::Space::wildcard(mask, name)},
      {"by segments", kelvora::internal::wildcard_by_segments(mask, name)},
      {"by resume", kelvora::internal::wildcard_by_resume(mask, name)},
  };
  for (const auto& answer : answers) {
    if (answer.second != expected) {
      std::fprintf(stderr, "%s(mask of %zu bytes, name of %zu bytes) = %d, reference says %d\n",
                   answer.first, mask.size(), name.size(), answer.second, expected);
      std::abort();
    }
  }
  const std::string cut(mask.c_str());
  const bool wild = cut.find_first_of("*?") != std::string::npos;
  if (kelvora::Space::is_wildcard(mask) != wild) {
    std::fprintf(stderr, "is_wildcard(mask of %zu bytes) = %d\n", mask.size(), !wild);
    std::abort();
  }
  return 0;
}
