// SPDX-License-Identifier: Apache-2.0
// Follows the sentinels' failover announcements for one master: a thread of
// its own subscribes to `+switch-master` on one sentinel at a time (the next
// one when it fails) and calls `moved` with the new master's "HOST:PORT" for
// every announcement about `url.master`. An announcement missed while no
// sentinel could be reached is caught by the connections themselves (their
// loss, or READONLY).
//
// Thread safety: called once per backend; `moved` runs on the watcher's
// thread and must not block for long. The watcher lives, like the backend,
// until the process ends.
#pragma once

#include <functional>
#include <string>

#include "remote/backend.h"

namespace kelvora {
namespace redis {

void watch_sentinels(const internal::SpaceUrl& url,
                     std::function<void(const std::string& to)> moved);

}  // namespace redis
}  // namespace kelvora
