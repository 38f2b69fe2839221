// SPDX-License-Identifier: Apache-2.0
// A soak of the whole library: agents woken by timers and by exact and
// wildcard subscriptions of both kinds, writers with random priorities and
// validities, walks (and writes inside walks) in steps, and agents created and
// destroyed while all of that runs. Checked throughout:
//  - a walk hands out only whole values that some write stored: every value
//    carries a checksum over its fields and the name of its block, a data
//    writer's sequence number never exceeds what that writer has issued, and
//    a reader never sees a writer's values on a block go backwards;
//  - each expiry wakes each subscriber at most once (rounds of write, expiry
//    and quiet on blocks of their own, watched by single-subscription agents);
//  - no deadlock: a watchdog that sees no progress for a bound dumps every
//    thread's stack and ends the process with a failure;
//  - memory stays bounded once the churn of agents is steady (resident size
//    from /proc/self/statm).
//
// Duration: KELVORA_STRESS_SECONDS (default 20). KELVORA_STRESS_SEED replays a
// run's random choices (the seed is printed). The load is smaller under the
// sanitizers, which are 5-20 times slower.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/stats.h"
#include "support.h"

extern char** environ;

namespace {

using kelvora::Agent;
using kelvora::BaseBlock;
using kelvora::Space;
using kelvora::SpaceIterator;
using kelvora::Started;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long env_long(const char* name, long fallback) {
  const char* s = std::getenv(name);
  return s != nullptr && *s != '\0' ? std::strtol(s, nullptr, 10) : fallback;
}

// The shape of the load. Counts are per build; the duration is the caller's.
struct Load {
  int seconds = static_cast<int>(env_long("KELVORA_STRESS_SECONDS", 20));
  uint64_t seed = static_cast<uint64_t>(
      env_long("KELVORA_STRESS_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  int data_writers = kSanitized ? 4 : 8;
  int data_blocks = 24;
  int readers = kSanitized ? 16 : 48;     // agents that live for the whole run
  int churn_live = kSanitized ? 12 : 32;  // agents alive at once in the churn
  int expiry_blocks = 4;
  // No progress for this long is a deadlock.
  std::chrono::seconds stall{env_long("KELVORA_STRESS_STALL_SECONDS", kSanitized ? 60 : 20)};
  // How much the resident size may grow once the churn is steady, beyond half
  // of its peak while warming up: the sanitizers' quarantine and shadow
  // memory fill for a while.
  long rss_growth_kib = env_long("KELVORA_STRESS_RSS_GROWTH_KIB", (kSanitized ? 192 : 32) * 1024);
};

// --- Values and the checks on them ---

uint64_t fnv(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t fnv(const std::string& s, uint64_t h = 1469598103934665603ull) {
  return fnv(s.data(), s.size(), h);
}

// A value that knows whether it is whole: `check` covers every other field,
// and `name_hash` ties it to the block it was written to. Its text is long
// enough that every copy allocates.
struct Value {
  uint32_t writer = 0;
  uint64_t seq = 0;
  uint64_t name_hash = 0;
  std::string text;
  uint64_t check = 0;

  uint64_t sum() const {
    uint64_t h = fnv(&writer, sizeof writer);
    h = fnv(&seq, sizeof seq, h);
    h = fnv(&name_hash, sizeof name_hash, h);
    return fnv(text, h);
  }
};

Value make_value(uint32_t writer, uint64_t seq, const std::string& block) {
  Value v;
  v.writer = writer;
  v.seq = seq;
  v.name_hash = fnv(block);
  v.text.assign(16 + (seq * 7 + writer) % 64, static_cast<char>('a' + (seq + writer) % 26));
  v.check = v.sum();
  return v;
}

// Writer ids: data writers 1..n (their issued counts are public), expiry
// writers from kExpiryWriter, agents writing inside walks from kWalkWriter.
constexpr uint32_t kMaxDataWriters = 64;
constexpr uint32_t kExpiryWriter = 1000;
constexpr uint32_t kWalkWriter = 100000;

struct Stats {
  std::atomic<uint64_t> writes{0};       // by the data writers
  std::atomic<uint64_t> walk_writes{0};  // by agents inside walks
  std::atomic<uint64_t> steps{0};        // sense_select_act calls
  std::atomic<uint64_t> replaced{0};     // subscriptions detached and timers cancelled, live
  std::atomic<uint64_t> walks{0};
  std::atomic<uint64_t> values_checked{0};
  std::atomic<uint64_t> created{0};
  std::atomic<uint64_t> destroyed{0};
  std::atomic<uint64_t> expiry_rounds{0};
  std::atomic<uint64_t> expiries_seen{0};    // acknowledged by every watcher of the block
  std::atomic<uint64_t> expiries_missed{0};  // a watcher's wake-up lost under load (legal)
  std::atomic<uint64_t> violations{0};
  std::atomic<uint64_t> issued[kMaxDataWriters + 1] = {};

  std::mutex mutex;
  std::vector<std::string> first_violations;  // guarded by mutex

  void violation(const std::string& what) {
    violations.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex);
    if (first_violations.size() < 20) first_violations.push_back(what);
  }
};

// Outlives every agent and thread of the run (they are all ended before the
// test returns; timers and proxies that outlive agents never reach it).
Stats* stats = nullptr;

// What one reader has seen: per block and writer, the latest sequence number.
// A writer's values on a block never go back, however late the reader.
class Checker {
 public:
  void check(const BaseBlock* block, const Value& v) {
    stats->values_checked.fetch_add(1, std::memory_order_relaxed);
    if (v.check != v.sum() || v.name_hash != fnv(block->name)) {
      stats->violation("a walk handed out a value that is not whole, in block " + block->name);
      return;
    }
    if (v.writer >= 1 && v.writer <= kMaxDataWriters && v.seq > stats->issued[v.writer].load()) {
      stats->violation("block " + block->name + " holds a value its writer never issued");
    }
    // Agents that write inside walks come and go, so for them only the latest
    // writer of each block is kept: the tally stays bounded.
    const uint32_t key = v.writer >= kWalkWriter ? kWalkWriter : v.writer;
    Last& last = _last[{block, key}];
    if (last.writer == v.writer && v.seq < last.seq) {
      stats->violation("block " + block->name + " went back from " + std::to_string(last.seq) +
                       " to " + std::to_string(v.seq) + " of writer " + std::to_string(v.writer));
    }
    if (last.writer != v.writer || v.seq > last.seq) last = Last{v.writer, v.seq};
  }

 private:
  struct Last {
    uint32_t writer = 0;
    uint64_t seq = 0;
  };
  std::map<std::pair<const BaseBlock*, uint32_t>, Last> _last;
};

// --- Agents ---

struct Subscription {
  std::string mask;
  int kind;
};

// What a worker agent does: its subscriptions, its timer, and whether it
// writes inside its walks.
struct Plan {
  std::vector<Subscription> subscriptions;
  int delay_ms = 0, period_ms = 0, align_ms = 0;
  bool writes_in_walks = false;
  bool kill_before_destruction = false;
};

Plan random_plan(std::mt19937_64& rng, const Load& load) {
  static const char* const kMasks[] = {"d.1", "d.17", "d.1?", "d.*",  "*",      "d.?",
                                       "?.3", "r.*",  "x.*",  "*.1*", "d.late", "r.?"};
  static const int kPeriods[] = {0, 2, 5, 10, 20, 50};
  static const int kAligns[] = {0, 0, 0, 10, 20, 100};
  Plan plan;
  const int n = static_cast<int>(rng() % 3) + 1;
  for (int i = 0; i < n; ++i) {
    const char* mask = kMasks[rng() % (sizeof kMasks / sizeof *kMasks)];
    std::string m = mask;
    if (m == "d.late") m += std::to_string(rng() % load.data_blocks);  // pending for ever
    plan.subscriptions.push_back({m, rng() % 2 ? TRIGGER_MATCHING : TRIGGER_NORMAL});
  }
  plan.delay_ms = static_cast<int>(rng() % 50);
  plan.period_ms = kPeriods[rng() % (sizeof kPeriods / sizeof *kPeriods)];
  plan.align_ms = kAligns[rng() % (sizeof kAligns / sizeof *kAligns)];
  plan.writes_in_walks = rng() % 4 == 0;
  plan.kill_before_destruction = rng() % 5 == 0;
  return plan;
}

std::atomic<uint32_t> next_worker_id{0};

// Subscribes and starts its timer in init; walks the matching set of the
// subscription that woke it, or of all of them on a timer wake-up, checking
// every value; may write a block of its own inside a walk.
class Worker : public Agent {
 public:
  Worker(Plan plan, uint64_t seed)
      : Agent(""), _plan(std::move(plan)), _id(++next_worker_id), _rng(seed ^ _id) {}

 protected:
  void init(std::string) override {
    for (const Subscription& s : _plan.subscriptions)
      subscribe(s);
    _timer = static_cast<int>(timer_attach(_plan.delay_ms, _plan.period_ms, _plan.align_ms));
  }

  void sense_select_act(int pid) override {
    stats->steps.fetch_add(1, std::memory_order_relaxed);
    if (pid == _timer) {
      for (int m : _matching)
        walk(m);
      replace_a_source();
    } else if (std::find(_matching.begin(), _matching.end(), pid) != _matching.end()) {
      walk(pid);
    }
  }

 private:
  void walk(int pid) {
    stats->walks.fetch_add(1, std::memory_order_relaxed);
    SpaceIterator<Value> it;
    bool wrote = false;
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it) {
      _checker.check(*it, it->value);
      if (_plan.writes_in_walks && !wrote) {
        // Inside the walk's hold on the space's lock.
        const std::string name = "r." + std::to_string(_id % 8);
        space_write(name, make_value(kWalkWriter + _id, ++_walk_seq, name), 30, 1.0f);
        stats->walk_writes.fetch_add(1, std::memory_order_relaxed);
        wrote = true;
      }
    }
  }

  void subscribe(const Subscription& s) {
    const int pid = static_cast<int>(trigger_attach(s.mask, s.kind));
    _live.emplace_back(s, pid);
    if (s.kind == TRIGGER_MATCHING) _matching.push_back(pid);
  }

  // Now and then, outside every walk: detaches a subscription and makes it
  // anew, or cancels the timer and starts another.
  void replace_a_source() {
    const uint64_t dice = _rng() % 64;
    if (dice == 0 && !_live.empty()) {
      const size_t i = _rng() % _live.size();
      const auto [s, pid] = _live[i];
      _live.erase(_live.begin() + static_cast<long>(i));
      _matching.erase(std::remove(_matching.begin(), _matching.end(), pid), _matching.end());
      if (!trigger_detach(static_cast<unsigned>(pid)))
        stats->violation("trigger_detach refused a live subscription");
      subscribe(s);
      stats->replaced.fetch_add(1, std::memory_order_relaxed);
    } else if (dice == 1 && _plan.period_ms > 0) {
      if (!timer_cancel(static_cast<unsigned>(_timer)))
        stats->violation("timer_cancel refused a live timer");
      _timer = static_cast<int>(timer_attach(_plan.delay_ms, _plan.period_ms, _plan.align_ms));
      stats->replaced.fetch_add(1, std::memory_order_relaxed);
    }
  }

  const Plan _plan;
  const uint32_t _id;
  std::mt19937_64 _rng;
  std::vector<std::pair<Subscription, int>> _live;  // subscriptions and their pids
  std::vector<int> _matching;
  int _timer = -1;
  uint64_t _walk_seq = 0;
  Checker _checker;
};

// Ends the agents handed to it by the churn, from its own steps (woken by a
// timer): agents destroyed by another agent's step.
class Reaper : public Agent {
 public:
  Reaper() : Agent("") {}

