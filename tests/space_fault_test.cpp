// SPDX-License-Identifier: Apache-2.0
// The space under memory exhaustion: every allocation of a subscription and
// of a first write is made to fail in turn, and each failure must leave the
// operation undone, with the space still working.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "kelvora/kelvora.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::SpaceIterator;
using Names = std::vector<std::string>;

Space* space() {
  return Space::getSpace();
}

Names set_names(const Proxy* proxy) {
  const int pid = static_cast<int>(proxy->pid());
  Names names;
  SpaceIterator<int> it;
  for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it)
    names.push_back(it->name);
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `op` with the k-th allocation failing, for k = 1, 2, ... until `op`
// succeeds; `check(failed)` runs after each attempt. Returns the attempts.
template <class Op, class Check>
int fail_each_allocation(Op op, Check check) {
  for (int k = 1; k < 10000; ++k) {
    bool failed = false;
    kelvora_test::fail_nth_allocation(k);  // on the test's thread only
    try {
      op(k);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    kelvora_test::disarm_allocation_failure();
    check(k, failed);
    if (!failed) return k;
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

TEST(SpaceFaults, FailedSubscriptionAttachesToNothing) {
  Monitor quiet;
  for (int i = 0; i < 20; ++i)
    space()->write("fa." + std::to_string(i), i, 0, 1.0f);
  std::vector<Proxy*> proxies;
  Names all;
  for (int i = 0; i < 20; ++i)
    all.push_back("fa." + std::to_string(i));
  const int attempts = fail_each_allocation(
      [&](int) {
        const long left = kelvora_test::suspend_allocation_failure();
        proxies.push_back(new Proxy(quiet));
        kelvora_test::fail_nth_allocation(left);
        space()->trigger_attach("fa.*", proxies.back(), TRIGGER_MATCHING);
      },
      [&](int k, bool failed) {
        Proxy* proxy = proxies.back();
        for (const std::string& name : all)
          space()->write(name, -k, 0, 1.0f);
        space()->write("fa.new" + std::to_string(k), 0, 0, 1.0f);
        Names seen = set_names(proxy);
        if (failed) {
          EXPECT_TRUE(seen.empty()) << "attempt " << k << ": attached to " << seen.size();
          EXPECT_FALSE(space()->trigger_detach(proxy)) << "attempt " << k;
          delete proxy;  // nothing in the space refers to it
        } else {
          Names expected = all;
          expected.push_back("fa.new" + std::to_string(k));
          std::sort(expected.begin(), expected.end());
          EXPECT_EQ(seen, expected);
        }
        all.push_back("fa.new" + std::to_string(k));
      });
  EXPECT_GT(attempts, 1) << "no allocation was failed";
}

TEST(SpaceFaults, FailedFirstWriteStoresNothing) {
  Monitor quiet;
  Proxy wild(quiet);
  space()->trigger_attach("fw.*", &wild, TRIGGER_MATCHING);
  Proxy leading(quiet);
  space()->trigger_attach("*w.*", &leading, TRIGGER_MATCHING);
  std::vector<Proxy*> exact;
  Names written;
  const int attempts = fail_each_allocation(
      [&](int k) {
        const std::string name = "fw." + std::to_string(k);
        const long left = kelvora_test::suspend_allocation_failure();
        exact.push_back(new Proxy(quiet));
        space()->trigger_attach(name, exact.back(), TRIGGER_MATCHING);  // pending
        kelvora_test::fail_nth_allocation(left);
        space()->write(name, k, 10, 1.0f);
      },
      [&](int k, bool failed) {
        const std::string name = "fw." + std::to_string(k);
        Names seen = set_names(&wild);
        const bool stored = std::find(seen.begin(), seen.end(), name) != seen.end();
        EXPECT_EQ(stored, !failed) << "attempt " << k;
        if (failed) {
          // The exact entry is still pending: the next write consumes it.
          space()->write(name, k, 10, 1.0f);
        }
        EXPECT_EQ(set_names(exact.back()), Names{name}) << "attempt " << k;
        written.push_back(name);
        std::sort(written.begin(), written.end());
        EXPECT_EQ(set_names(&wild), written) << "attempt " << k;
        EXPECT_EQ(set_names(&leading), written) << "attempt " << k;
      });
  EXPECT_GT(attempts, 1) << "no allocation was failed";
}

}  // namespace
