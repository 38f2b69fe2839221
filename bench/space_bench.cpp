// SPDX-License-Identifier: Apache-2.0
// The shared space at scale, each figure beside a plain baseline measured in
// the same run: the sweep, a steady writer, expiry lag, block creation,
// memory, first writes among pending masks, prefix-bounded subscription,
// wakes of many subscribers, write-to-wake latency, the matcher, and
// parallel writers.
//
//   build/default/bench/space_bench [--quick] [--max-n N] [--csv PATH]
//
// Prints tables, "met" or "missed" beside every figure that has a target, and
// writes every figure to FILE (default: space_bench.csv in the build
// directory, beside the program) as
// `section,n,metric,now,baseline,ratio,unit,target,verdict`;
// bench/plot draws it. Exits 1 when a target is missed. --quick stops at
// 10^4 blocks (unless --max-n says otherwise) and takes fewer samples.
#include <fnmatch.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "bench_util.h"
#include "kelvora/kelvora.h"
#include "space/seam.h"

namespace {

using kelvora::Monitor;
using kelvora::Proxy;
using kelvora::Space;
using kelvora::SpaceIterator;

Space* space() {
  return Space::getSpace();
}

using kelvora_bench::mono_ns;

// Wall-clock milliseconds with the fraction kept. measure_expiry_lag subtracts deadlines from it,
// and those are wall-clock times too, so a monotonic clock would not do here.
double real_ms() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

int64_t whole_real_ms() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Counts the calling thread's CPU time alone, so the sweeper has to call it itself; a reader on
// another thread would get its own time.
int64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nearest-rank percentile. The samples come in by value, so the sort leaves the caller's vector in
// its order; no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index: 201 samples at p = 0.5 give 100.5, cut
  // to index 100, the middle one; 3,000 samples at 0.99 give 2969.51, so index 2969.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// --- Output ---

FILE* g_csv = nullptr;
// Raised by emit() for each target not met; main turns a count above zero into exit status 1.
int g_missed = 0;
long g_max_n = 0;  // the largest size measured: where the size targets apply

// A target on a figure: its ratio to the baseline at most / at least
// `value`, the figure itself at most `value`, or the figure at most the
// baseline plus `value`.
struct Target {
  // The default kind, none, makes `Target{}` mean "report without judging"; callers pass that for
  // the sizes below g_max_n.
  enum Kind { none, ratio_at_most, ratio_at_least, at_most, within } kind = none;
  double value = 0;
};
Target ratio_at_most(double v) {
  return {Target::ratio_at_most, v};
}
Target ratio_at_least(double v) {
  return {Target::ratio_at_least, v};
}
Target at_most(double v) {
  return {Target::at_most, v};
}
Target within(double v) {
  return {Target::within, v};
}

// Prints one figure and, once the CSV is open, appends it there. `now` and `baseline` must be in
// the same `unit`, as the ratio is their plain quotient; a baseline of zero or less gives ratio 0
// instead of a division by zero.
void emit(const char* section, long n, const char* metric, double now, double baseline,
          const char* unit, Target target = {}) {
  const double ratio = baseline > 0 ? now / baseline : 0;
  char goal[48] = "";
  bool met = true;
  switch (target.kind) {
    case Target::none:
      break;
    case Target::ratio_at_most:
      met = ratio <= target.value;
      std::snprintf(goal, sizeof goal, "ratio <= %g", target.value);
      break;
    case Target::ratio_at_least:
      met = ratio >= target.value;
      std::snprintf(goal, sizeof goal, "ratio >= %g", target.value);
      break;
    case Target::at_most:
      met = now <= target.value;
      std::snprintf(goal, sizeof goal, "<= %g %s", target.value, unit);
      break;
    case Target::within:
      // A margin in the figure's own unit rather than a factor: with a baseline of 10.2 ms and a
      // value of 3, up to 13.2 ms is met.
      met = now <= baseline + target.value;
      std::snprintf(goal, sizeof goal, "<= baseline + %g %s", target.value, unit);
      break;
  }
  const char* verdict = target.kind == Target::none ? "" : met ? "met" : "MISSED";
  // `met` starts true and is changed only by a case that has a target, so figures without one
  // never count as missed.
  if (!met) ++g_missed;
  std::printf("  %-34s %9ld  %12.3f %-4s  baseline %12.3f  ratio %8.2f  %s %s\n", metric, n, now,
              unit, baseline, ratio, goal, verdict);
  if (g_csv != nullptr) {
    std::string field(metric);
    // A comma in the metric would add a column to the row: `wildcard("*", 10^4 chars)` goes out as
    // `wildcard("*"; 10^4 chars)`.
    std::replace(field.begin(), field.end(), ',', ';');
    std::fprintf(g_csv, "%s,%ld,%s,%.6f,%.6f,%.6f,%s,%s,%s\n", section, n, field.c_str(), now,
                 baseline, ratio, unit, goal,
                 target.kind == Target::none ? ""
                 : met                       ? "met"
                                             : "missed");
  }
  // Flushed per figure, so that results show up as they are measured even when the output goes to
  // a pipe.
  std::fflush(stdout);
}

// --- Baselines: a mutex and a map; an index by deadline ---

struct MapStore {
  // Guards `map`. measure_attach reads the map directly and takes this mutex itself.
  std::mutex mutex;
  std::map<std::string, int> map;
  void write(std::string name, int value) {
    std::lock_guard<std::mutex> lock(mutex);
    map[name] = value;
  }
};

struct ShardedStore {
  static constexpr int kShards = 64;
  // The alignment gives each shard cache lines of 64 bytes that it shares with no neighbour, so
  // threads that lock different shards do not slow each other through a common line.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::map<std::string, int> map;
  };
  Shard shards[kShards];
  void write(std::string name, int value) {
    // The hash sends equal names to the same shard, so one shard's mutex is enough to guard a
    // name.
    Shard& s = shards[std::hash<std::string>()(name) % kShards];
    std::lock_guard<std::mutex> lock(s.mutex);
    s.map[name] = value;
  }
};

