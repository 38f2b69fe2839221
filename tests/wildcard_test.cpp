// SPDX-License-Identifier: Apache-2.0
// Block-name masks: Space::wildcard and Space::is_wildcard, and the two
// matchers that Space::wildcard chooses between by the inputs' sizes. Each
// check runs every matcher that the inputs' sizes leave affordable.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"
#include "reference_matcher.h"
#include "space/wildcard.h"

namespace {

using kelvora::Space;
using kelvora_test::reference_match;

using Matcher = bool (*)(const std::string&, const std::string&);
struct NamedMatcher {
  const char* name;
  Matcher match;
};
// For inputs of any size.
const NamedMatcher kLinear[] = {
    {"Space::wildcard", &Space::wildcard},
    {"by segments", &kelvora::internal::wildcard_by_segments},
};
// For short inputs: also the one whose work is the product of the lengths.
const NamedMatcher kAll[] = {
    kLinear[0],
    kLinear[1],
    {"by resume", &kelvora::internal::wildcard_by_resume},
};

// A string holding embedded zero bytes (a plain literal would stop at the
// first one).
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// Every string of length 0..max_len over `alphabet`.
std::vector<std::string> all_strings(const std::string& alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  for (size_t begin = 0, len = 0; len < max_len; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet)
        out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

struct MatchCase {
  std::string mask;
  std::string name;
  bool match;
};

TEST(Wildcard, DocumentedCases) {
  const MatchCase cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "abc", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"a", "A", false},  // case-sensitive
      {"a*", "a", true},
      {"*a", "ab", false},
      {"a?c", "ac", false},
      {"a*b*c", "aXbYc", true},
      {"**a", "a", true},
      {"*?", "", false},
      {"*?", "xyz", true},
      {"*ab", "aab", true},  // needs the resume one character later
      {"*aa", "aaa", true},
      {"a", "*", false},  // in a name, '*' and '?' are plain characters
      {"?", "*", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"a*a", "a", false},
      {"*a*b", "xaybzb", true},
      {"*a*b", "xaybz", false},
      {"?*?", "a", false},
      {"?*?", "ab", true},
      // A zero byte ends the mask or the name; what follows it is ignored.
      {bytes("a\0b"), "a", true},
      {"a", bytes("a\0b"), true},
      {bytes("\0*"), "a", false},
      {bytes("*\0x"), "anything", true},
      {"a?", bytes("a\0b"), false},
      {bytes("a\0x"), bytes("a\0y"), true},
  };
  for (const NamedMatcher& m : kAll) {
    SCOPED_TRACE(m.name);
    for (const MatchCase& c : cases) {
      EXPECT_EQ(m.match(c.mask, c.name), c.match)
          << "mask \"" << c.mask << "\" (" << c.mask.size() << " bytes), name \"" << c.name
          << "\" (" << c.name.size() << " bytes)";
    }
  }
}

TEST(Wildcard, AgreesWithReferenceOnEveryShortPair) {
  const std::vector<std::string> masks = all_strings("ab*?", 5);
  const std::vector<std::string> names = all_strings("ab", 5);
  for (const std::string& mask : masks) {
    for (const std::string& name : names) {
      const bool expected = reference_match(mask, name);
      for (const NamedMatcher& m : kAll) {
        ASSERT_EQ(m.match(mask, name), expected)
            << m.name << ": mask \"" << mask << "\", name \"" << name << "\"";
      }
    }
  }
}

