// SPDX-License-Identifier: Apache-2.0
// A program outside the project that links the installed kelvora::redis: the
// backend must be registered by linking alone, so a Redis space without its
// server fails as unreachable, not as "not linked".
#include <kelvora/kelvora.h>

#include <iostream>
#include <stdexcept>

int main() {
  kelvora::Space::configure("redis+unix:///nonexistent/kelvora-consumer/redis.sock");
  try {
    kelvora::Space::getSpace();
  } catch (const kelvora::SpaceUnavailable&) {
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "unexpected: " << e.what() << "\n";
  }
  return 1;
}