// A store whose deadlines are kept in an ordered index, swept like the
// space's on a 20 ms grid by a thread of its own; expired names wake a
// condition variable.
struct IndexedStore {
  // Guards `map`, `index` and `woken`, and is the mutex that waiters on `expired` hold. `stop` and
  // `cpu_ns` are atomic because they are used without it.
  std::mutex mutex;
  std::condition_variable expired;
  std::map<std::string, int> map;
  // Pairs order by deadline first and name second, so begin() is the next entry due, and two names
  // with the same deadline both keep their place.
  std::set<std::pair<int64_t, std::string>> index;
  std::vector<std::string> woken;
  std::atomic<bool> stop{false};
  // The sweeper's total CPU time as of its latest pass, not the cost of one pass; readers take the
  // difference of two loads.
  std::atomic<int64_t> cpu_ns{0};
  std::thread sweeper;

  // A deadline of 0 means no expiry: the name goes into the map but not into the index.
  void write(std::string name, int value, int64_t deadline_ms) {
    std::lock_guard<std::mutex> lock(mutex);
    map[name] = value;
    // The move must come after the map access above, which still needs the name as its key.
    if (deadline_ms != 0) index.emplace(deadline_ms, std::move(name));
  }
  // One sweep, run by the sweeper thread and also called by hand from measure_sweep_and_writer;
  // the lock keeps the two apart. It moves due names from the index to `woken` and leaves their
  // map entries in place.
  void pass() {
    std::lock_guard<std::mutex> lock(mutex);
    const int64_t now = whole_real_ms();
    bool any = false;
    // The order of the index lets the loop stop at the first entry not yet due, so a pass with
    // nothing due looks at one entry whatever the size. The comparison is strict: a deadline equal
    // to `now` waits for the next pass.
    while (!index.empty() && index.begin()->first < now) {
      woken.push_back(index.begin()->second);
      index.erase(index.begin());
      any = true;
    }
    if (any) expired.notify_all();
  }
  void start() {
    sweeper = std::thread([this] {
      timespec due;
      clock_gettime(CLOCK_REALTIME, &due);
      // Integer division rounds down to the 20 ms grid: 1037 becomes 1020, and the first step in
      // the loop makes the first wake-up 1040.
      int64_t ms = (static_cast<int64_t>(due.tv_sec) * 1000 + due.tv_nsec / 1000000) / 20 * 20;
      while (!stop.load()) {
        ms += 20;
        due.tv_sec = ms / 1000;
        due.tv_nsec = (ms % 1000) * 1000000;
        // The sleep is to an absolute time, so the length of a pass does not push later ones off
        // the grid. If a pass overruns its slot, the next due time is already past and the call
        // returns at once.
        clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &due, nullptr);
        pass();
        cpu_ns.store(thread_cpu_ns());
      }
    });
  }
  // Joins because destroying a joinable std::thread ends the program. The sweeper sees `stop`
  // after its current sleep and pass, so this can take about one grid step; a store that was never
  // started has nothing to join.
  ~IndexedStore() {
    stop.store(true);
    if (sweeper.joinable()) sweeper.join();
  }
};