  void hand_over(std::unique_ptr<Started<Worker>> agent) {
    std::lock_guard<std::mutex> lock(_mutex);
    _queue.push_back(std::move(agent));
  }

  // The agents still queued.
  std::vector<std::unique_ptr<Started<Worker>>> take_rest() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::move(_queue);
  }

 protected:
  void init(std::string) override { timer_attach(0, 3, 0); }
  void sense_select_act(int) override {
    stats->steps.fetch_add(1, std::memory_order_relaxed);
    for (auto& agent : take_rest()) {
      agent.reset();  // waits for a step of its own in progress
      stats->destroyed.fetch_add(1);
    }
  }

 private:
  std::mutex _mutex;
  std::vector<std::unique_ptr<Started<Worker>>> _queue;  // guarded by _mutex
};

// Stops `agent`; stop() rethrows an exception that escaped one of its steps,
// and none may.
template <class A>
void stop_expecting_no_exception(A& agent) {
  try {
    agent.stop();
  } catch (const std::exception& e) {
    stats->violation(std::string("an agent's step threw: ") + e.what());
  } catch (...) {
    stats->violation("an agent's step threw");
  }
}

// The state of one expiry block's rounds, shared by its writer and watchers.
struct ExpiryRounds {
  std::string name;
  std::atomic<uint64_t> round{0};  // the round being written; set before its write
  int watchers = 0;                // matching-kind watchers, which acknowledge
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint64_t, int> acks;  // guarded by mutex: round -> watchers that saw it expire

