// SPDX-License-Identifier: Apache-2.0
// Readable type names, for messages and labels. Not installed.
#pragma once

#include <string>
#include <typeinfo>

namespace kelvora {
namespace internal {

// The demangled name of `type` ("std::string"), or its raw name if it cannot
// be demangled.
std::string type_name(const std::type_info& type);

}  // namespace internal
}  // namespace kelvora