std::string block_name(long i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "blk.%012ld", i);  // 16 characters
  return buf;
}

// Bytes currently allocated from malloc across the process, not the size of one structure;
// measure_memory therefore works with differences between readings.
size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// --- Sections ---

constexpr int kHour = 3600 * 1000;

// Creates blocks [from, to) in the space and in the baseline map.
void create_blocks(long from, long to, MapStore& map_store, IndexedStore& indexed) {
  // Names are built before the clock starts, so neither side is charged for formatting them.
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(to - from));
  for (long i = from; i < to; ++i)
    names.push_back(block_name(i));
  const int64_t t0 = mono_ns();
  for (const std::string& name : names)
    space()->write(name, 1, kHour, 1.0f);
  const int64_t t1 = mono_ns();
  for (const std::string& name : names)
    map_store.write(name, 1);
  const int64_t t2 = mono_ns();
  const double n = static_cast<double>(to - from);
  // Reported under the size reached, but divided by the blocks added in this step: going from
  // 1,000 to 10,000 divides by 9,000.
  emit("create", to, "create block (per block)", static_cast<double>(t1 - t0) / n,
       static_cast<double>(t2 - t1) / n, "ns", to == g_max_n ? ratio_at_most(3) : Target{});
  // The index is filled outside both timed spans. Its deadlines lie an hour ahead like the
  // space's, so that later sweeps find a large set with nothing due in it.
  const int64_t now = whole_real_ms();
  for (const std::string& name : names)
    indexed.write(name, 1, now + kHour);
}

void measure_memory(long n) {
  // Separate blocks, written with no limit and no subscriber, so that the
  // figure is the block's own; then the same names in a std::map<string,int>.
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "mem.%012ld", i);
    names.push_back(buf);
  }
  // Read after the name list is complete, so that the list's own storage counts for neither side.
  // The three readings bracket the two fills, and nothing else should be allocated between them.
  const size_t before = heap_in_use();
  for (const std::string& name : names)
    space()->write(name, 1, 0, 1.0f);
  const size_t mid = heap_in_use();
  auto* map = new std::map<std::string, int>();
  for (const std::string& name : names)
    (*map)[name] = 1;
  const size_t after = heap_in_use();
  emit("memory", n, "memory per int block", static_cast<double>(mid - before) / n,
       static_cast<double>(after - mid) / n, "B", ratio_at_most(1.6));
  delete map;
}

// Sweep passes run by hand (median), and the space thread's CPU share while a
// writer writes every 50 us to an unrelated block for one second, beside the
// indexed baseline's sweeper and a writer of the baseline map.
void measure_sweep_and_writer(long n, IndexedStore& indexed, bool quick) {
  // An odd number of passes, 201, has a true middle sample for the median.
  std::vector<double> now_pass, base_pass;
  for (int i = 0; i < 201; ++i) {
    int64_t t0 = mono_ns();
    kelvora::internal::sweep_once();
    int64_t t1 = mono_ns();
    indexed.pass();
    int64_t t2 = mono_ns();
    now_pass.push_back(static_cast<double>(t1 - t0) / 1e3);
    base_pass.push_back(static_cast<double>(t2 - t1) / 1e3);
  }
  const bool largest = n == g_max_n;
  emit("sweep", n, "sweep pass (median)", percentile(now_pass, 0.5), percentile(base_pass, 0.5),
       "us", largest ? ratio_at_most(5) : Target{});

  // Both names are created before timing, so the timed writes update existing entries. The
  // baseline uses deadline 0 here and below, which keeps thousands of rewrites from adding entries
  // to the index.
  space()->write("lat.writer", 0, kHour, 1.0f);
  indexed.write("lat.writer", 0, 0);
  const int64_t span_ns = quick ? 300000000 : 1000000000;
  // Writes on a fixed 50 us schedule and measures from the planned time, not from the wake-up. A
  // write due at 50 us that ends at 55 us counts as 5 us even if the thread woke at 53, and a slow
  // write also shows in the lateness of those after it.
  auto writer = [&](std::function<void(int)> write, std::vector<double>& lat) {
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    const int64_t start = static_cast<int64_t>(due.tv_sec) * 1000000000 + due.tv_nsec;
    // The schedule is counted from one start time, so it does not drift. A span of one second
    // gives 19,999 samples, the quick span of 0.3 s gives 5,999.
    for (int64_t at = start + 50000; at < start + span_ns; at += 50000) {
      due.tv_sec = at / 1000000000;
      due.tv_nsec = at % 1000000000;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      write(static_cast<int>(at));
      lat.push_back(static_cast<double>(mono_ns() - at) / 1e3);
    }
  };
  const kelvora::internal::SweepFigures f0 = kelvora::internal::sweep_figures();
  const int64_t base_cpu0 = indexed.cpu_ns.load();
  const int64_t wall0 = mono_ns();
  std::vector<double> now_lat, base_lat;
  // The two writers run at the same time and so meet the same machine load. Each fills a vector of
  // its own, which is read only after the joins.
  std::thread a(
      [&] { writer([](int v) { space()->write("lat.writer", v, kHour, 1.0f); }, now_lat); });
  std::thread b([&] { writer([&](int v) { indexed.write("lat.writer", v, 0); }, base_lat); });
  a.join();
  b.join();
  const int64_t wall = mono_ns() - wall0;
  const kelvora::internal::SweepFigures f1 = kelvora::internal::sweep_figures();
  // CPU time over wall time as a percentage of one core: 5 ms of CPU during 1 s is 0.5 %.
  const double now_cpu = 100.0 * static_cast<double>(f1.thread_cpu_ns - f0.thread_cpu_ns) / wall;
  const double base_cpu =
      100.0 * static_cast<double>(indexed.cpu_ns.load() - base_cpu0) / static_cast<double>(wall);
  emit("sweep", n, "space thread CPU", now_cpu, base_cpu, "%", largest ? at_most(2) : Target{});
  emit("writer", n, "writer every 50us p50", percentile(now_lat, 0.5), percentile(base_lat, 0.5),
       "us");
  emit("writer", n, "writer every 50us p99", percentile(now_lat, 0.99), percentile(base_lat, 0.99),
       "us", largest ? ratio_at_most(10) : Target{});
}