  void ack(uint64_t r) {
    std::lock_guard<std::mutex> lock(mutex);
    ++acks[r];
    changed.notify_all();
  }
};

// Subscribes once to one expiry block (so that every wake-up is that block's)
// and counts its wake-ups per round. A round's write and its expiry trigger
// it twice; however late the watcher runs, a step sees the round of the
// trigger that woke it or a later one, so no round is seen in more than two
// steps, nor expired in more than one, unless an expiry woke it twice.
class ExpiryWatcher : public Agent {
 public:
  ExpiryWatcher(ExpiryRounds* rounds, std::string mask, int kind, kelvora_test::Latch* subscribed)
      : Agent(std::move(mask)), _rounds(rounds), _kind(kind), _subscribed(subscribed) {}

  int kind() const { return _kind; }
  ExpiryRounds* rounds() const { return _rounds; }
  uint64_t steps() const { return _steps.load(); }

 protected:
  void init(std::string mask) override {
    _pid = static_cast<int>(trigger_attach(mask, _kind));
    _subscribed->count_down();
  }

  void sense_select_act(int pid) override {
    stats->steps.fetch_add(1, std::memory_order_relaxed);
    _steps.fetch_add(1);
    if (pid != _pid || _kind != TRIGGER_MATCHING) return;
    SpaceIterator<Value> it;
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it) {
      _checker.check(*it, it->value);
      const uint64_t r = it->value.seq;
      if (++_seen[r] > 2) {
        stats->violation(_rounds->name + ": round " + std::to_string(r) + " woke a watcher " +
                         std::to_string(_seen[r]) + " times");
      }
      // Only a sweep pass marks a block erased, and it triggers the block's
      // subscribers in the same hold of the space's lock that this walk
      // waited for: this is the expiry's wake-up or a later one.
      if (it->erased) {
        if (++_expired[r] > 1) {
          stats->violation(_rounds->name + ": the expiry of round " + std::to_string(r) +
                           " woke a watcher " + std::to_string(_expired[r]) + " times");
        } else {
          _rounds->ack(r);
        }
      }
    }
  }

