// SPDX-License-Identifier: Apache-2.0
// The shared space and agents: the one header an agent program includes.
//
// `kelvora/space.h` holds the space (blocks, masks, subscriptions, walks, the
// expiry sweep) and `kelvora/agent.h` the agent base class; their headers
// state the locks and the thread rules.
#pragma once

#include "kelvora/agent.h"
#include "kelvora/space.h"
#include "kelvora/thread.h"
#include "kelvora/timer.h"
