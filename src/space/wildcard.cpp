// SPDX-License-Identifier: Apache-2.0
// Block-name masks.
//
// Short inputs (sizes whose product is at most kShortMatchWork) are matched
// in one forward pass with a single resume point: a mismatch goes back to the
// byte after the place where the most recent '*' was last tried. That needs
// no set-up, and its work, bounded by the product of the lengths, is small
// there. From a '*', the name is skipped in a tight loop to the next byte that
// the mask's next byte matches, and a trailing '*' ends the match at once.
//
// Longer inputs: a mask is cut at its '*' characters into segments of plain bytes and '?'.
// The first segment must match at the start of the name and the last at its
// end; every segment between them is placed at its leftmost occurrence after
// the previous one. Leftmost placement is always right for segments that are
// separated by '*': any match can slide each middle segment to the left up to
// its leftmost occurrence past the previous segment without losing anything.
//
// Both strings end at their first zero byte (or at their size).
//
// Cost, for a name of n bytes and a mask of m bytes, with nothing allocated.
// Each search below stops at its segment's first occurrence, where the next
// segment's search begins, so the name is scanned about once in all:
// - O(m) to cut the mask, plus O(k) for the first and the last segment
//   (k bytes each). A mask that ends with '*' never reads the name past its
//   first segment when nothing else needs it: "*" alone is O(1).
// - A middle segment of k <= 64 bytes: a shift-and search (one 64-bit state
//   word, '?' set in every byte's column), O(n) plus 256 words to set up; a
//   direct comparison when the search window times k is small.
// - A longer middle segment without '?': memmem, linear in what it scans.
// - A longer middle segment with '?': its longest run of plain bytes is found
//   with memmem to skip ahead, and each stretch of 64 candidate starts is
//   then checked at once, one 64-bit mask of equal bytes per plain byte of
//   the segment (its last plain byte first), until no start is left.
//   Worst case O(n * k / 64) byte-mask steps, on text that fits most of the
//   segment at many starts; the skip and the early end make ordinary inputs
//   close to O(n).
#include <string.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kelvora/space.h"
#include "space/wildcard.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvora {

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
constexpr size_t kWord = 64;  // bits in the shift-and state

// Length up to the first zero byte.
size_t cut_length(const std::string& s) {
  const void* zero = std::memchr(s.data(), '\0', s.size());
  return zero == nullptr ? s.size()
                         : static_cast<size_t>(static_cast<const char*>(zero) - s.data());
}

// Whether seg[0..k) matches text[0..k); '?' matches any byte. The caller
// guarantees that text holds k bytes.
bool matches_at(const char* seg, size_t k, const char* text) {
  for (size_t i = 0; i < k; ++i) {
    if (seg[i] != '?' && seg[i] != text[i]) return false;
  }
  return true;
}

// Leftmost start s in [0, w - k] where seg matches text[s..s+k), by direct
// comparison, skipping with memchr to the segment's first plain byte.
size_t find_direct(const char* seg, size_t k, const char* text, size_t w) {
  size_t first = 0;  // the first plain byte of the segment
  while (first < k && seg[first] == '?')
    ++first;
  if (first == k) return 0;  // all '?': k <= w is checked by the caller
  const size_t last_start = w - k;
  for (size_t s = 0; s <= last_start;) {
    const void* hit = std::memchr(text + s + first, seg[first], last_start - s + 1);
    if (hit == nullptr) return kNotFound;
    s = static_cast<size_t>(static_cast<const char*>(hit) - text) - first;
    if (matches_at(seg, k, text + s)) return s;
    ++s;
  }
  return kNotFound;
}

// Shift-and search for a segment of 1..64 bytes: bit i of the state is set
// when seg[0..i] matches the text ending at the current byte.
size_t find_shift_and(const char* seg, size_t k, const char* text, size_t w) {
  uint64_t wild = 0;
  for (size_t i = 0; i < k; ++i) {
    if (seg[i] == '?') wild |= uint64_t{1} << i;
  }
  uint64_t columns[256];
  for (uint64_t& c : columns)
    c = wild;
  for (size_t i = 0; i < k; ++i) {
    if (seg[i] != '?') columns[static_cast<unsigned char>(seg[i])] |= uint64_t{1} << i;
  }
  const uint64_t found = uint64_t{1} << (k - 1);
  uint64_t state = 0;
  for (size_t j = 0; j < w; ++j) {
    state = ((state << 1) | 1) & columns[static_cast<unsigned char>(text[j])];
    if ((state & found) != 0) return j + 1 - k;
  }
  return kNotFound;
}