 private:
  ExpiryRounds* const _rounds;
  const int _kind;
  kelvora_test::Latch* const _subscribed;
  int _pid = -1;
  std::atomic<uint64_t> _steps{0};
  std::map<uint64_t, int> _seen;
  std::map<uint64_t, int> _expired;
  Checker _checker;
};

// Subscribed to every block once every other agent has ended: each block it
// walks must have it as its only subscriber (nothing of a destroyed agent
// stays attached, or pending to be attached by a first write).
class Census : public Agent {
 public:
  Census() : Agent("") {}

  kelvora_test::Latch subscribed{1};
  kelvora_test::EventLog<std::string> seen;    // names walked, with repeats
  kelvora_test::EventLog<std::string> shared;  // "name: n subscribers"

 protected:
  void init(std::string) override {
    _pid = static_cast<int>(trigger_attach("*", TRIGGER_MATCHING));
    subscribed.count_down();
  }
  void sense_select_act(int pid) override {
    if (pid != _pid) return;
    SpaceIterator<Value> it;
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it) {
      seen.add(it->name);
      if (it->triggers.size() != 1)
        shared.add(it->name + ": " + std::to_string(it->triggers.size()) + " subscribers");
    }
  }

 private:
  int _pid = -1;
};

// --- The watchdog ---

