// SPDX-License-Identifier: Apache-2.0
// Value previews for the block listing. Not installed.
#pragma once

#include <string>

#include "kelvora/space.h"

namespace kelvora {
namespace inspect {
namespace detail {

// The value of `block` as text, if its type has a preview. Called under the
// space's exclusive hold.
bool preview_block(const BaseBlock& block, std::string* out);

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora
