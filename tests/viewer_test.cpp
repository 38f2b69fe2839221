// SPDX-License-Identifier: Apache-2.0
// The inspector: its JSON routes, metrics (checked by promtool), the page in
// a headless browser, its safety rules, the paged listing, and the trace file
// (parsed and checked: slices closed, flows paired, each track in order).
// The browser and promtool tests skip with a message where those programs
// are missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvora/kelvora.h"
#include "kelvora/stats.h"
#include "kelvora/viewer.h"
#include "support.h"
#include "viewer/access.h"

namespace {

using kelvora::Space;
using kelvora::Started;
using nlohmann::json;

// Subscribed to "room.*": logs the pid of every wake.
class Watcher : public kelvora::Agent {
 public:
  Watcher(kelvora_test::EventLog<int>* log, kelvora_test::Latch* ready)
      : Agent(""), _log(log), _ready(ready) {}

 protected:
  void init(std::string) override {
    trigger_attach("room.*", TRIGGER_NORMAL);
    _ready->count_down();
  }
  void sense_select_act(int pid) override { _log->add(pid); }

 private:
  kelvora_test::EventLog<int>* _log;
  kelvora_test::Latch* _ready;
};

// Woken by a timer every 20 ms.
class Ticker : public kelvora::Agent {
 public:
  explicit Ticker(kelvora_test::EventLog<int>* log) : Agent(""), _log(log) {}

 protected:
  void init(std::string) override { timer_attach(0, 20, 0); }
  void sense_select_act(int pid) override { _log->add(pid); }

