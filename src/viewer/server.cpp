// SPDX-License-Identifier: Apache-2.0
// The inspector's HTTP server: the page, the JSON routes and /metrics, all
// read-only, behind the loopback-or-token rule.
#include <arpa/inet.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "collector.h"
#include "kelvora/stats.h"
#include "kelvora/viewer.h"
#include "lock.h"
#include "metrics.h"
#include "page.h"
#include "preview.h"
#include "trace/trace.h"
#include "util/exception_text.h"
#include "viewer/access.h"

namespace kelvora {
namespace inspect {

namespace {

using detail::Collector;
using nlohmann::json;

// Serves the inspector over HTTP from a background thread. serve() checks the address and token
// rule, installs the routes, binds, starts the thread and waits until it listens; stop() undoes
// this in reverse. A request passes the token check first, then its route refuses unknown or
// out-of-range parameters before it reads any data, and the answer is built as JSON or text. The
// running server and its thread live in one locked state, while agent activity comes from the
// shared Collector, whose timeline is wanted only between serve() and stop(). The limits below
// bound what one request can ask for.
constexpr size_t kMaxMask = 4096;
constexpr size_t kMaxName = 65536;
constexpr long kMaxLimit = 1000;
constexpr long kDefaultLimit = 50;
constexpr long kMaxTimelineMs = 10000;
constexpr size_t kMaxTimers = 1000;
constexpr long kMaxAgents = 100000;
constexpr long kDefaultAgents = 1000;
constexpr long kMaxLanes = 1000;
constexpr long kDefaultLanes = 50;
constexpr size_t kMaxTimelineItems = 5000;

// `loopback` decides whether serve() insists on a token.
struct Address {
  std::string host;  // numeric
  int port = 0;
  bool loopback = false;
};

// Being noreturn, it lets parse_address() use it in the middle of a check and rely on the values
// after it.
[[noreturn]] void bad_address(const std::string& address, const std::string& why) {
  throw std::invalid_argument("kelvora::inspect: malformed address \"" + address + "\" (" + why +
                              "); expected HOST:PORT with a numeric host, [IPv6] or localhost");
}

// Splits and validates without any name lookup. For "[::1]:8080" the bracket closes at index 4, so
// the host is the three characters from index 1 and the port starts at index 6. An empty host, as
// in ":80", fails as not numeric.
Address parse_address(const std::string& address) {
  Address a;
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
      bad_address(address, "no ]:PORT");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon separates the port, so an IPv6 host written without brackets is split there
    // too: "::1:80" gives "::1" and 80.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) bad_address(address, "no port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // The length and digit tests come before stol, which therefore sees at most 99999 and cannot
  // throw. Port 0 is accepted and later means that the system picks one.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) > 65535)
    bad_address(address, "port is not a number from 0 to 65535");
  a.port = static_cast<int>(std::stol(port));
  // inet_pton takes no names, so localhost is fixed to the IPv4 loopback address; the IPv6 one has
  // to be given as [::1].
  if (host == "localhost") host = "127.0.0.1";
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  } else {
    bad_address(address, "host is not a numeric address");
  }
  a.host = host;
  return a;
}

// A request's parameter as a whole number in [lo, hi], or `fallback` when
// absent; an error message otherwise.
bool number_param(const httplib::Request& req, const char* key, long lo, long hi, long fallback,
                  long* out, std::string* error) {
  // The fallback is not checked against the range; callers have to pass one that lies within it.
  if (!req.has_param(key)) {
    *out = fallback;
    return true;
  }
  const std::string v = req.get_param_value(key);
  // At most nine digits reach stol, so it cannot overflow even a 32-bit long. A sign, a space or
  // an empty value is refused, and an upper limit above 999999999 could never be reached.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(v) < lo || std::stol(v) > hi) {
    *error = std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not \"" + v.substr(0, 40) + "\"";
    return false;
  }
  *out = std::stol(v);
  return true;
}

// Parameters other than `allowed` (and the token) are refused.
bool known_params(const httplib::Request& req, std::initializer_list<const char*> allowed,
                  std::string* error) {
  for (const auto& p : req.params) {
    // The token is accepted on every route, because the pre-routing handler has already dealt with
    // it.
    bool ok = p.first == "token";
    for (const char* a : allowed)
      ok = ok || p.first == a;
    if (!ok) {
      *error = "unknown parameter \"" + p.first.substr(0, 40) + "\"";
      return false;
    }
  }
  return true;
}

// Block names and values can hold bytes that are not UTF-8, on which dump() would throw by
// default; the replace handler writes U+FFFD for them instead.
void send_json(httplib::Response& res, const json& j) {
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void bad_request(httplib::Response& res, const std::string& message) {
  res.status = 400;
  res.set_content("bad request: " + message + "\n", "text/plain");
}

// The numbers of the agents present in this snapshot, which tell the Collector whose state is
// asked for.
std::vector<uint32_t> live_agents(const Stats& s) {
  std::vector<uint32_t> live;
  for (const AgentStats& a : s.agents)
    live.push_back(a.thread);
  return live;
}

json stats_json(const Stats& s) {
  return json{{"blocks", s.blocks},
              {"pending_masks", s.pending_masks},
              {"subscriptions", s.subscriptions},
              {"timers", s.timers},
              {"writes_accepted", s.writes_accepted},
              {"writes_refused", s.writes_refused},
              {"expiries", s.expiries},
              {"wakes_delivered", s.wakes_delivered},
              {"wakes_lost", s.wakes_lost},
              {"trace_dropped", s.trace_dropped}};
}

// One page of the listing. The client passes the `next` it got as `after` of its following
// request, so the server keeps no cursor between requests.
void blocks_route(const httplib::Request& req, httplib::Response& res) {
  std::string error;
  long limit = 0;
  if (!known_params(req, {"mask", "after", "limit"}, &error) ||
      !number_param(req, "limit", 1, kMaxLimit, kDefaultLimit, &limit, &error))
    return bad_request(res, error);
  const std::string mask = req.get_param_value("mask");
  const std::string after = req.get_param_value("after");
  if (mask.size() > kMaxMask)
    return bad_request(res, "mask longer than " + std::to_string(kMaxMask) + " bytes");
  if (after.size() > kMaxName)
    return bad_request(res, "after longer than " + std::to_string(kMaxName) + " bytes");
  // A query can carry %00, which decodes to a zero byte inside the string; such a mask is turned
  // away before matching.
  if (mask.find('\0') != std::string::npos) return bad_request(res, "mask holds a zero byte");
  // A lone "*" is passed on as an empty mask, any other mask as it came. The preview callback runs
  // while the space is held exclusively, so its time adds to that hold.
  const internal::inspect::BlockPage page =
      internal::inspect::list_blocks(mask == "*" ? std::string() : mask, after,
                                     static_cast<size_t>(limit), &detail::preview_block);
  json blocks = json::array();
  for (const internal::inspect::BlockRow& row : page.rows) {
    json b{{"name", row.name},
           {"type", row.type != nullptr ? detail::type_name(*row.type) : ""},
           {"priority", row.priority},
           {"valid", row.valid},
           {"validity_left_ms", row.validity_left_ms},
           {"subscribers", row.subscribers}};
    // The key is left out when there is no preview, which lets a client tell that case from a
    // value that is an empty string.
    if (row.has_preview) b["value"] = row.preview;
    blocks.push_back(std::move(b));
  }
  send_json(res, json{{"blocks", std::move(blocks)},
                      {"more", page.more},
                      {"next", page.next},
                      {"scanned", page.scanned},
                      {"remote", page.remote}});
}

json timers_json() {
  json timers = json::array();
  for (const internal::inspect::TimerRow& t : internal::inspect::list_timers(kMaxTimers))
    timers.push_back(json{{"timer", t.timer},
                          {"pid", t.pid},
                          {"due_in_ms", t.due_in_ms},
                          {"period_ms", t.period_ms}});
  return timers;
}

void agents_route(const httplib::Request& req, httplib::Response& res) {
  std::string error;
  long limit = 0;
  if (!known_params(req, {"limit"}, &error) ||
      !number_param(req, "limit", 1, kMaxAgents, kDefaultAgents, &limit, &error))
    return bad_request(res, error);
  const Stats s = stats();
  // The snapshot gives the list and the counters, the Collector gives who is inside a step. An
  // agent that the Collector does not know is shown as waiting, or as starting while it has no
  // type.
  const auto seen = Collector::instance().agents(live_agents(s));
  json agents = json::array();
  for (const AgentStats& a : s.agents) {
    // Only the list is cut. `total` still counts every agent in the snapshot: with 250 agents and
    // a limit of 100 the page can say that the first 100 are shown.
    if (agents.size() >= static_cast<size_t>(limit)) break;
    const auto it = seen.find(a.thread);
    const bool in_step = it != seen.end() && it->second.in_step;
    agents.push_back(json{{"agent", a.thread},
                          {"type", a.type != nullptr ? detail::type_name(*a.type) : ""},
                          {"kind", a.kind != nullptr ? a.kind : ""},
                          {"state", a.type == nullptr ? "starting"
                                    : in_step         ? "in step"
                                                      : "waiting"},
                          {"steps", a.steps},
                          {"step_ns", a.step_ns},
                          {"last_pid", a.last_pid}});
  }
  send_json(res, json{{"agents", std::move(agents)},
                      {"total", s.agents.size()},
                      {"timers", timers_json()},
                      {"stats", stats_json(s)}});
}

// The last `ms` of the timeline: the steps and marks of the first `lanes`
// agents by number (and a lane for what happened outside steps), the most
// recent kMaxTimelineItems of each kind.
void timeline_route(const httplib::Request& req, httplib::Response& res) {
  std::string error;
  long ms = 0, max_lanes = 0;
  if (!known_params(req, {"ms", "lanes"}, &error) ||
      !number_param(req, "ms", 1, kMaxTimelineMs, 5000, &ms, &error) ||
      !number_param(req, "lanes", 1, kMaxLanes, kDefaultLanes, &max_lanes, &error))
    return bad_request(res, error);
  // Taken once, before the entries are read, so that all times in the answer share one zero point.
  // Something 1.5 s old gets at_ms -1500, and an entry recorded after this line can come out
  // slightly positive.
  const int64_t now = Collector::now_ns();
  const Stats s = stats();
  const auto entries = Collector::instance().timeline(now - ms * 1000000);
  const auto at_ms = [now](int64_t ts) { return (ts - now) / 1e6; };
  // Collects the agents that did something in the window. For a timer_fire the `agent` field holds
  // the timer's number, so it must not open a lane.
  std::set<uint32_t> lanes;
  for (const detail::TimelineEntry& e : entries) {
    if (e.agent != 0 && e.kind != internal::trace::Kind::timer_fire) lanes.insert(e.agent);
  }
  // The set is ordered, so the highest numbers go first: {2, 5, 9} with two lanes allowed keeps 2
  // and 5.
  while (lanes.size() > static_cast<size_t>(max_lanes))
    lanes.erase(std::prev(lanes.end()));
  json steps = json::array(), events = json::array();
  bool outside = false;
  // Walks backwards so that the cap on items drops the oldest ones; steps and events are therefore
  // sent newest first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const detail::TimelineEntry& e = *it;
    const bool step = e.kind == internal::trace::Kind::step_begin;
    // Timer fires belong to lane 0, the one for things outside steps, and the filter below never
    // drops that lane.
    const uint32_t lane = e.kind == internal::trace::Kind::timer_fire ? 0 : e.agent;
    if (lane != 0 && lanes.count(lane) == 0) continue;
    json& into = step ? steps : events;
    // Steps and events are capped separately, so a flood of one cannot crowd out the other. A
    // step_end needs no item, since the duration is taken from the step_begin entry.
    if (into.size() >= kMaxTimelineItems || e.kind == internal::trace::Kind::step_end) continue;
    if (step) {
      steps.push_back(json{{"agent", e.agent},
                           {"pid", e.pid},
                           {"at_ms", at_ms(e.ts_ns)},
                           {"dur_ms", e.dur_ns / 1e6}});
      continue;
    }
    // Set only by a mark that is kept, so the extra lane appears only when it has something to
    // show.
    outside = outside || lane == 0;
    json mark{{"kind", e.kind == internal::trace::Kind::wake     ? "wake"
                       : e.kind == internal::trace::Kind::expiry ? "expiry"
                                                                 : "timer"},
              {"agent", lane},
              {"pid", e.pid},
              {"at_ms", at_ms(e.ts_ns)}};
    if (e.kind == internal::trace::Kind::timer_fire)
      mark["timer"] = e.agent;
    else
      mark["block"] = e.name;
    events.push_back(std::move(mark));
  }
  json lane_list = json::array();
  std::map<uint32_t, std::string> types;
  // Types come from the snapshot. A lane whose agent is no longer in it, or has no type yet, gets
  // an empty type from the map lookup below.
  for (const AgentStats& a : s.agents) {
    if (a.type != nullptr && lanes.count(a.thread) != 0)
      types[a.thread] = detail::type_name(*a.type);
  }
  for (const uint32_t agent : lanes)
    lane_list.push_back(json{{"agent", agent}, {"type", types[agent]}});
  if (outside) lane_list.push_back(json{{"agent", 0}, {"type", "outside steps"}});
  send_json(res, json{{"lanes", std::move(lane_list)},
                      {"steps", std::move(steps)},
                      {"events", std::move(events)},
                      {"dropped", s.trace_dropped}});
}

// A non-null `server` means serving; `server` and `thread` are set and cleared together under the
// lock.
struct ServerState {
  detail::Lock lock;
  std::unique_ptr<httplib::Server> server KELVORA_GUARDED_BY(lock);
  std::thread thread KELVORA_GUARDED_BY(lock);
};

// Destroying a std::thread that is still joinable ends the process with std::terminate, so exiting
// without stop() must not run this object's destructor.
ServerState& state() {
  static ServerState* const s = new ServerState();  // used until the process ends
  return *s;
}

// Every request carries the token when one is set.
bool authorised(const httplib::Request& req, const std::string& token) {
  // No token means that every request passes; serve() allows that on a loopback address only.
  if (token.empty()) return true;
  if (req.get_param_value("token") == token) return true;
  return req.get_header_value("Authorization") == "Bearer " + token;
}

}  // namespace