// Deadline to the subscriber's wake-up, for names that sort first and last.
void measure_expiry_lag(long n, IndexedStore& indexed, bool quick) {
  const int samples = quick ? 8 : 25;
  // Kept across calls, so each size and each sort position gets fresh names; a reused name could
  // be found already expired.
  static int serial = 0;
  for (const char* end : {"first", "last"}) {
    // In ASCII '!' sorts before the letters and '~' after them, which puts these names at either
    // end of the "blk." names.
    const char lead = end[0] == 'f' ? '!' : '~';
    Monitor monitor;
    std::vector<double> lag;
    for (int i = 0; i < samples; ++i) {
      const std::string name = std::string(1, lead) + "lag." + std::to_string(serial++);
      // Validities run 20, 27, 34, 21, 28 ms and so on, within 20 to 39, so the deadlines fall at
      // different points of a 20 ms sweep grid instead of favouring one phase.
      space()->write(name, 0, 20 + (i * 7) % 20, 1.0f);
      auto* proxy = new Proxy(monitor);
      space()->trigger_attach(name, proxy, TRIGGER_MATCHING);
      Proxy::receive(monitor);
      // Taken before the blocks are read, so that the read does not count as lag.
      const double woke = real_ms();
      SpaceIterator<int> it;
      const int pid = static_cast<int>(proxy->pid());
      // Lag is the wake-up time less the block's validity cut to whole milliseconds: a wake-up at
      // 1043.6 for a validity of 1040.2 gives 3.6 ms.
      for (it = space()->read_begin(pid); it != space()->read_end(pid); ++it)
        lag.push_back(woke - static_cast<double>(it->validity.tv_sec) * 1e3 -
                      static_cast<double>(it->validity.tv_nsec / 1000000));
      // Detached before it is deleted, so the space is not left with a subscription to a freed
      // proxy.
      space()->trigger_detach(proxy);
      delete proxy;
    }
    std::vector<double> base;
    for (int i = 0; i < samples; ++i) {
      const std::string name = std::string(1, lead) + "lag." + std::to_string(serial++);
      const int64_t deadline = whole_real_ms() + 20 + (i * 7) % 20;
      // The lock is held from here into the wait, so the entries are made directly: write() would
      // lock the same non-recursive mutex again. The wait releases it, which is what lets the
      // sweeper in.
      std::unique_lock<std::mutex> lock(indexed.mutex);
      indexed.map[name] = 0;
      indexed.index.emplace(deadline, name);
      // The predicate looks for this very name, so a wake-up for other names, or a spurious one,
      // goes back to waiting. It relies on the sweeper thread running; without it the wait would
      // not end.
      indexed.expired.wait(lock, [&] {
        return std::find(indexed.woken.begin(), indexed.woken.end(), name) != indexed.woken.end();
      });
      base.push_back(real_ms() - static_cast<double>(deadline));
      indexed.woken.clear();
    }
    const std::string metric = std::string("expiry lag p50 name sorts ") + end;
    emit("expiry", n, metric.c_str(), percentile(lag, 0.5), percentile(base, 0.5), "ms",
         n == g_max_n ? within(3) : Target{});
  }
}