 private:
  kelvora_test::EventLog<int>* _log;
};

// Writes `name` until the watcher logs a wake: a write that finds the agent
// outside its wait (just after init or a step) wakes nobody.
bool write_until_woken(const std::string& name, double value, kelvora_test::EventLog<int>& log) {
  const size_t seen = log.size();
  for (int attempt = 0; attempt < 100; ++attempt) {
    Space::getSpace()->write(name, value, 0, 1.0f);
    if (log.wait_for_count(seen + 1, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

std::string build_dir() {
  return INSPECT_TEST_OUTPUT_DIR;
}

bool have_program(const char* path) {
  return access(path, X_OK) == 0;
}

// Runs `command` through the shell and returns its standard output.
std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
    out.append(buf, n);
  *status = pclose(pipe);
  return out;
}

// A running example: blocks in rooms and at a door, a watcher of the rooms
// and a ticker, and the inspector serving on a free loopback port.
class Inspector : public ::testing::Test {
 protected:
  void SetUp() override {
    Space* space = Space::getSpace();
    space->write("room.1.temp", 21.5, 0, 1.0f);
    space->write("room.2.temp", 19.0, 0, 1.0f);
    space->write("door.front", std::string("closed"), 60000, 1.0f);
    watcher = std::make_unique<Started<Watcher>>(&wakes, &ready);
    ticker = std::make_unique<Started<Ticker>>(&ticks);
    ASSERT_TRUE(ready.wait());
    ASSERT_TRUE(ticks.wait_for_count(1));
    port = kelvora::inspect::serve("127.0.0.1:0");
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  void TearDown() override {
    kelvora::inspect::stop();
    watcher.reset();
    ticker.reset();
  }

  json get_json(const std::string& path) {
    auto res = client->Get(path.c_str());
    EXPECT_TRUE(res) << path;
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  kelvora_test::EventLog<int> wakes, ticks;
  kelvora_test::Latch ready{1};
  std::unique_ptr<Started<Watcher>> watcher;
  std::unique_ptr<Started<Ticker>> ticker;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
};

std::vector<std::string> names_of(const json& page) {
  std::vector<std::string> names;
  for (const json& b : page["blocks"])
    names.push_back(b["name"]);
  return names;
}

TEST_F(Inspector, BlocksAreListedFilteredByMaskAndShownWithTheirValues) {
  const json all = get_json("/api/blocks");
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"door.front", "room.1.temp", "room.2.temp"}));
  const json door = all["blocks"][0];
  EXPECT_EQ(door["value"], "closed");
  EXPECT_EQ(door["type"], "std::string");
  EXPECT_TRUE(door["valid"]);
  EXPECT_GT(door["validity_left_ms"].get<int64_t>(), 0);
  const json room = all["blocks"][1];
  EXPECT_EQ(room["value"], "21.5");
  EXPECT_EQ(room["validity_left_ms"], -1);
  EXPECT_EQ(room["subscribers"], 1);
  EXPECT_EQ(room["priority"], 1.0);

  EXPECT_EQ(names_of(get_json("/api/blocks?mask=room.*")),
            (std::vector<std::string>{"room.1.temp", "room.2.temp"}));
  EXPECT_EQ(names_of(get_json("/api/blocks?mask=*.temp&after=room.1.temp")),
            (std::vector<std::string>{"room.2.temp"}));
  EXPECT_TRUE(names_of(get_json("/api/blocks?mask=cellar*")).empty());

  // A type of the user's is shown once registered, through its codec.
  struct Position {
    int32_t x, y;
  };
  Space::getSpace()->write("pos.1", Position{1, 2}, 0, 1.0f);
  EXPECT_FALSE(get_json("/api/blocks?mask=pos.*")["blocks"][0].contains("value"));
  kelvora::inspect::show_values<Position>();
  EXPECT_EQ(get_json("/api/blocks?mask=pos.*")["blocks"][0]["value"], "0100000002000000");
}

TEST_F(Inspector, AgentsTimersAndTimelineShowTheExample) {
  kelvora_test::EventLog<int> pooled_wakes;
  kelvora_test::Latch pooled_ready(1);
  kelvora::Pooled<Watcher> pooled(&pooled_wakes, &pooled_ready);
  ASSERT_TRUE(pooled_ready.wait());
  ASSERT_TRUE(write_until_woken("room.1.temp", 22.0, wakes));
  ASSERT_TRUE(ticks.wait_for_count(ticks.size() + 2));
  const json agents = get_json("/api/agents");
  std::map<std::string, json> by_type;
  for (const json& a : agents["agents"]) {
    if (a["kind"] == "pooled") {
      EXPECT_EQ(a["type"], "(anonymous namespace)::Watcher");
      EXPECT_EQ(a["agent"], pooled.tid());
      continue;
    }
    by_type[a["type"]] = a;
  }
  EXPECT_EQ(agents["agents"].size(), 3u) << agents.dump();
  ASSERT_EQ(by_type.count("(anonymous namespace)::Watcher"), 1u) << agents.dump();
  ASSERT_EQ(by_type.count("(anonymous namespace)::Ticker"), 1u) << agents.dump();
  const json watcher_row = by_type["(anonymous namespace)::Watcher"];
  EXPECT_EQ(watcher_row["kind"], "thread");
  EXPECT_GE(watcher_row["steps"].get<int>(), 1);
  EXPECT_EQ(watcher_row["last_pid"], wakes.snapshot().back());
  // The ticker's timer, due within its period.
  bool ticker_timer = false;
  for (const json& t : agents["timers"])
    ticker_timer = ticker_timer || (t["period_ms"] == 20 && t["due_in_ms"].get<int64_t>() <= 20);
  EXPECT_TRUE(ticker_timer) << agents["timers"].dump();

  const json timeline = get_json("/api/timeline?ms=10000");
  std::set<uint32_t> lanes;
  for (const json& l : timeline["lanes"])
    lanes.insert(l["agent"].get<uint32_t>());
  EXPECT_EQ(lanes.count(watcher_row["agent"].get<uint32_t>()), 1u) << timeline["lanes"].dump();
  bool wake_seen = false, timer_seen = false;
  for (const json& e : timeline["events"]) {
    wake_seen = wake_seen || (e["kind"] == "wake" && e["block"] == "room.1.temp");
    timer_seen = timer_seen || e["kind"] == "timer";
  }
  EXPECT_TRUE(wake_seen);
  EXPECT_TRUE(timer_seen);
  EXPECT_FALSE(timeline["steps"].empty());
}

TEST_F(Inspector, BadRequestsGetA400WithAMessageAndEveryRouteIsReadOnly) {
  struct Case {
    const char* path;
    const char* message;
  };
  const std::string long_mask = "/api/blocks?mask=" + std::string(5000, 'a');
  const Case cases[] = {
      {"/api/blocks?limit=0", "limit must be a whole number from 1 to 1000"},
      {"/api/blocks?limit=1001", "limit must be"},
      {"/api/blocks?limit=ten", "limit must be"},
      {"/api/blocks?limit=-3", "limit must be"},
      {"/api/blocks?colour=red", "unknown parameter \"colour\""},
      {long_mask.c_str(), "mask longer than 4096 bytes"},
      {"/api/timeline?ms=0", "ms must be a whole number from 1 to 10000"},
      {"/api/timeline?ms=99999999999", "ms must be"},
      {"/api/agents?x=1", "unknown parameter"},
      {"/metrics?x=1", "unknown parameter"},
  };
  for (const Case& c : cases) {
    auto res = client->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 400) << c.path;
    EXPECT_NE(res->body.find(c.message), std::string::npos) << c.path << ": " << res->body;
  }
  for (const char* path : {"/", "/api/blocks"}) {
    auto post = client->Post(path, "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405) << path;
    auto del = client->Delete(path);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 405) << path;
  }
  auto missing = client->Get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(Inspector, MetricsPassPromtoolAndNameTheCountersAndAgents) {
  auto res = client->Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& text = res->body;
  for (const char* name :
       {"kelvora_writes_accepted_total ", "kelvora_blocks 3", "kelvora_subscriptions ",
        "kelvora_timers ", "kelvora_wakes_delivered_total ", "kelvora_trace_dropped_events_total ",
        "kelvora_agent_steps_total{agent=\"", "type=\"(anonymous namespace)::Watcher\""})
    EXPECT_NE(text.find(name), std::string::npos) << name << " in\n" << text;
  if (!have_program("/usr/bin/promtool")) GTEST_SKIP() << "promtool missing (Debian: prometheus)";
  const std::string file = build_dir() + "/inspect_metrics.txt";
  std::ofstream(file) << text;
  int status = 0;
  const std::string out = run("/usr/bin/promtool check metrics < " + file + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}

// The page in headless chromium: its script fills the tables from the JSON
// routes; the DOM is dumped once the page has refreshed.
TEST_F(Inspector, ThePageListsBlocksAndAgentsInABrowserAndItsFilterNarrowsThem) {
  const char* chromium = "/usr/bin/chromium";
  if (!have_program(chromium)) GTEST_SKIP() << "chromium missing (Debian: chromium)";
  const std::string flags =
      std::string(chromium) +
      " --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run"
      " --user-data-dir=" +
      build_dir() + "/inspect_chromium --virtual-time-budget=3000 ";
  int status = 0;
  const std::string all = run(flags + "--dump-dom '" + url("/") + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  for (const char* shown :
       {"title=\"room.1.temp\">room.1.temp</td>", "title=\"door.front\">door.front</td>",
        "(anonymous namespace)::Watcher", "(anonymous namespace)::Ticker"})
    EXPECT_NE(all.find(shown), std::string::npos) << shown << " in\n" << all;
  const std::string rooms =
      run(flags + "--dump-dom '" + url("/?mask=room.*") + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(rooms.find("title=\"room.2.temp\">room.2.temp</td>"), std::string::npos) << rooms;
  EXPECT_EQ(rooms.find("door.front"), std::string::npos) << rooms;

  const std::string shot = build_dir() + "/viewer.png";
  std::remove(shot.c_str());
  run(flags + "--window-size=1280,720 --screenshot=" + shot + " '" + url("/") + "' 2>/dev/null",
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(access(shot.c_str(), R_OK), 0) << shot;
}

TEST(InspectorSafety, RefusesNonLoopbackWithoutATokenAndMalformedAddresses) {
  unsetenv("KELVORA_INSPECT_TOKEN");
  for (const char* address : {"0.0.0.0:0", "[::]:0", "10.1.2.3:9464"})
    EXPECT_THROW(kelvora::inspect::serve(address), std::runtime_error) << address;
  for (const char* address :
       {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "example.com:80", "[::1:80", "127.0.0.1:8x"})
    EXPECT_THROW(kelvora::inspect::serve(address), std::invalid_argument) << address;
  // A port already taken is refused too.
  const int port = kelvora::inspect::serve("127.0.0.1:0");
  EXPECT_THROW(kelvora::inspect::serve("127.0.0.1:0"), std::runtime_error);  // serving already
  kelvora::inspect::stop();
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int taken = ntohs(addr.sin_port);
  EXPECT_THROW(kelvora::inspect::serve("127.0.0.1:" + std::to_string(taken)), std::runtime_error);
  close(other);
  EXPECT_GT(port, 0);
}

TEST(InspectorSafety, WithATokenEveryRequestMustCarryIt) {
  setenv("KELVORA_INSPECT_TOKEN", "s3cret", 1);
  const int port = kelvora::inspect::serve("localhost:0");
  httplib::Client client("127.0.0.1", port);
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"/metrics", {}, 401},
      {"/api/blocks?token=wrong", {}, 401},
      {"/", {{"Authorization", "Bearer wrong"}}, 401},
      {"/api/agents", {{"Authorization", "s3cret"}}, 401},
      {"/metrics?token=s3cret", {}, 200},
      {"/api/blocks", {{"Authorization", "Bearer s3cret"}}, 200},
      {"/api/blocks?token=s3cret&limit=0", {}, 400},
  };
  for (const Case& c : cases) {
    auto res = client.Get(c.path.c_str(), c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  kelvora::inspect::stop();
  unsetenv("KELVORA_INSPECT_TOKEN");
}

// The listing lets go of the space's lock between short holds and resumes
// after the last name it looked at: with holds cut as short as possible, a
// mask and a small page size, paging still yields every match once, in order.
TEST(InspectorListing, PagesResumeAcrossHoldsAndFindEveryMatchOnce) {
  Space* space = Space::getSpace();
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n.%05d.%s", i, i % 7 == 0 ? "hit" : "miss");
    space->write(name, i, 0, 1.0f);
    if (i % 7 == 0) expected.push_back(name);
  }
  space->write("m.before", 0, 0, 1.0f);
  space->write("o.after.hit", 0, 0, 1.0f);
  for (const int64_t hold_ns : {int64_t{0}, int64_t{1000000}}) {
    std::vector<std::string> got;
    std::string after;
    for (int pages = 0; pages < 10000; ++pages) {
      const auto page =
          kelvora::internal::inspect::list_blocks("n.*hit", after, 37, nullptr, hold_ns);
      for (const auto& row : page.rows)
        got.push_back(row.name);
      if (!page.more) break;
      ASSERT_GT(page.next, after);
      after = page.next;
    }
    EXPECT_EQ(got, expected) << "hold " << hold_ns << " ns";
  }
}

// The trace file: steps as closed slices on one track per agent, timer fires
// and the expiry as instants, each write to the watcher as a flow from the
// write to the step it woke, and every track's timestamps in order.
TEST(InspectorTrace, TheFileHoldsClosedStepsPairedFlowsAndOrderedTracks) {
  kelvora_test::EventLog<int> wakes, ticks;
  kelvora_test::Latch ready(1);
  Space* space = Space::getSpace();
  Started<Watcher> watcher(&wakes, &ready);
  Started<Ticker> ticker(&ticks);
  ASSERT_TRUE(ready.wait());
  const std::string path = build_dir() + "/inspect_trace.json";
  kelvora::inspect::trace_to(path);
  EXPECT_THROW(kelvora::inspect::trace_to(path), std::runtime_error);
  constexpr int kWrites = 5;
  for (int i = 0; i < kWrites; ++i)
    ASSERT_TRUE(write_until_woken("room.3.temp", 20.0 + i, wakes));
  const uint64_t expiries = kelvora::stats().expiries;
  space->write("other.short", 1, 30, 1.0f);
  const auto give_up = std::chrono::steady_clock::now() + kelvora_test::kPatience;
  while (kelvora::stats().expiries == expiries && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the figure
  ASSERT_TRUE(ticks.wait_for_count(ticks.size() + 2));
  kelvora::inspect::trace_stop();

  std::ifstream in(path);
  const json trace = json::parse(in);
  EXPECT_EQ(trace["otherData"]["dropped_events"], 0);
  std::map<uint64_t, std::string> track_names;
  std::map<uint64_t, double> last_ts;
  std::map<uint64_t, int> starts, finishes;
  std::map<uint64_t, double> start_ts;
  int watcher_steps = 0, timer_fires = 0, expiry_seen = 0, wake_slices = 0;
  uint64_t watcher_track = 0;
  for (const json& e : trace["traceEvents"]) {
    const std::string ph = e["ph"];
    if (ph == "M") {
      if (e["name"] == "thread_name") track_names[e["tid"]] = e["args"]["name"];
      continue;
    }
    const uint64_t tid = e["tid"];
    const double ts = e["ts"];
    EXPECT_GE(ts, last_ts[tid]) << "track " << tid << " out of order at " << e.dump();
    last_ts[tid] = ts;
    if (ph == "X") {
      ASSERT_TRUE(e.contains("dur")) << e.dump();
      EXPECT_GE(e["dur"].get<double>(), 0.0);
      if (e["cat"] == "wake") {
        ++wake_slices;
        EXPECT_FALSE(e["args"]["block"].get<std::string>().empty());
      }
    } else if (ph == "s") {
      ++starts[e["id"]];
      start_ts[e["id"]] = ts;
    } else if (ph == "f") {
      ++finishes[e["id"]];
      EXPECT_EQ(e["bp"], "e");
      EXPECT_GE(ts, start_ts[e["id"]]);
    } else if (ph == "i") {
      if (e["cat"] == "timer") ++timer_fires;
      if (e["cat"] == "expiry" && e["args"]["block"] == "other.short") ++expiry_seen;
    }
  }
  for (const auto& t : track_names) {
    if (t.second.find("Watcher") != std::string::npos) watcher_track = t.first;
  }
  ASSERT_NE(watcher_track, 0u);
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "X" && e["cat"] == "step" && e["tid"] == watcher_track) ++watcher_steps;
  }
  EXPECT_EQ(starts, finishes) << "every flow starts once and finishes once";
  EXPECT_GE(starts.size(), static_cast<size_t>(kWrites));
  EXPECT_GE(watcher_steps, kWrites);
  EXPECT_GE(wake_slices, kWrites);
  EXPECT_GE(timer_fires, 2);
  EXPECT_EQ(expiry_seen, 1);
}

// A ring too small for a burst drops events and counts them, in stats() and
// in the file. (KELVORA_TRACE_BUFFER is read at the first ring, so this test
// runs in a process of its own, as every test here does.)
TEST(InspectorTrace, AFullRingDropsEventsAndCountsThem) {
  setenv("KELVORA_TRACE_BUFFER", "64", 1);
  kelvora_test::EventLog<int> wakes;
  kelvora_test::Latch ready(1);
  Started<Watcher> watcher(&wakes, &ready);
  ASSERT_TRUE(ready.wait());
  const std::string path = build_dir() + "/inspect_drops.json";
  kelvora::inspect::trace_to(path);
  // Each write records a wake on this thread's ring, faster than the
  // collector's 10 ms period empties it.
  for (int i = 0; i < 20000; ++i)
    Space::getSpace()->write("room.burst", i, 0, 1.0f);
  kelvora::inspect::trace_stop();
  const uint64_t dropped = kelvora::stats().trace_dropped;
  EXPECT_GT(dropped, 0u);
  std::ifstream in(path);
  const json trace = json::parse(in);
  // The file's count was taken at its end; the watcher's steps may drop a
  // few more before recording stops.
  const uint64_t in_file = trace["otherData"]["dropped_events"];
  EXPECT_GT(in_file, 0u);
  EXPECT_LE(in_file, dropped);
  unsetenv("KELVORA_TRACE_BUFFER");
}

#ifdef KELVORA_DEMO_PATH
// The demonstration, linked with the inspector, serves it and writes a trace
// as the environment asks, and completes the trace file when it exits.
TEST(InspectorEnvironment, TheDemonstrationServesAndTracesFromTheEnvironment) {
  const std::string path = build_dir() + "/viewer_demo_trace.json";
  std::remove(path.c_str());
  int in[2], err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    setenv("KELVORA_INSPECT", "127.0.0.1:0", 1);
    setenv("KELVORA_TRACE", path.c_str(), 1);
    execl(KELVORA_DEMO_PATH, KELVORA_DEMO_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(err[1]);
  // Ends the child on every way out of the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};

  // "kelvora: inspector on port N" on standard error.
  std::string errors;
  int port = 0;
  const auto give_up = std::chrono::steady_clock::now() + kelvora_test::kPatience;
  while (port == 0 && std::chrono::steady_clock::now() < give_up) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    errors.append(buf, static_cast<size_t>(n));
    const size_t at = errors.find("inspector on port ");
    if (at != std::string::npos && errors.find('\n', at) != std::string::npos)
      port = std::atoi(errors.c_str() + at + 18);
  }
  ASSERT_GT(port, 0) << errors;

  // The writer's block appears at its first whole second.
  httplib::Client client("127.0.0.1", port);
  json agents, blocks;
  while (std::chrono::steady_clock::now() < give_up) {
    auto a = client.Get("/api/agents");
    auto b = client.Get("/api/blocks");
    ASSERT_TRUE(a && b);
    agents = json::parse(a->body);
    blocks = json::parse(b->body);
    if (!blocks["blocks"].empty() && agents["agents"].size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the demonstration
  }
  ASSERT_EQ(blocks["blocks"].size(), 1u) << blocks.dump();
  EXPECT_EQ(blocks["blocks"][0]["name"], "a");
  ASSERT_EQ(agents["agents"].size(), 2u) << agents.dump();
  EXPECT_EQ(agents["agents"][0]["type"], "kelvora_demo::MyAgent1");
  EXPECT_EQ(agents["agents"][1]["type"], "kelvora_demo::MyAgent2");

  // Two key presses end it; the trace is completed at its exit.
  ASSERT_EQ(write(in[1], "xx", 2), 2);
  close(in[1]);
  int status = -1;
  while (std::chrono::steady_clock::now() < give_up + kelvora_test::kPatience) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polls the child's end
  }
  reaper.pid = 0;
  // Its exit status is the demonstration's own test's business (a sanitizer
  // may report on it); here it must have exited, not been killed.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  close(err[0]);
  std::ifstream file(path);
  const json trace = json::parse(file);
  std::set<std::string> names;
  int steps = 0;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") names.insert(e["args"]["name"]);
    if (e["ph"] == "X" && e["cat"] == "step") ++steps;
  }
  EXPECT_GE(steps, 2);
  bool writer_track = false;
  for (const std::string& n : names)
    writer_track = writer_track || n.find("kelvora_demo::MyAgent1") != std::string::npos;
  EXPECT_TRUE(writer_track) << trace.dump().substr(0, 2000);
}
#endif

}  // namespace
