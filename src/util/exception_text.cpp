// SPDX-License-Identifier: Apache-2.0
#include "util/exception_text.h"

namespace kelvora {
namespace internal {

// Rethrows the exception to sort it by type, copying what() into the result while the handler
// keeps it alive.
std::string exception_text(std::exception_ptr e, const char* otherwise) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return otherwise;
}

}  // namespace internal
}  // namespace kelvora