// Returns the port actually bound, which matters when port 0 was asked for. Throws on a malformed
// address, a missing token, a server already running or a failed bind, and leaves the stored state
// empty in these cases.
int serve(const std::string& address) {
  const Address a = parse_address(address);
  const char* env_token = std::getenv("KELVORA_INSPECT_TOKEN");
  // A variable that is set but empty counts as no token.
  const std::string token = env_token != nullptr ? env_token : "";
  if (!a.loopback && token.empty())
    throw std::runtime_error("kelvora::inspect: refusing to serve on \"" + address +
                             "\", not a loopback address, without KELVORA_INSPECT_TOKEN set");
  ServerState& st = state();
  // Held until the loop is up, so a second serve() waits and then finds the server, and stop()
  // cannot meet a half-started one.
  detail::Hold hold(st.lock);
  if (st.server != nullptr) throw std::runtime_error("kelvora::inspect: serving already");
  auto server = std::make_unique<httplib::Server>();
  // The address only, never a port shared with another socket.
  server->set_socket_options([](socket_t sock) {
    // Allows binding again soon after a stop, while old connections to the port are still in
    // TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Runs ahead of all routes, including the page, /metrics and the 405 answers. The token is
  // captured by value because the handler outlives this call.
  server->set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (authorised(req, token)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content("unauthorised: this inspector needs its token\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // `mask` is accepted but not used on the server: the page's script reads it from the URL to fill
  // in the filter.
  server->Get("/", [](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    if (!known_params(req, {"mask"}, &error)) return bad_request(res, error);
    res.set_content(detail::kPage, "text/html; charset=utf-8");
  });
  server->Get("/metrics", [](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    if (!known_params(req, {}, &error)) return bad_request(res, error);
    const Stats s = stats();
    res.set_content(detail::metrics_text(s), "text/plain; version=0.0.4; charset=utf-8");
  });
  server->Get("/api/blocks", blocks_route);
  server->Get("/api/agents", agents_route);
  server->Get("/api/timers", [](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    if (!known_params(req, {}, &error)) return bad_request(res, error);
    send_json(res, json{{"timers", timers_json()}});
  });
  server->Get("/api/timeline", timeline_route);
  // Without these catch-all routes a write request would get a plain 404; 405 with Allow tells the
  // client which method works.
  const auto read_only = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content("the inspector is read-only\n", "text/plain");
  };
  server->Post(".*", read_only);
  server->Put(".*", read_only);
  server->Delete(".*", read_only);
  server->Patch(".*", read_only);
  server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        res.status = 500;
        res.set_content(internal::exception_text(ep, "internal error") + "\n", "text/plain");
      });
  // Both ways of binding report failure as a negative port, so one check covers them. Binding
  // happens here and not on the thread, so that the caller gets the error as an exception.
  int port = a.port;
  if (port == 0) {
    port = server->bind_to_any_port(a.host);
  } else if (!server->bind_to_port(a.host, port)) {
    port = -1;
  }
  if (port < 0) throw std::runtime_error("kelvora::inspect: cannot listen on \"" + address + "\"");
  // Comes after the bind, so a failed start leaves the timeline unrequested, and before the
  // thread, so it is on when the first request arrives.
  Collector::instance().want_timeline(true);
  // The thread uses a plain pointer because the unique_ptr is moved below; the server object
  // itself stays where it is until stop() has joined the thread.
  httplib::Server* raw = server.get();
  // Shared, because the thread sets it when the loop ends, long after this function's locals are
  // gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  st.thread = std::thread([raw, done] {
    raw->listen_after_bind();
    done->store(true);
  });
  // stop() ends the loop only once it runs: wait for it to start (it does
  // at once; a server that failed to start leaves the thread ended).
  while (!raw->is_running() && !done->load())
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  st.server = std::move(server);
  return port;
}

// Does nothing when not serving. Ownership is moved out under the lock and the waiting is done
// without it, so a second stop() returns at once, even while the first is still joining.
void stop() {
  ServerState& st = state();
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  {
    detail::Hold hold(st.lock);
    if (st.server == nullptr) return;
    server = std::move(st.server);
    thread = std::move(st.thread);
  }
  // The order matters: stop() makes listen_after_bind() return, without which join() would wait
  // forever, and the server object is destroyed only after the thread has ended.
  server->stop();
  thread.join();
  Collector::instance().want_timeline(false);
}

// Needs no running server; serve() and stop() do not touch the trace file.
void trace_to(const std::string& path) {
  Collector::instance().start_trace(path);
}

void trace_stop() {
  Collector::instance().stop_trace();
}

}  // namespace inspect
}  // namespace kelvora