TEST(Wildcard, AgreesWithReferenceOnRandomPairs) {
  const uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Names may hold '*', '?' and zero bytes too; they are plain there.
  const std::string mask_alphabet = bytes("aab**??\0");
  const std::string name_alphabet = bytes("aaabbb*?\0");
  auto random_string = [&](const std::string& alphabet, int max_len) {
    std::string s(std::uniform_int_distribution<int>(0, max_len)(rng), ' ');
    for (char& c : s)
      c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  int matches = 0;
  const int kPairs = 5000;
  for (int i = 0; i < kPairs; ++i) {
    const std::string mask = random_string(mask_alphabet, 14);
    const std::string name = random_string(name_alphabet, 20);
    const bool expected = reference_match(mask, name);
    matches += expected ? 1 : 0;
    for (const NamedMatcher& m : kAll) {
      ASSERT_EQ(m.match(mask, name), expected)
          << m.name << ", pair " << i << ": mask \"" << mask << "\", name \"" << name << "\"";
    }
  }
  // Both outcomes must be well represented, or the comparison says little.
  EXPECT_GT(matches, kPairs / 10);
  EXPECT_LT(matches, kPairs * 9 / 10);
}

TEST(Wildcard, ManyStarsAgainstALongNameFinishAndAreCorrect) {
  // A backtracking matcher takes exponential time here; one resume point is
  // bounded by the product of the lengths.
  std::string mask;
  for (int i = 0; i < 300; ++i)
    mask += "*a";
  mask += "*b";
  const std::string name(20000, 'a');
  const std::string long_run = "*" + std::string(300, 'a') + "b";
  const std::string stars(100000, '*');
  const MatchCase cases[] = {
      {mask, name, false},
      {mask, name + "b", true},
      {mask, name.substr(0, 299) + "b", false},  // one 'a' short
      // Every start position runs 300 characters into the mask before failing.
      {long_run, name, false},
      {long_run, name + "b", true},
      {stars, name, true},
      {stars + "b", name + "b", true},
      {stars + "b", name, false},
  };
  for (const NamedMatcher& m : kLinear) {
    for (const MatchCase& c : cases) {
      EXPECT_EQ(m.match(c.mask, c.name), c.match)
          << m.name << ": mask of " << c.mask.size() << " bytes, name of " << c.name.size();
    }
  }
}

// Masks cut into segments of every size the matcher treats differently
// (short, up to 64 bytes, longer; with and without '?'), over names made from
// the mask so that most of them nearly match, then often spoiled by a byte or
// two. Replay a failure by its seed and pair number.
TEST(Wildcard, AgreesWithReferenceOnLongSegmentsAndNearMatches) {
  const uint32_t seed = 7349;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
  // Mostly 'a', so that segments with a 'b' nearly match in many places.
  auto letter = [&] { return chance(0.85) ? 'a' : 'b'; };
  int matches = 0;
  const int kPairs = 300;
  for (int pair = 0; pair < kPairs; ++pair) {
    std::string mask;
    const double wild = std::vector<double>{0.0, 0.05, 0.5}[uniform(0, 2)];
    const size_t segments = uniform(1, 5);
    for (size_t s = 0; s < segments; ++s) {
      if (s > 0) mask += chance(0.2) ? "**" : "*";
      const size_t size_class = uniform(0, 2);
      const size_t len = size_class == 0   ? uniform(0, 8)
                         : size_class == 1 ? uniform(9, 64)
                                           : uniform(65, 160);
      for (size_t i = 0; i < len; ++i)
        mask += chance(wild) ? '?' : letter();
    }
    if (chance(0.3)) mask = "*" + mask;
    if (chance(0.3)) mask += "*";

    std::string name;
    for (char c : mask) {
      if (c == '*') {
        for (size_t run = uniform(0, 250); run > 0; --run)
          name += letter();
      } else {
        name += c == '?' ? letter() : c;
      }
    }
    for (size_t spoil = chance(0.5) ? uniform(1, 3) : 0; spoil > 0 && !name.empty(); --spoil) {
      const size_t at = uniform(0, name.size() - 1);
      switch (uniform(0, 2)) {
        case 0:
          name[at] = name[at] == 'a' ? 'b' : 'a';
          break;
        case 1:
          name.erase(at, 1);
          break;
        default:
          name.insert(at, 1, letter());
          break;
      }
    }
    const bool expected = reference_match(mask, name);
    matches += expected ? 1 : 0;
    for (const NamedMatcher& m : kLinear) {
      ASSERT_EQ(m.match(mask, name), expected)
          << m.name << ", pair " << pair << ": mask (" << mask.size() << " bytes) \"" << mask
          << "\", name (" << name.size() << " bytes) \"" << name << "\"";
    }
  }
  EXPECT_GT(matches, kPairs / 5);
  EXPECT_LT(matches, kPairs * 4 / 5);
}

// Inputs on which a matcher that retries from each '*' does mask x name work
// (or worse), against the reference: every search the matcher uses is here
// with a segment that fails in many places before it fits, or never fits.
TEST(Wildcard, PathologicalMasksAgreeWithReference) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += s;
    return out;
  };
  const std::string as(3000, 'a');
  std::vector<std::string> masks;
  for (size_t k : {1, 8, 40, 63, 64, 65, 200}) {
    masks.push_back("*" + std::string(k, 'a') + "b");            // shift-and, then substring search
    masks.push_back("*" + std::string(k, 'a') + "b*");           // a middle segment
    masks.push_back("*" + repeat("a?", (k + 1) / 2) + "b*");     // with '?' in it
    masks.push_back("*" + std::string(k, '?') + "b*a");          // '?' only, then a plain byte
    masks.push_back("a*" + std::string(k, 'a') + "?" + "a*b*");  // the '?' just before the end
  }
  masks.push_back(repeat("a*", 50) + "b");
  masks.push_back(repeat("*a", 50) + "*b*");
  masks.push_back(repeat("*?", 50) + "b");
  const std::vector<std::string> names = {as,
                                          as + "b",
                                          "b" + as,
                                          as + "b" + as,
                                          as.substr(0, 70) + "b",
                                          as.substr(0, 64) + "b" + as.substr(0, 64)};
  for (const std::string& mask : masks) {
    for (const std::string& name : names) {
      const bool expected = reference_match(mask, name);
      for (const NamedMatcher& m : kLinear) {
        ASSERT_EQ(m.match(mask, name), expected)
            << m.name << ": mask (" << mask.size() << " bytes) \"" << mask << "\", name ("
            << name.size() << " bytes)";
      }
    }
  }
}

