// SPDX-License-Identifier: Apache-2.0
// Readable text of a caught exception, for messages. Not installed.
#pragma once

#include <exception>
#include <string>

namespace kelvora {
namespace internal {

// what() of the exception `e` holds if it derives from std::exception,
// otherwise `otherwise`. `e` must not be null.
std::string exception_text(std::exception_ptr e, const char* otherwise);

}  // namespace internal
}  // namespace kelvora