// Bit j set when p[j] == c, for j < width (width <= 64; p holds width bytes).
uint64_t equal_bytes(const char* p, char c, size_t width) {
#if defined(__SSE2__)
  if (width == kWord) {
    const __m128i cc = _mm_set1_epi8(c);
    uint64_t bits = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cc))))
              << (16 * part);
    }
    return bits;
  }
#endif
  uint64_t bits = 0;
  for (size_t j = 0; j < width; ++j)
    bits |= static_cast<uint64_t>(p[j] == c) << j;
  return bits;
}

// A segment longer than 64 bytes that holds '?'. `anchor` is its longest run
// of plain bytes, at offset `anchor_at` in the segment.
size_t find_long_wild(const char* seg, size_t k, const char* text, size_t w, const char* anchor,
                      size_t anchor_len, size_t anchor_at) {
  const size_t last_start = w - k;
  size_t last_plain = k - 1;
  while (last_plain > 0 && seg[last_plain] == '?')
    --last_plain;
  size_t s = 0;
  while (s <= last_start) {
    if (anchor_len > 0) {
      // The anchor must occur at s + anchor_at or later, and within a segment
      // placed no later than last_start.
      const size_t from = s + anchor_at;
      const void* hit =
          memmem(text + from, last_start + anchor_at + anchor_len - from, anchor, anchor_len);
      if (hit == nullptr) return kNotFound;
      s = static_cast<size_t>(static_cast<const char*>(hit) - text) - anchor_at;
    }
    const size_t width = last_start - s + 1 < kWord ? last_start - s + 1 : kWord;
    uint64_t alive = width == kWord ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    // The last plain byte first: over repetitive text the anchor fits almost
    // everywhere, and the segment's far end is what tells the starts apart.
    if (anchor_len > 0) alive &= equal_bytes(text + s + last_plain, seg[last_plain], width);
    for (size_t i = 0; i < k && alive != 0; ++i) {
      if (seg[i] != '?') alive &= equal_bytes(text + s + i, seg[i], width);
    }
    if (alive != 0) return s + static_cast<size_t>(__builtin_ctzll(alive));
    s += width;
  }
  return kNotFound;
}

// Leftmost start in [0, w - k] where the segment seg[0..k) (k >= 1) matches
// text, or kNotFound.
size_t find_segment(const char* seg, size_t k, const char* text, size_t w) {
  if (k > w) return kNotFound;
  if (k <= kWord) {
    // Direct comparison costs at most k bytes per start; below this bound it
    // beats building the shift-and columns.
    if (k * (w - k + 1) <= 1024) return find_direct(seg, k, text, w);
    return find_shift_and(seg, k, text, w);
  }
  // The longest run of plain bytes; the whole segment when it holds no '?'.
  size_t best_at = 0, best_len = 0;
  for (size_t i = 0; i < k;) {
    if (seg[i] == '?') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < k && seg[j] != '?')
      ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len == k) {
    const void* hit = memmem(text, w, seg, k);
    return hit == nullptr ? kNotFound : static_cast<size_t>(static_cast<const char*>(hit) - text);
  }
  return find_long_wild(seg, k, text, w, seg + best_at, best_len, best_at);
}

}  // namespace

