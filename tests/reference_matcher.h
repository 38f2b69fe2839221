// SPDX-License-Identifier: Apache-2.0
// A mask matcher written for obviousness, not speed, to check
// Space::wildcard against: dynamic programming over both strings, each cut at
// its first zero byte. O(mask length x name length) time, O(name length)
// memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace kelvora_test {

inline bool reference_match(const std::string& mask_in, const std::string& name_in) {
  const std::string mask(mask_in.c_str());
  const std::string name(name_in.c_str());
  const size_t n = name.size();
  // after[j]: does mask[i+1..] match name[j..]?  here[j]: mask[i..] vs name[j..].
  std::vector<char> after(n + 1, 0), here(n + 1, 0);
  after[n] = 1;
  for (size_t i = mask.size(); i-- > 0;) {
    for (size_t j = n + 1; j-- > 0;) {
      if (mask[i] == '*') {
        here[j] = after[j] || (j < n && here[j + 1]);
      } else {
        here[j] = j < n && (mask[i] == '?' || mask[i] == name[j]) && after[j + 1];
      }
    }
    after.swap(here);
  }
  return after[0] != 0;
}

}  // namespace kelvora_test