// Where a middle segment lands decides what the segments after it can use.
// Each segment below ends with the name's only "b": placed a byte too early,
// it would leave that "b" to the "*b*" that follows it; a start skipped by the
// search would miss its only occurrence.
TEST(Wildcard, MiddleSegmentsLandAtTheirLeftmostOccurrence) {
  const std::string segments[] = {
      std::string(20, 'a') + "b",                                      // direct / shift-and
      std::string(70, 'a') + "b",                                      // substring search
      "a?" + std::string(40, 'a') + "?" + std::string(30, 'a') + "b",  // long, with '?'
      std::string(66, '?') + "b",  // nothing but '?' and one byte
  };
  for (const std::string& seg : segments) {
    std::string occurrence = seg;
    for (char& c : occurrence)
      c = c == '?' ? 'a' : c;
    for (size_t before : {0, 1, 63, 64, 65, 130}) {
      for (size_t between : {0, 1, 2, 31, 62, 63, 64, 65, 66, 127, 128}) {
        const std::string name =
            std::string(before, 'a') + "c" + std::string(between, 'a') + occurrence + "a";
        for (const std::string& mask : {"*" + seg + "*b*", "*c*" + seg + "*", "*c*" + seg + "a"}) {
          const bool expected = reference_match(mask, name);
          for (const NamedMatcher& m : kLinear) {
            ASSERT_EQ(m.match(mask, name), expected)
                << m.name << ": mask \"" << mask << "\", name \"" << name << "\"";
          }
        }
      }
    }
  }
}

TEST(IsWildcard, FindsStarOrQuestionMarkBeforeAnyZeroByte) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"abc", false},
      {"*", true},
      {"?", true},
      {"a?c", true},
      {"abc*", true},
      {bytes("ab\0*"), false},
      {bytes("a*\0b"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Space::is_wildcard(c.first), c.second) << "\"" << c.first << "\"";
}

}  // namespace