// Internal linkage, so that the compiler may inline both matchers into
// Space::wildcard even in position-independent code.
namespace {

bool match_by_resume(const std::string& mask_string, const std::string& name_string) {
  const char* m = mask_string.c_str();
  const char* n = name_string.c_str();
  const char* resume_star = nullptr;  // the single resume point: a '*' ...
  const char* resume_name = nullptr;  // ... and the name position after it
  for (;;) {
    if (*n == '\0') {
      while (*m == '*')
        ++m;
      return *m == '\0';
    }
    if (*m == '?') {
      ++m;
      ++n;
    } else if (*m == '*') {
      while (m[1] == '*')
        ++m;
      const char next = m[1];
      if (next == '\0') return true;  // a trailing '*' takes the rest of the name
      if (next != '?') {
        // Skip to the next byte that the one after the '*' can match.
        while (*n != next && *n != '\0')
          ++n;
        if (*n == '\0') return false;  // m is on a '*' followed by a plain byte
      }
      resume_star = m;
      resume_name = n + 1;
      ++m;
    } else if (*m == *n) {
      ++m;
      ++n;
    } else if (resume_star == nullptr) {
      return false;
    } else {
      m = resume_star;
      n = resume_name;
    }
  }
}

bool match_by_segments(const std::string& mask_string, const std::string& name_string) {
  const char* const mask = mask_string.data();
  const size_t mask_len = cut_length(mask_string);
  const char* const name = name_string.c_str();

  const void* first_star_p = std::memchr(mask, '*', mask_len);
  if (first_star_p == nullptr) {
    // No '*': the name has exactly the mask's length.
    return cut_length(name_string) == mask_len && matches_at(mask, mask_len, name);
  }
  const size_t first_star = static_cast<size_t>(static_cast<const char*>(first_star_p) - mask);

  // The first segment, at the start of the name. A name shorter than it ends
  // at a zero byte (c_str() has one at the latest at its size), which no
  // mask byte matches.
  for (size_t i = 0; i < first_star; ++i) {
    if (name[i] == '\0' || (mask[i] != '?' && mask[i] != name[i])) return false;
  }
  size_t last_star = mask_len - 1;
  while (mask[last_star] != '*')
    --last_star;
  const size_t last_len = mask_len - last_star - 1;

  // Every '*' between the first and the last one: nothing to place, and a
  // trailing run of '*' takes the rest of the name whatever it is.
  size_t cursor = first_star + 1;
  while (cursor < last_star && mask[cursor] == '*')
    ++cursor;
  if (cursor >= last_star && last_len == 0) return true;

  const size_t name_len = cut_length(name_string);
  if (first_star + last_len > name_len) return false;
  const size_t limit = name_len - last_len;  // middle segments end by here
  if (!matches_at(mask + last_star + 1, last_len, name + limit)) return false;

  size_t pos = first_star;
  while (cursor < last_star) {
    const char* end = static_cast<const char*>(std::memchr(mask + cursor, '*', last_star - cursor));
    const size_t seg_end = end == nullptr ? last_star : static_cast<size_t>(end - mask);
    const size_t k = seg_end - cursor;
    if (k > 0) {
      const size_t at = find_segment(mask + cursor, k, name + pos, limit - pos);
      if (at == kNotFound) return false;
      pos += at + k;
    }
    cursor = seg_end + 1;
  }
  return true;
}

}  // namespace

bool internal::wildcard_by_resume(const std::string& mask, const std::string& name) {
  return match_by_resume(mask, name);
}

bool internal::wildcard_by_segments(const std::string& mask, const std::string& name) {
  return match_by_segments(mask, name);
}

bool Space::wildcard(const std::string& mask, const std::string& name) {
  // The sizes are checked one by one first, so that the product cannot wrap.
  const bool short_input = mask.size() <= internal::kShortMatchWork &&
                           name.size() <= internal::kShortMatchWork &&
                           mask.size() * name.size() <= internal::kShortMatchWork;
  return short_input ? match_by_resume(mask, name) : match_by_segments(mask, name);
}

namespace internal {

void check_mask_cost(const std::string& mask) {
  const size_t n = cut_length(mask);
  size_t start = 0;
  bool question = false;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && mask[i] != '*') {
      question = question || mask[i] == '?';
      continue;
    }
    if (question && i - start > kMaxQuestionSegment) {
      throw std::length_error("kelvora::Space::trigger_attach: a mask segment with '?' of " +
                              std::to_string(i - start) + " bytes between '*' (at most " +
                              std::to_string(kMaxQuestionSegment) + ")");
    }
    start = i + 1;
    question = false;
  }
}

}  // namespace internal

bool Space::is_wildcard(const std::string& s) {
  for (const char* c = s.c_str(); *c != '\0'; ++c) {
    if (*c == '*' || *c == '?') return true;
  }
  return false;
}

}  // namespace kelvora
