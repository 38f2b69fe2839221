/*
 * Matches names against masks in which '*' stands for any run of characters, even none, and '?'
 * for exactly one.
 */
#include "kelvora/space.h"

namespace kelvora {

// --- Masks ---

bool Space::wildcard(const std::string& mask_string, const std::string& name_string) {
  const char* m = mask_string.c_str();
  const char* n = name_string.c_str();
  const char* resume_star = nullptr;  // the single resume point: a '*' ...
  const char* resume_name = nullptr;  // ... and the name position after it
  for (;;) {
    if (*n == '\0') {
      // Trailing stars match the empty rest, so mask a* accepts name a.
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
      if (next != '\0' && (next == *n || next == '?')) {
        resume_star = m;
        resume_name = n + 1;
        ++m;
      } else {
        ++n;
      }
    } else if (*m == *n) {
      ++m;
      ++n;
    } else if (resume_star == nullptr) {
      return false;
    } else {
      // With mask *ab and name aab, b fails against the second a, so the star absorbs the first a
      // and matching restarts at the second.
      m = resume_star;
      n = resume_name;
    }
  }
}

bool Space::is_wildcard(const std::string& s) {
  for (const char* c = s.c_str(); *c != '\0'; ++c) {
    if (*c == '*' || *c == '?') return true;
  }
  return false;
}

}  // namespace kelvora