// Times a subscription by prefix. No name written so far begins with "p5.", so it is the cost of
// finding that nothing matches, beside one lower_bound in the map. The limit is absolute, 1,000
// us, and applies at each size.
void measure_attach(long n, MapStore& map_store) {
  Monitor monitor;
  std::vector<double> now, base;
  for (int i = 0; i < 21; ++i) {
    Proxy proxy(monitor);
    int64_t t0 = mono_ns();
    space()->trigger_attach("p5.*", &proxy, TRIGGER_MATCHING);
    int64_t t1 = mono_ns();
    {
      std::lock_guard<std::mutex> lock(map_store.mutex);
      auto it = map_store.map.lower_bound("p5.");
      // The volatile result keeps the compiler from dropping a lookup whose answer is not used.
      volatile bool hit = it != map_store.map.end() && it->first.compare(0, 3, "p5.") == 0;
      (void)hit;
    }
    int64_t t2 = mono_ns();
    // The proxy is local to this turn and must be detached before it goes out of scope; the detach
    // is outside the timed part.
    space()->trigger_detach(&proxy);
    now.push_back(static_cast<double>(t1 - t0) / 1e3);
    base.push_back(static_cast<double>(t2 - t1) / 1e3);
  }
  emit("attach", n, "trigger_attach(\"p5.*\")", percentile(now, 0.5), percentile(base, 0.5), "us",
       at_most(1000));
}

void measure_fan_out(bool quick) {
  // Proxies per block: two blocks with 10,000 each, so 20,000 in all.
  constexpr int kSubs = 10000;
  Monitor monitor;  // nobody waits: every trigger is a store and a signal
  static std::vector<std::unique_ptr<Proxy>> proxies;
  space()->write("fan.matching", 0, 0, 1.0f);
  space()->write("fan.normal", 0, 0, 1.0f);
  for (int i = 0; i < kSubs; ++i) {
    proxies.push_back(std::make_unique<Proxy>(monitor));
    space()->trigger_attach("fan.matching", proxies.back().get(), TRIGGER_MATCHING);
    proxies.push_back(std::make_unique<Proxy>(monitor));
    space()->trigger_attach("fan.normal", proxies.back().get(), TRIGGER_NORMAL);
  }
  space()->write("fan.matching", 1, 0, 1.0f);  // every set now holds the block
  std::vector<double> m, nrm;
  for (int i = 0; i < (quick ? 21 : 101); ++i) {
    int64_t t0 = mono_ns();
    space()->write("fan.matching", i, 0, 1.0f);
    int64_t t1 = mono_ns();
    space()->write("fan.normal", i, 0, 1.0f);
    int64_t t2 = mono_ns();
    m.push_back(static_cast<double>(t1 - t0) / 1e3);
    nrm.push_back(static_cast<double>(t2 - t1) / 1e3);
  }
  // Both sides are the space here: MATCHING subscribers are the figure and NORMAL ones the
  // baseline, so the target bounds what MATCHING adds.
  emit("fanout", kSubs, "write to 10^4 MATCHING vs NORMAL", percentile(m, 0.5),
       percentile(nrm, 0.5), "us", ratio_at_most(2));
  for (auto& p : proxies)
    space()->trigger_detach(p.get());
}

// The first letter of `kind` selects the masks: "suffix" gives "*.s0", "*.s1" and on, anything
// else "p0.*", "p1.*" and on. The names written match none of them, so the figure is the cost of
// ruling the masks out, with no wake-ups in it.
void measure_pending(long n, MapStore& map_store, const char* kind, bool quick) {
  Monitor monitor;
  static std::vector<std::unique_ptr<Proxy>> proxies;
  const bool suffix = kind[0] == 's';
  for (int i = 0; i < 10000; ++i) {
    proxies.push_back(std::make_unique<Proxy>(monitor));
    const std::string mask = suffix ? "*.s" + std::to_string(i) : "p" + std::to_string(i) + ".*";
    space()->trigger_attach(mask, proxies.back().get(), TRIGGER_NORMAL);
  }
  const int writes = quick ? 300 : 2000;
  std::vector<std::string> names, base_names;
  for (int i = 0; i < writes; ++i) {
    // Size and index together make each name new, so that each timed write is a first write; a
    // second call with the same kind needs another `n` for that to hold.
    const std::string tail = std::to_string(n) + "." + std::to_string(i);
    names.push_back(std::string("new.") + kind + "." + tail);
    base_names.push_back(std::string("base.") + kind + "." + tail);
  }
  const int64_t t0 = mono_ns();
  for (const std::string& name : names)
    space()->write(name, 1, 0, 1.0f);
  const int64_t t1 = mono_ns();
  for (const std::string& name : base_names)
    map_store.write(name, 1);
  const int64_t t2 = mono_ns();
  const std::string metric = std::string("first write among 10^4 pending ") + kind;
  emit("pending", n, metric.c_str(), static_cast<double>(t1 - t0) / writes / 1e3,
       static_cast<double>(t2 - t1) / writes / 1e3, "us",
       kind[0] == 'p' ? ratio_at_most(5) : Target{});
  // Masks that begin with a wildcard make every later first write look at
  // them, and each attach visits every block: they go before blocks are added.
  for (auto& p : proxies)
    space()->trigger_detach(p.get());
  // The vector is static and the next call appends to it, so it is emptied here, after the
  // detaches, to start again from no masks.
  proxies.clear();
}

