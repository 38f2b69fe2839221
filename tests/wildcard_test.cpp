// Block-name masks: Space::wildcard and Space::is_wildcard.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kelvora/kelvora.h"

namespace {

using kelvora::Space;

// A string holding embedded zero bytes (a plain literal would stop at the
// first one).
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// An independent matcher: dynamic programming over both strings, each cut at
// its first zero byte. ok[i][j] tells whether mask[i..] matches name[j..].
bool reference_match(const std::string& mask_in, const std::string& name_in) {
  const std::string mask(mask_in.c_str());
  const std::string name(name_in.c_str());
  const size_t m = mask.size();
  const size_t n = name.size();
  std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
  ok[m][n] = 1;
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n + 1; j-- > 0;) {
      if (mask[i] == '*') {
        ok[i][j] = ok[i + 1][j] || (j < n && ok[i][j + 1]);
      } else {
        ok[i][j] = j < n && (mask[i] == '?' || mask[i] == name[j]) && ok[i + 1][j + 1];
      }
    }
  }
  return ok[0][0] != 0;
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
  for (const MatchCase& c : cases) {
    EXPECT_EQ(Space::wildcard(c.mask, c.name), c.match)
        << "mask \"" << c.mask << "\" (" << c.mask.size() << " bytes), name \"" << c.name << "\" ("
        << c.name.size() << " bytes)";
  }
}

TEST(Wildcard, AgreesWithReferenceOnEveryShortPair) {
  const std::vector<std::string> masks = all_strings("ab*?", 5);
  const std::vector<std::string> names = all_strings("ab", 5);
  for (const std::string& mask : masks) {
    for (const std::string& name : names) {
      ASSERT_EQ(Space::wildcard(mask, name), reference_match(mask, name))
          << "mask \"" << mask << "\", name \"" << name << "\"";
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
    ASSERT_EQ(Space::wildcard(mask, name), expected)
        << "pair " << i << ": mask \"" << mask << "\", name \"" << name << "\"";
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
  EXPECT_FALSE(Space::wildcard(mask, name));
  EXPECT_TRUE(Space::wildcard(mask, name + "b"));
  EXPECT_FALSE(Space::wildcard(mask, name.substr(0, 299) + "b"));  // one 'a' short

  // Every start position runs 300 characters into the mask before failing.
  const std::string long_run = "*" + std::string(300, 'a') + "b";
  EXPECT_FALSE(Space::wildcard(long_run, name));
  EXPECT_TRUE(Space::wildcard(long_run, name + "b"));

  const std::string stars(100000, '*');
  EXPECT_TRUE(Space::wildcard(stars, name));
  EXPECT_TRUE(Space::wildcard(stars + "b", name + "b"));
  EXPECT_FALSE(Space::wildcard(stars + "b", name));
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
