// SPDX-License-Identifier: Apache-2.0
#include "util/demangle.h"

#include <cxxabi.h>

#include <cstdlib>

namespace kelvora {
namespace internal {

// Turns a type into readable text through the C++ ABI's demangler, copying the malloc'd result
// before freeing it; failure yields the raw name.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace internal
}  // namespace kelvora