void measure_wake_latency(bool quick) {
  const int rounds = quick ? 500 : 3000;
  std::vector<double> now, base;
  {
    Monitor monitor;
    Proxy* proxy = new Proxy(monitor);
    space()->write("wake.block", 0, 0, 1.0f);
    space()->trigger_attach("wake.block", proxy, TRIGGER_NORMAL);
    // Handshake of a round: the receiver raises `waiting`, the writer takes it and writes, and the
    // receiver answers by setting `seen` to the round's number.
    std::atomic<int> seen{0};
    std::atomic<bool> waiting{false}, stop{false}, ended{false};
    std::atomic<int64_t> woke_at{0};
    std::thread receiver([&] {
      for (int i = 0; i < rounds && !stop.load(); ++i) {
        waiting.store(true);
        Proxy::receive(monitor);
        // Stored before `seen`, and the writer reads it only after it has seen the new `seen`, so
        // the time it gets belongs to this round.
        woke_at.store(mono_ns());
        seen.store(i + 1);
      }
      ended.store(true);
    });
    for (int i = 0; i < rounds; ++i) {
      // The receiver must be inside its wait, or the wake would be lost.
      while (!waiting.exchange(false))
        std::this_thread::yield();
      // `waiting` is raised just before receive() is entered; the pause gives the receiver time to
      // cover that gap.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      const int64_t t0 = mono_ns();
      space()->write("wake.block", i, 0, 1.0f);
      // The clock is read once every 1,024 turns, so that the wait is the
      // same plain loop as the baseline's.
      for (int turn = 1; seen.load() != i + 1; ++turn) {
        std::this_thread::yield();
        // Gives up after about a second. The check below is needed because the loop can end either
        // way.
        if (turn % 1024 == 0 && mono_ns() - t0 > 1000000000) break;
      }
      if (seen.load() == i + 1) {
        now.push_back(static_cast<double>(woke_at.load() - t0) / 1e3);
        continue;
      }
      // Kept off its core for longer than the pause, the receiver was not yet
      // waiting and missed the write: the rounds measured so far stand, and
      // the receiver is told to stop and written to until it has.
      std::printf("  (write to wake-up: round %d of %d missed, the receiver not yet waiting)\n",
                  i + 1, rounds);
      stop.store(true);
      // Repeats the write because a single one could again come before the receiver waits. One
      // that gets through ends its round, and it then finds `stop` set.
      while (!ended.load()) {
        space()->write("wake.block", i, 0, 1.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      break;
    }
    receiver.join();
    space()->trigger_detach(proxy);
    delete proxy;
  }
  {
    std::mutex mutex;
    std::condition_variable cv;
    int value = 0;
    std::atomic<int> seen{0};
    std::atomic<bool> waiting{false};
    std::atomic<int64_t> woke_at{0};
    std::thread receiver([&] {
      for (int i = 0; i < rounds; ++i) {
        // `waiting` is raised with the mutex held, and the writer needs that mutex to change
        // `value`, so it cannot do so until the wait has released it. No wake-up can be lost, and
        // this half needs no timeout.
        std::unique_lock<std::mutex> lock(mutex);
        waiting.store(true);
        cv.wait(lock, [&] { return value == i + 1; });
        woke_at.store(mono_ns());
        seen.store(i + 1);
      }
    });
    for (int i = 0; i < rounds; ++i) {
      while (!waiting.exchange(false))
        std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      const int64_t t0 = mono_ns();
      {
        std::lock_guard<std::mutex> lock(mutex);
        value = i + 1;
      }
      // Notified after the lock is released, so the woken thread does not run straight into a
      // mutex still held.
      cv.notify_one();
      while (seen.load() != i + 1)
        std::this_thread::yield();
      base.push_back(static_cast<double>(woke_at.load() - t0) / 1e3);
    }
    receiver.join();
  }
  emit("wake", 1, "write to wake-up p50", percentile(now, 0.5), percentile(base, 0.5), "us");
  emit("wake", 1, "write to wake-up p99", percentile(now, 0.99), percentile(base, 0.99), "us");
}

void measure_matcher() {
  const std::string mask = "*";
  const std::string name(10000, 'a');
  constexpr int kCalls = 20000;
  int hits = 0;
  const int64_t t0 = mono_ns();
  for (int i = 0; i < kCalls; ++i)
    hits += Space::wildcard(mask, name) ? 1 : 0;
  const int64_t t1 = mono_ns();
  for (int i = 0; i < kCalls; ++i)
    hits += fnmatch(mask.c_str(), name.c_str(), 0) == 0 ? 1 : 0;
  const int64_t t2 = mono_ns();
  // Both matchers must accept the name in each call, 40,000 hits in all. Checking the sum also
  // gives the loops a result that is used.
  if (hits != 2 * kCalls) std::printf("  (matcher disagrees)\n");
  emit("matcher", 10000, "wildcard(\"*\", 10^4 chars)", static_cast<double>(t1 - t0) / kCalls,
       static_cast<double>(t2 - t1) / kCalls, "ns");
}

// Aggregate write rate of `threads` writers, each on 1,000 existing names of
// its own, int values, no subscribers.
template <class Write>
double throughput(int threads, Write write, int64_t span_ns) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // The thread number is part of the name, so no two writers share one, and any contention
      // comes from the store itself. The names are written once before `go`, so the timed writes
      // update existing entries.
      std::vector<std::string> names;
      for (int i = 0; i < 1000; ++i)
        names.push_back("thr." + std::to_string(t) + "." + std::to_string(i));
      for (const std::string& name : names)
        write(name, 0);
      while (!go.load())
        std::this_thread::yield();
      long count = 0;
      // `stop` is looked at once per 1,000 writes to keep the check out of the write cost, so a
      // thread finishes its batch after the stop.
      while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 1000; ++i)
          write(names[static_cast<size_t>(i)], i);
        count += 1000;
      }
      total.fetch_add(count);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all names created
  const int64_t t0 = mono_ns();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::nanoseconds(span_ns));
  stop.store(true);
  for (std::thread& t : pool)
    t.join();
  // Read after the joins, so the batches finished after `stop` are in the time as well as in the
  // count. 5,000,000 writes in 0.5 s come out as 10 M/s.
  const int64_t took = mono_ns() - t0;
  return static_cast<double>(total.load()) / (static_cast<double>(took) / 1e9) / 1e6;
}

