// SPDX-License-Identifier: Apache-2.0
// A program outside the project that links the installed kelvora::inspect
// and calls nothing of it: linking alone must make the space honour
// KELVORA_TRACE, so creating the space opens the trace file.
#include <kelvora/kelvora.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  const std::string path = "consumer_viewer_trace.json";
  std::remove(path.c_str());
  setenv("KELVORA_TRACE", path.c_str(), 1);
  kelvora::Space::getSpace();
  if (access(path.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "KELVORA_TRACE was ignored: the inspector was not linked in\n");
    return 1;
  }
  return 0;
}
