// libFuzzer target: Space::wildcard and Space::is_wildcard against the
// reference matcher. An input is a mask, a line feed, then a name (no line
// feed: the whole input is the mask, the name is empty). Either may hold
// zero bytes; both matchers cut at the first one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvora/space.h"
#include "reference_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* split = std::memchr(bytes, '\n', size);
  const size_t mask_len =
      split == nullptr ? size : static_cast<size_t>(static_cast<const char*>(split) - bytes);
  const std::string mask(bytes, mask_len);
  const std::string name =
      split == nullptr ? std::string() : std::string(bytes + mask_len + 1, size - mask_len - 1);

  const bool got = kelvora::Space::wildcard(mask, name);
  const bool expected = kelvora_test::reference_match(mask, name);
  if (got != expected) {
    std::fprintf(stderr, "wildcard(mask of %zu bytes, name of %zu bytes) = %d, reference says %d\n",
                 mask.size(), name.size(), got, expected);
    std::abort();
  }
  const std::string cut(mask.c_str());
  const bool wild = cut.find_first_of("*?") != std::string::npos;
  if (kelvora::Space::is_wildcard(mask) != wild) {
    std::fprintf(stderr, "is_wildcard(mask of %zu bytes) = %d\n", mask.size(), !wild);
    std::abort();
  }
  return 0;
}