// Writes every thread's stack to standard error: with gdb if it is installed,
// else each thread's state and wait channel from /proc.
void dump_threads() {
  std::fprintf(stderr, "---- threads of process %d ----\n", static_cast<int>(getpid()));
  std::fflush(stderr);
  const std::string pid = std::to_string(getpid());
  const char* argv[] = {"gdb", "-p",  pid.c_str(),           "-batch",
                        "-nx", "-ex", "thread apply all bt", nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return;
  }
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream stat(task + "/stat"), wchan(task + "/wchan"), stack(task + "/stack");
      std::string line, channel;
      std::getline(stat, line);
      std::getline(wchan, channel);
      std::fprintf(stderr, "task %s: %s\n  wchan %s\n", e->d_name, line.c_str(), channel.c_str());
      while (std::getline(stack, line))
        std::fprintf(stderr, "  %s\n", line.c_str());
    }
    closedir(dir);
  }
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Samples the progress counters every 100 ms. When one of them stops moving
// for `stall`, or the run's shutdown takes longer than that, it dumps the
// threads and ends the process with a failure: a deadlock must fail the test,
// not stall it.
class Watchdog {
 public:
  struct Counter {
    const char* what;
    const std::atomic<uint64_t>* value;
  };

  Watchdog(std::vector<Counter> counters, std::chrono::seconds stall)
      : _counters(std::move(counters)), _stall(stall), _thread([this] { loop(); }) {}

  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _done = true;
    }
    _changed.notify_all();
    _thread.join();
  }

  // From now on only the time until the watchdog's destruction is watched.
  void shutting_down() {
    std::lock_guard<std::mutex> lock(_mutex);
    _shutdown_since = steady_clock::now();
  }

  long peak_kib_after(steady_clock::time_point t) {
    std::lock_guard<std::mutex> lock(_mutex);
    long peak = 0;
    for (const auto& s : _rss)
      if (s.first >= t) peak = std::max(peak, s.second);
    return peak;
  }
  long peak_kib_before(steady_clock::time_point t) {
    std::lock_guard<std::mutex> lock(_mutex);
    long peak = 0;
    for (const auto& s : _rss)
      if (s.first < t) peak = std::max(peak, s.second);
    return peak;
  }

 private:
  void loop() {
    std::vector<uint64_t> last(_counters.size());
    std::vector<steady_clock::time_point> moved(_counters.size(), steady_clock::now());
    std::unique_lock<std::mutex> lock(_mutex);
    int tick = 0;
    while (!_changed.wait_for(lock, milliseconds(100), [this] { return _done; })) {
      const auto now = steady_clock::now();
      if (++tick % 10 == 0) _rss.emplace_back(now, resident_kib());
      std::string stalled;
      if (_shutdown_since != steady_clock::time_point() && now - _shutdown_since > _stall) {
        stalled = "the end of the run (threads and agents not ending)";
      }
      for (size_t i = 0; i < _counters.size() && _shutdown_since == steady_clock::time_point();
           ++i) {
        const uint64_t v = _counters[i].value->load();
        if (v != last[i]) {
          last[i] = v;
          moved[i] = now;
        } else if (now - moved[i] > _stall) {
          stalled = _counters[i].what;
        }
      }
      if (!stalled.empty()) {
        std::fprintf(stderr, "watchdog: no progress in %s for %lld s: deadlock\n", stalled.c_str(),
                     static_cast<long long>(_stall.count()));
        dump_threads();
        std::fflush(nullptr);
        std::_Exit(3);
      }
    }
  }

  const std::vector<Counter> _counters;
  const std::chrono::seconds _stall;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _done = false;                                           // guarded by _mutex
  steady_clock::time_point _shutdown_since{};                   // guarded by _mutex
  std::vector<std::pair<steady_clock::time_point, long>> _rss;  // guarded by _mutex
  std::thread _thread;
};