void measure_parallel_writers(bool quick) {
  const int64_t span = quick ? 150000000 : 500000000;
  std::printf("\n  writer threads: M writes/s  (vs own 1-thread rate)\n");
  double one_now = 0, one_map = 0, one_shard = 0;
  // One thread has to come first: its rates are the divisors for the later rows.
  for (int threads : {1, 2, 4, 8}) {
    const double now = throughput(
        threads, [](const std::string& name, int v) { space()->write(name, v, 0, 1.0f); }, span);
    MapStore map_store;
    const double map = throughput(
        threads, [&](const std::string& name, int v) { map_store.write(name, v); }, span);
    auto sharded = std::make_unique<ShardedStore>();
    const double shard = throughput(
        threads, [&](const std::string& name, int v) { sharded->write(name, v); }, span);
    if (threads == 1) {
      one_now = now;
      one_map = map;
      one_shard = shard;
    }
    std::printf(
        "  %d threads: kelvora %7.2f (%.2f)  mutex+map %7.2f (%.2f)  64 shards %7.2f (%.2f)\n",
        threads, now, now / one_now, map, map / one_map, shard, shard / one_shard);
    emit("threads", threads, "kelvora vs mutex+map", now, map, "M/s");
    emit("threads", threads, "kelvora vs 64-shard map", now, shard, "M/s");
    // The baseline is the space's own one-thread rate, so the ratio is its scaling: eight threads
    // must reach four times that rate, and four must at least not fall below it.
    emit("threads", threads, "kelvora vs its 1-thread rate", now, one_now, "M/s",
         threads == 8   ? ratio_at_least(4)
         : threads == 4 ? ratio_at_least(1)
                        : Target{});
  }
}

