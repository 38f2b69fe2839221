// SPDX-License-Identifier: Apache-2.0
// KELVORA_INSPECT and KELVORA_TRACE, read when the space is created in a
// program linked with kelvora::inspect.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "kelvora/viewer.h"
#include "viewer/access.h"

namespace kelvora {
namespace inspect {

namespace {

void stop_trace_at_exit() {
  try {
    trace_stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

// Runs inside the space's creation: starts what the environment asks for.
// A failure is reported on standard error and the program goes on.
void from_environment() {
  if (const char* address = std::getenv("KELVORA_INSPECT")) {
    if (*address != '\0') {
      try {
        const int port = serve(address);
        std::fprintf(stderr, "kelvora: inspector on port %d (KELVORA_INSPECT=%s)\n", port, address);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s; KELVORA_INSPECT ignored\n", e.what());
      }
    }
  }
  if (const char* path = std::getenv("KELVORA_TRACE")) {
    if (*path != '\0') {
      try {
        trace_to(path);
        std::atexit(&stop_trace_at_exit);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s; KELVORA_TRACE ignored\n", e.what());
      }
    }
  }
}

struct Registrar {
  Registrar() { internal::inspect::set_space_created_hook(&from_environment); }
} registrar;

}  // namespace

}  // namespace inspect
}  // namespace kelvora

// Referenced by the link options of kelvora::inspect, so that the object
// that registers the hook is kept even from a static archive.
extern "C" void kelvora_inspect_link_anchor() {}
