// SPDX-License-Identifier: Apache-2.0
// The Prometheus text exposition of kelvora::stats(). Not installed.
#pragma once

#include <cstddef>
#include <string>

#include "collector.h"
#include "kelvora/stats.h"

namespace kelvora {
namespace inspect {
namespace detail {

// Agents beyond the first kAgentSeries (by number) are summed into one
// series labelled agent="other".
constexpr size_t kAgentSeries = 100;

std::string metrics_text(const Stats& s);

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora
