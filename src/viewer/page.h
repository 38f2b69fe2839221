// SPDX-License-Identifier: Apache-2.0
// The inspector's page. Not installed.
#pragma once

namespace kelvora {
namespace inspect {
namespace detail {

extern const char kPage[];

}  // namespace detail
}  // namespace inspect
}  // namespace kelvora