// --- The run ---

std::string data_block(int i) {
  return "d." + std::to_string(i);
}

TEST(Stress, AgentsWritersWalksAndChurnKeepEveryInvariant) {
  const Load load;
  Stats the_stats;
  stats = &the_stats;
  std::printf("stress: %d s, seed %" PRIu64 " (KELVORA_STRESS_SEED replays it)\n", load.seconds,
              load.seed);
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> churn_cycles{0};
  const auto started = steady_clock::now();
  const auto warmed_up = started + std::chrono::seconds(std::max(3, load.seconds / 3));

  auto watchdog = std::make_unique<Watchdog>(
      std::vector<Watchdog::Counter>{{"the data writers", &the_stats.writes},
                                     {"agents' steps", &the_stats.steps},
                                     {"the churn of agents", &churn_cycles},
                                     {"the expiry rounds", &the_stats.expiry_rounds}},
      load.stall);

  // Expiry blocks, each with watchers of both kinds, exact and wildcard.
  // The first write of a name attaches the pending entries in the order they
  // were made, up to the first exact one. So every block's wildcard watchers
  // subscribe before its one exact watcher (with two pending exact entries for
  // a name, only the older would ever be attached).
  std::vector<std::unique_ptr<ExpiryRounds>> rounds;
  std::vector<std::unique_ptr<Started<ExpiryWatcher>>> watchers;
  for (bool exact : {false, true}) {
    kelvora_test::Latch subscribed(exact ? load.expiry_blocks : 2 * load.expiry_blocks);
    for (int i = 0; i < load.expiry_blocks; ++i) {
      if (!exact) {
        rounds.push_back(std::make_unique<ExpiryRounds>());
        rounds.back()->name = "x." + std::to_string(i);
      }
      ExpiryRounds* r = rounds[static_cast<size_t>(i)].get();
      std::vector<std::pair<std::string, int>> masks;
      if (exact) {
        masks = {{r->name, i % 2 == 0 ? TRIGGER_MATCHING : TRIGGER_NORMAL}};
      } else {  // of the x blocks, these match only x.<i>
        masks = {{"x?" + std::to_string(i), TRIGGER_MATCHING},
                 {"x*" + std::to_string(i), TRIGGER_NORMAL}};
      }
      for (const auto& [mask, kind] : masks) {
        watchers.push_back(std::make_unique<Started<ExpiryWatcher>>(r, mask, kind, &subscribed));
        if (kind == TRIGGER_MATCHING) ++r->watchers;
      }
    }
    ASSERT_TRUE(subscribed.wait());
  }

  std::vector<std::unique_ptr<Started<Worker>>> readers;
  {
    std::mt19937_64 rng(load.seed);
    for (int i = 0; i < load.readers; ++i)
      readers.push_back(std::make_unique<Started<Worker>>(random_plan(rng, load), rng()));
  }
  // Gives the readers' init (100 ms after creation) a head start, so that most
  // of their exact masks are still pending when the writers begin. No check
  // depends on it: a reader that subscribes later is attached at once.
  std::this_thread::sleep_for(milliseconds(300));

  std::vector<std::thread> threads;
  for (int w = 1; w <= load.data_writers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(load.seed * 31 + static_cast<uint64_t>(w));
      static const float kPriorities[] = {0.25f, 0.9f, 1.0f, 1.0f, 2.0f};
      static const int kValidities[] = {0, 0, 5, 20, 50, 150, 500};
      while (!stop.load()) {
        const std::string name = data_block(static_cast<int>(rng() % load.data_blocks));
        const uint64_t seq = the_stats.issued[w].load() + 1;
        the_stats.issued[w].store(seq);  // before the write: a reader may see it at once
        Space::getSpace()->write(name, make_value(static_cast<uint32_t>(w), seq, name),
                                 kValidities[rng() % 7], kPriorities[rng() % 5]);
        the_stats.writes.fetch_add(1);
        // Paces the writers so that the agents get the processors too.
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      }
    });
  }

  for (size_t i = 0; i < rounds.size(); ++i) {
    threads.emplace_back([&, r = rounds[i].get(), i] {
      std::mt19937_64 rng(load.seed ^ fnv(r->name));
      const uint32_t writer = kExpiryWriter + static_cast<uint32_t>(i);
      while (!stop.load()) {
        const uint64_t round = r->round.load() + 1;
        r->round.store(round);
        const int validity = 10 + static_cast<int>(rng() % 50);
        Space::getSpace()->write(r->name, make_value(writer, round, r->name), validity, 1.0f);
        the_stats.expiry_rounds.fetch_add(1);
        // Every matching-kind watcher acknowledges the expiry; under heavy load
        // a watcher may have been busy when it came (the wake-up is lost).
        std::unique_lock<std::mutex> lock(r->mutex);
        if (r->changed.wait_for(lock, milliseconds(kSanitized ? 3000 : 3000),
                                [&] { return r->acks[round] >= r->watchers || stop.load(); })) {
          if (!stop.load()) the_stats.expiries_seen.fetch_add(1);
        } else {
          the_stats.expiries_missed.fetch_add(1);
        }
        lock.unlock();
        // Quiet for three sweep periods: strengthens the check that an expiry
        // wakes nobody twice (a second wake-up would come in this time).
        std::this_thread::sleep_for(milliseconds(60));
      }
    });
  }

  auto reaper = std::make_unique<Started<Reaper>>();
  threads.emplace_back([&] {
    std::mt19937_64 rng(load.seed * 7 + 3);
    struct Live {
      std::unique_ptr<Started<Worker>> agent;
      steady_clock::time_point until;
      bool kill;
    };
    std::vector<Live> live;
    while (!stop.load()) {
      const auto now = steady_clock::now();
      for (auto it = live.begin(); it != live.end();) {
        if (it->until > now) {
          ++it;
          continue;
        }
        if (it->kill) it->agent->kill();
        switch (rng() % 4) {
          case 0:
            reaper->hand_over(std::move(it->agent));
            break;
          case 1:
            stop_expecting_no_exception(*it->agent);
            [[fallthrough]];
          default:
            it->agent.reset();  // in its start delay, waiting, or in a step
            the_stats.destroyed.fetch_add(1);
        }
        it = live.erase(it);
      }
      while (static_cast<int>(live.size()) < load.churn_live) {
        Plan plan = random_plan(rng, load);
        const bool kill = plan.kill_before_destruction;
        live.push_back({std::make_unique<Started<Worker>>(std::move(plan), rng()),
                        now + milliseconds(rng() % 400), kill});
        the_stats.created.fetch_add(1);
      }
      churn_cycles.fetch_add(1);
      std::this_thread::sleep_for(milliseconds(1 + rng() % 5));
    }
    for (Live& l : live) {
      l.agent.reset();
      the_stats.destroyed.fetch_add(1);
    }
  });

  // The run itself: the main thread only reports.
  const auto end = started + std::chrono::seconds(load.seconds);
  while (steady_clock::now() < end && the_stats.violations.load() == 0)
    std::this_thread::sleep_for(milliseconds(100));

  watchdog->shutting_down();
  stop.store(true);
  for (auto& r : rounds)
    r->changed.notify_all();
  for (std::thread& t : threads)
    t.join();
  stop_expecting_no_exception(*reaper);
  for (auto& agent : reaper->take_rest()) {
    agent.reset();
    the_stats.destroyed.fetch_add(1);
  }
  reaper.reset();
  for (auto& r : readers)
    stop_expecting_no_exception(*r);
  for (auto& w : watchers)
    stop_expecting_no_exception(*w);
  readers.clear();
  for (const auto& w : watchers) {
    // A round's write and its expiry are the only triggers of a watcher.
    if (w->steps() > 2 * w->rounds()->round.load()) {
      the_stats.violation(w->rounds()->name + ": a watcher woke " + std::to_string(w->steps()) +
                          " times in " + std::to_string(w->rounds()->round.load()) + " rounds");
    }
  }
  watchers.clear();
  // Destroyed agents leave no subscription behind: a census of every block
  // name the run used, the exact names only ever subscribed to included.
  {
    std::vector<std::string> names;
    for (int i = 0; i < load.data_blocks; ++i) {
      names.push_back(data_block(i));
      names.push_back("d.late" + std::to_string(i));
    }
    for (int i = 0; i < 8; ++i)
      names.push_back("r." + std::to_string(i));
    for (const auto& r : rounds)
      names.push_back(r->name);
    Started<Census> census;
    ASSERT_TRUE(census.subscribed.wait());
    const auto give_up = steady_clock::now() + kelvora_test::kPatience;
    auto all_seen = [&] {
      const std::vector<std::string> seen = census.seen.snapshot();
      return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
        return std::find(seen.begin(), seen.end(), n) != seen.end();
      });
    };
    while (!all_seen() && steady_clock::now() < give_up) {
      for (const std::string& n : names)
        Space::getSpace()->write(n, make_value(0, 0, n), 0, 2.0f);
      census.seen.wait_for_count(census.seen.size() + 1, milliseconds(20));
    }
    if (!all_seen()) the_stats.violation("the census never walked every block");
    for (const std::string& s : census.shared.snapshot())
      the_stats.violation("after every agent ended, block " + s);
  }
  // Nor any timer.
  const kelvora::Stats figures = kelvora::stats();
  if (figures.timers > 1) {
    the_stats.violation("after every agent ended, " + std::to_string(figures.timers) +
                        " timers are left (the sweep's is 1)");
  }
  const double elapsed = std::chrono::duration<double>(steady_clock::now() - started).count();
  const long warm_peak = watchdog->peak_kib_before(warmed_up);
  const long steady_peak = watchdog->peak_kib_after(warmed_up);
  watchdog.reset();

  std::printf(
      "stress: %.1f s; agents created %" PRIu64 ", destroyed %" PRIu64 "; writes %" PRIu64
      " (+%" PRIu64 " inside walks); sources replaced live %" PRIu64 "; wake-ups (steps) %" PRIu64
      " (%" PRIu64 " lost: the agent was not waiting); walks %" PRIu64 "; values checked %" PRIu64
      "; expiry rounds %" PRIu64 ", seen by every watcher %" PRIu64 ", missed under load %" PRIu64
      "; resident peak %ld KiB warming up, %ld KiB after; violations %" PRIu64 "\n",
      elapsed, the_stats.created.load(), the_stats.destroyed.load(), the_stats.writes.load(),
      the_stats.walk_writes.load(), the_stats.replaced.load(), the_stats.steps.load(),
      figures.wakes_lost, the_stats.walks.load(), the_stats.values_checked.load(),
      the_stats.expiry_rounds.load(), the_stats.expiries_seen.load(),
      the_stats.expiries_missed.load(), warm_peak, steady_peak, the_stats.violations.load());
  for (const std::string& v : the_stats.first_violations)
    ADD_FAILURE() << v;
  EXPECT_EQ(the_stats.violations.load(), 0u);
  EXPECT_GT(the_stats.writes.load(), 0u);
  EXPECT_GT(the_stats.values_checked.load(), 0u);
  EXPECT_GT(the_stats.expiries_seen.load(), 0u);
  EXPECT_EQ(the_stats.created.load(), the_stats.destroyed.load());
  EXPECT_LE(steady_peak, warm_peak + warm_peak / 2 + load.rss_growth_kib)
      << "resident size grew after the churn of agents became steady";
  stats = nullptr;
}

}  // namespace