// The type check on the write path: one comparison of type identities, timed
// beside the write it guards.
void measure_type_check() {
  space()->write("type.check", 0, 0, 1.0f);
  constexpr int kWrites = 2000000;
  const int64_t t0 = mono_ns();
  for (int i = 0; i < kWrites; ++i)
    space()->write("type.check", i, 0, 1.0f);
  const int64_t t1 = mono_ns();
  // The volatile pointer is read again on each turn, so the compiler cannot settle the comparison
  // once for the whole loop. Equal addresses decide it at once; the full type_info comparison is
  // for a type whose type_info exists at more than one address.
  const std::type_info* volatile stored = &typeid(int);
  int same = 0;
  for (int i = 0; i < kWrites; ++i)
    same += (stored == &typeid(int) || *stored == typeid(int)) ? 1 : 0;
  const int64_t t2 = mono_ns();
  if (same != kWrites) std::printf("  (type check disagrees)\n");
  // Here the whole write is the baseline, so the ratio is the check's share of it: 1 ns beside 100
  // ns shows as 0.01.
  emit("typecheck", 1, "type check vs whole write", static_cast<double>(t2 - t1) / kWrites,
       static_cast<double>(t1 - t0) / kWrites, "ns");
}

}  // namespace

int main(int argc, char** argv) {
  const kelvora_bench::Args args(
      argc, argv,
      "The shared space at 10^3 .. N blocks, each figure beside a baseline measured in the\n"
      "same run (a mutex and a std::map, an index by deadline, a 64-shard map, a condition-\n"
      "variable handoff, fnmatch), met/missed for every target. About a minute and a half\n"
      "and 1.5 GB at 10^6 blocks; --quick: 10^4 blocks, fewer samples, about 10 s.",
      {{"--quick", nullptr, "stop at 10^4 blocks (unless --max-n says otherwise), fewer samples"},
       {"--max-n", "N", "the largest number of blocks (default 10^6)"},
       {"--csv", "PATH", "write every figure here (default: space_bench.csv beside the program)"}},
      false);
  if (args.help()) return 0;
  if (args.error()) return 2;
  const bool quick = args.flag("--quick");
  // atol gives 0 for text that is no number, and zero or less falls back to the default size
  // below.
  long max_n = args.value("--max-n") != nullptr ? std::atol(args.value("--max-n")) : 0;
  const std::string csv = kelvora_bench::output_path(args.value("--csv"), "space_bench.csv");
  if (max_n <= 0) max_n = quick ? 10000 : 1000000;
  // Follows the same steps as the size loop below, so that its last size equals g_max_n and the
  // size targets apply there: --max-n 50000 gives 10,000. A limit under 1,000 leaves 1,000 here,
  // and the loop does not run.
  g_max_n = 1000;
  while (g_max_n * 10 <= max_n)
    g_max_n *= 10;
  g_csv = kelvora_bench::open_output(csv);
  std::fprintf(g_csv, "section,n,metric,now,baseline,ratio,unit,target,verdict\n");

  std::printf("parallel writers (before any other block exists)\n");
  measure_parallel_writers(quick);
  std::printf("\nwrite-path type check, matcher, write to wake-up\n");
  measure_type_check();
  measure_matcher();
  measure_wake_latency(quick);
  std::printf("\nfan-out\n");
  measure_fan_out(quick);

  MapStore map_store;
  IndexedStore indexed;
  // Must run before measure_expiry_lag, which waits for this thread to expire its names. The
  // destructor stops it when main returns.
  indexed.start();
  std::printf("\nfirst writes among 10^4 pending masks\n");
  // The space holds the writer-threads section's 8,000 blocks at this point.
  measure_pending(8000, map_store, "prefix", quick);
  measure_pending(8000, map_store, "suffix", quick);
  long have = 0;
  // Sizes are cumulative: each step creates only the blocks from `have` up to `n`, then measures
  // on the full set.
  for (long n = 1000; n <= max_n; n *= 10) {
    std::printf("\nN = %ld blocks (validity 1 h, 16-character names)\n", n);
    create_blocks(have, n, map_store, indexed);
    have = n;
    measure_sweep_and_writer(n, indexed, quick);
    measure_expiry_lag(n, indexed, quick);
    measure_attach(n, map_store);
  }
  std::printf("\nmemory\n");
  // At most 100,000 names, since the figure is per block and these blocks come on top of those
  // already held.
  measure_memory(std::min(max_n, 100000L));
  std::printf("\nfirst write among 10^4 pending prefix masks, N = %ld\n", have);
  measure_pending(have, map_store, "prefix", quick);
  std::fclose(g_csv);
  std::printf("\nwrote %s; %d target(s) missed\n", csv.c_str(), g_missed);
  return g_missed == 0 ? 0 : 1;
}
