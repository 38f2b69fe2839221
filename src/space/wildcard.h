// SPDX-License-Identifier: Apache-2.0
// The two matchers behind Space::wildcard, for the library's own tests and
// fuzz target. Not installed. Both give Space::wildcard's answer for every
// input; they differ only in cost.
#pragma once

#include <cstddef>
#include <string>

namespace kelvora {
namespace internal {

// Inputs whose sizes multiply to at most this go to wildcard_by_resume.
constexpr size_t kShortMatchWork = 1024;

// One forward pass with a single resume point: work up to the product of the
// two lengths, and the least overhead on short inputs.
bool wildcard_by_resume(const std::string& mask, const std::string& name);

// Segments between '*' placed leftmost: work about linear in the name.
bool wildcard_by_segments(const std::string& mask, const std::string& name);

// The longest segment between '*' runs that holds a '?' and that a mask may
// have: it bounds such a segment's search to kMaxQuestionSegment / 64 steps
// per byte of the name, so that every accepted mask matches in time linear in
// the name.
constexpr size_t kMaxQuestionSegment = 4096;

// Throws std::length_error, naming the limit, when `mask` has a longer one.
void check_mask_cost(const std::string& mask);

}  // namespace internal
}  // namespace kelvora
