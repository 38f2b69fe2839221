// SPDX-License-Identifier: Apache-2.0
// The space on a Redis server, shared by every process that chooses it.
//
// Every decision (replacement, the pending list, matching sets, expiry) is
// one call of the function library (kelvora.lua) and so one atomic step on
// the server; this file only carries requests and wake-ups:
// - user operations go over one command connection under `_ops_lock`; a
//   request that fails on a connection idle through an outage is sent once
//   more on a new one (every request is safe to repeat: a write carries an id
//   the server remembers and is resent marked as a retry, so a repeat of an
//   applied write changes nothing);
// - a listener thread receives this process's wake-ups (channel
//   PREFIX w:TOKEN, comma-separated pids) and triggers the proxies; when it
//   subscribes again it first delivers the expiry wake-ups it missed, from
//   the server's log of them;
// - for a sentinel URL, a watcher thread follows the sentinels' failover
//   announcements and moves every connection to the new master at once;
// - the space's own thread, woken on the 20 ms grid by the timer thread, runs
//   the sweep (any number of processes may: each expiry is marked once) and
//   every second a heartbeat that says whether the server still holds this
//   process's registration and subscriptions. When it does not (a restart, a
//   process taken for dead), or after an outage, the process registers
//   again, re-attaches its subscriptions in their original order (the server
//   keeps each one's place in the pending list) and triggers each once.
// Lock order (docs/architecture.md): _registry_lock, then _ops_lock, then a monitor's mutex
// (innermost, taken by Proxy::trigger). Notices' lock is a leaf.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clock/time.h"
#include "connection.h"
#include "notice.h"
#include "remote/backend.h"
#include "sentinel_watch.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace redis {

namespace {

constexpr int kBeatPeriodMs = 1000;    // a heartbeat each second
constexpr int kHeartbeatTtlMs = 5000;  // outlasts a failover (about 2.3 s) plus a beat period
// Blocks marked per call (a few ms); a full batch is followed at once.
constexpr int kSweepBatch = 200;
constexpr int kReconnectPauseMs = 100;
constexpr int kCollectBatch = 1000;  // attachments of removed subscriptions per tick

std::string process_token() {
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  std::random_device random;
  char token[512];
  std::snprintf(token, sizeof(token), "%s.%ld.%08x%08x", host, static_cast<long>(getpid()),
                random(), random());
  return token;
}

using internal::Locked;

int64_t monotonic_ms() {
  return internal::monotonic_ns() / internal::kNsPerMs;
}

std::string reply_string(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return std::string();
  return std::string(r->str, r->len);
}

class RedisBackend final : public internal::Backend {
 public:
  explicit RedisBackend(const internal::SpaceUrl& url)
      : _url(url),
        _token(process_token()),
        _prefix(url.space_namespace.empty() ? std::string("kelvora:")
                                            : "kelvora{" + url.space_namespace + "}:"),
        _channel(_prefix + "w:" + _token),
        _ops(url, Connection::Mode::commands, &_news),
        _sweep_conn(url, Connection::Mode::commands, &_news),
        _listener(url, Connection::Mode::subscriber, &_news) {
    {
      Locked ops(_ops_lock);
      _ops.ensure();  // refuses a server this backend cannot live with
    }
    // Subscribed before any subscription can be registered, so that no
    // wake-up published for this process is missed.
    subscribe();
    {
      Locked ops(_ops_lock);
      request(_ops, fcall("kelvora_join", {_token, std::to_string(kHeartbeatTtlMs)}));
    }
    _sweep_conn.ensure();
    std::thread([this] { listen(); }).detach();
    if (_url.kind == internal::SpaceUrl::Kind::sentinel)
      watch_sentinels(_url, [this](const std::string& to) { moved(to); });
  }

  void write(const std::string& name, const std::string& type_name, const std::string& bytes,
             int validity_ms, float priority) override {
    if (std::isnan(priority))
      throw std::invalid_argument("kelvora: write of \"" + name + "\" with a NaN priority");
    if (validity_ms < 0)
      throw std::invalid_argument("kelvora: write of \"" + name + "\" with a negative validity");
    char prio[32];
    std::snprintf(prio, sizeof(prio), "%.9g", static_cast<double>(priority));
    Reply reply;
    {
      Locked ops(_ops_lock);
      const std::string id = std::to_string(++_write_seq);
      reply = request(_ops,
                      fcall("kelvora_write", {name, type_name, bytes, std::to_string(validity_ms),
                                              prio, _token, id}),
                      Resend::as_retry);
      if (reply->type != REDIS_REPLY_ERROR && _url.wait_replicas > 0) wait_replicas(name);
    }
    if (reply->type != REDIS_REPLY_ERROR) return;
    const std::string error = reply_string(reply.get());
    const std::string type_error = "KELVORA_TYPE ";
    if (error.compare(0, type_error.size(), type_error) == 0)
      throw BlockTypeError("kelvora: block \"" + name + "\" holds a value of type \"" +
                           error.substr(type_error.size()) + "\", not \"" + type_name +
                           "\"; nothing was written");
    throw std::runtime_error("kelvora: the space server " + _url.text + " refused a write of \"" +
                             name + "\" (nothing was written): " + error);
  }

  void trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) override {
    Locked registry(_registry_lock);
    Entry entry{mask, proxy->pid(), trigger_type, 0};
    // An attach over many blocks holds _registry_lock for long: meanwhile
    // the heartbeat is renewed without it.
    _attaching.store(true);
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{_attaching};
    if (!attach(user_request(), &entry, false)) _reregister = true;  // the sweep thread's job
    proxy->set(trigger_type);
    _proxies[proxy->pid()] = proxy;
    _entries.push_back(entry);
  }

  bool trigger_detach(Proxy* proxy) override {
    const uint32_t pid = proxy->pid();
    Locked registry(_registry_lock);
    // Forgotten here first: the listener triggers only proxies it finds
    // under _registry_lock, so none is triggered after the return.
    const bool known = _proxies.erase(pid) != 0;
    _entries.erase(std::remove_if(_entries.begin(), _entries.end(),
                                  [pid](const Entry& e) { return e.pid == pid; }),
                   _entries.end());
    if (!known) return false;
    try {
      Locked ops(_ops_lock);
      Reply reply = request(_ops, fcall("kelvora_detach", {_token, std::to_string(pid)}));
      return reply->type != REDIS_REPLY_INTEGER || reply->integer == 1;
    } catch (const SpaceUnavailable&) {
      _detach_later.push_back(pid);  // removed on the server at the rejoin
      return true;
    }
  }

  // One call for a set of up to a thousand blocks (one snapshot); a larger
  // set is read in chunks of a set scan, each one atomic, names deduplicated.
  std::vector<internal::RemoteRecord> read(int pid) override {
    std::vector<internal::RemoteRecord> records;
    std::set<std::string> seen;
    std::string cursor = "0";
    bool chunked = false;
    do {
      Reply reply;
      {
        Locked ops(_ops_lock);
        reply = request(_ops, fcall("kelvora_read", {_token, std::to_string(pid), cursor}));
      }
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements % 5 != 1)
        throw std::runtime_error("kelvora: the space server " + _url.text +
                                 " answered a read with " + reply_string(reply.get()));
      cursor = reply_string(reply->element[0]);
      chunked = chunked || cursor != "0";
      for (size_t i = 1; i < reply->elements; i += 5) {
        redisReply** e = reply->element + i;
        std::string name = reply_string(e[0]);
        if (chunked && !seen.insert(name).second) continue;
        internal::RemoteRecord r;
        r.name = std::move(name);
        r.type_name = reply_string(e[1]);
        r.bytes = reply_string(e[2]);
        r.deadline_ms = std::strtoll(reply_string(e[3]).c_str(), nullptr, 10);
        r.erased = reply_string(e[4]) == "1";
        records.push_back(std::move(r));
      }
    } while (cursor != "0");
    return records;
  }

 private:
  struct Entry {
    std::string mask;
    uint32_t pid;
    int flags;
    int64_t order;  // its place in the pending list, set by the server
  };

  std::vector<std::string> fcall(const char* function, std::vector<std::string> args) const {
    std::vector<std::string> command;
    command.reserve(4 + args.size() + 1);  // room for a retry's mark
    command.insert(command.end(), {"FCALL", function, "0", _prefix});
    for (std::string& a : args)
      command.push_back(std::move(a));
    return command;
  }

  // How a request is sent again: as it was, or (a write) with the argument
  // that tells the server it is a retry, so that it looks its id up.
  enum class Resend { same, as_retry };

  // Runs one request. A connection that was up fails once more after an
  // outage (its server went away meanwhile): the request is sent again on a
  // new one, unless the server was merely slow (a timeout). A failure that
  // remains starts an outage (reported once) and reaches the caller as
  // SpaceUnavailable, saying whether the request may have been applied.
  Reply request(Connection& conn, const std::vector<std::string>& args,
                Resend resend = Resend::same) {
    const bool was_up = conn.connected();
    bool sent = false;
    std::vector<std::string> retry;
    for (int attempt = 0;; ++attempt) {
      try {
        return conn.call(attempt == 0 || resend == Resend::same ? args : retry);
      } catch (const CallFailed& e) {
        sent = sent || e.sent;
        if (attempt == 0 && was_up && !e.timed_out) {
          if (resend == Resend::as_retry) {
            retry = args;
            retry.emplace_back("1");
          }
          continue;
        }
        lost(e.what());
        throw SpaceUnavailable(std::string(e.what()) + (sent ? "; the request may have been applied"
                                                             : "; nothing was changed"));
      }
    }
  }

  void wait_replicas(const std::string& name) KELVORA_REQUIRES(_ops_lock) {
    Reply acks =
        request(_ops, {"WAIT", std::to_string(_url.wait_replicas), std::to_string(_url.wait_ms)});
    if (acks->type == REDIS_REPLY_INTEGER && acks->integer >= _url.wait_replicas) return;
    throw SpaceUnavailable("kelvora: the write of \"" + name + "\" reached " +
                           std::to_string(acks->type == REDIS_REPLY_INTEGER ? acks->integer : 0) +
                           " of " + std::to_string(_url.wait_replicas) + " replica(s) of " +
                           _url.text + " within " + std::to_string(_url.wait_ms) +
                           " ms; it may have been applied, and a failover may lose it");
  }

  // Requests over the user's connection, each under _ops_lock; over the
  // space thread's own.
  using Run = std::function<Reply(const std::vector<std::string>&)>;
  Run user_request() {
    return [this](const std::vector<std::string>& args) {
      Locked ops(_ops_lock);
      return request(_ops, args);
    };
  }
  Run sweep_request() {
    return [this](const std::vector<std::string>& args) { return request(_sweep_conn, args); };
  }

  // Attaches `entry` (a new one when its order is 0), in chunks for a
  // wildcard, each chunk one request made by `run`. False if the server does
  // not know this process (it must register again).
  bool attach(const Run& run, Entry* entry, bool refill) KELVORA_REQUIRES(_registry_lock) {
    const std::string refill_flag = refill ? "1" : "0";
    Reply reply = run(fcall("kelvora_attach", {_token, std::to_string(entry->pid), entry->mask,
                                               std::to_string(entry->flags),
                                               std::to_string(entry->order), refill_flag}));
    if (reply->type == REDIS_REPLY_ERROR &&
        reply_string(reply.get()).compare(0, 15, "KELVORA_UNKNOWN") == 0)
      return false;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3)
      throw std::runtime_error("kelvora: the space server " + _url.text +
                               " refused a subscription to \"" + entry->mask +
                               "\": " + reply_string(reply.get()));
    const std::string sid = reply_string(reply->element[0]);
    entry->order = std::strtoll(reply_string(reply->element[1]).c_str(), nullptr, 10);
    std::string cursor = reply_string(reply->element[2]);
    while (!cursor.empty()) {
      Reply more =
          run(fcall("kelvora_attach_more", {_token, sid, entry->mask, cursor, refill_flag}));
      if (more->type == REDIS_REPLY_ERROR)
        throw std::runtime_error("kelvora: the space server " + _url.text +
                                 " refused a subscription to \"" + entry->mask +
                                 "\": " + reply_string(more.get()));
      cursor = reply_string(more.get());
    }
    return true;
  }

  // The heartbeat: 1 registration held, 2 held but lapsed (renewed now), 0
  // lost.
  long long beat(Connection& conn, long long subscriptions) {
    Reply reply = request(conn, fcall("kelvora_beat", {_token, std::to_string(kHeartbeatTtlMs),
                                                       std::to_string(subscriptions)}));
    if (reply->type != REDIS_REPLY_INTEGER)
      throw std::runtime_error("kelvora: the space server " + _url.text +
                               " refused a heartbeat: " + reply_string(reply.get()));
    return reply->integer;
  }

  void subscribe() {
    _listener.ensure();
    Reply reply = _listener.call({"SUBSCRIBE", _channel});
    if (reply->type != REDIS_REPLY_ARRAY) {
      _listener.drop();
      throw SpaceUnavailable("kelvora: the space server " + _url.text +
                             " refused the subscription: " + reply_string(reply.get()));
    }
  }

  // On the sentinel watcher's thread, for each announced failover: every
  // connection to another master is dropped before its next request, and
  // one blocked on the old master now (which may be stopped, not gone) is
  // cut short. The listener then subscribes on the new master, and the
  // upkeep wakes every subscription once, as after an outage, but quietly:
  // one line says that the master moved.
  // interrupt() is the one member of a connection that any thread may call
  // (under its own leaf lock), hence no analysis here.
  void moved(const std::string& to) KELVORA_NO_THREAD_SAFETY_ANALYSIS {
    _news.announce(to);
    _notices.say("kelvora: the sentinels of " + _url.text + " moved master " + _url.master +
                 " to " + to + "; following it");
    _listener.interrupt(to);
    _ops.interrupt(to);
    _sweep_conn.interrupt(to);
  }

  // Notes an outage; the first note of each outage is reported.
  void lost(const std::string& why) {
    _outage.store(true);
    if (!_reported.exchange(true)) _notices.say(why + "; retrying until it is back");
  }

  void listen() {
    for (;;) {
      bool subscribed = _listener.connected();
      try {
        if (!subscribed) {
          subscribe();
          subscribed = true;
          catch_up();
          _listener_up.store(true);
        }
        Reply message = _listener.next();
        if (message->type != REDIS_REPLY_ARRAY || message->elements != 3 ||
            reply_string(message->element[0]) != "message")
          continue;
        deliver(reply_string(message->element[2]));
      } catch (const std::exception& e) {
        _listener_up.store(false);
        // Cut short by an announced failover while subscribed: follow at
        // once and quietly (a failure to subscribe again is an outage).
        const bool moved = subscribed && _listener.outdated();
        _listener.drop();
        if (moved) {
          _outage.store(true);
          continue;
        }
        lost(e.what());
        delay(kReconnectPauseMs);
      }
    }
  }

  // Once subscribed again: delivers the expiry wake-ups that the server
  // logged for this process and that were published while the listener was
  // not subscribed (the others are dropped by deliver()). Each later one
  // comes on the channel, so none is missed, unless more expiries than the
  // log holds came meanwhile (the upkeep's wake-up of every subscription
  // then stands for them).
  void catch_up() {
    Reply log;
    {
      Locked ops(_ops_lock);
      log = request(_ops, fcall("kelvora_expiries", {_token}));
    }
    if (log->type != REDIS_REPLY_ARRAY) return;  // an older library: no log
    for (size_t i = 0; i < log->elements; ++i)
      deliver(reply_string(log->element[i]));
  }

  // Triggers the proxies named in one wake-up message, in its order. An
  // expiry's wake-up ('e:DEADLINE:PIDS:NAME') is delivered once per block
  // and deadline, and only if its deadline is later than the block's last
  // one delivered (a block's expiries come in the order of their deadlines,
  // on the server's clock): a second one comes from a sweep on a new master
  // that never saw the first sweep's mark, or from the log read by
  // catch_up(), and is dropped.
  void deliver(const std::string& message) {
    size_t at = 0;
    size_t end = message.size();
    if (message.compare(0, 2, "e:") == 0) {
      const size_t deadline_end = message.find(':', 2);
      const size_t pids_end =
          deadline_end == std::string::npos ? deadline_end : message.find(':', deadline_end + 1);
      if (pids_end == std::string::npos) return;
      const int64_t deadline = std::strtoll(message.c_str() + 2, nullptr, 10);
      auto last = _last_expiry.emplace(message.substr(pids_end + 1), deadline);
      if (!last.second) {
        if (last.first->second >= deadline) return;
        last.first->second = deadline;
      }
      at = deadline_end + 1;
      end = pids_end;
    }
    Locked registry(_registry_lock);
    while (at < end) {
      size_t comma = message.find(',', at);
      if (comma == std::string::npos || comma > end) comma = end;
      const auto pid = static_cast<uint32_t>(std::strtoul(message.c_str() + at, nullptr, 10));
      auto found = _proxies.find(pid);
      if (found != _proxies.end()) found->second->trigger();
      at = comma + 1;
    }
  }

  // After an outage (once the listener is subscribed again), at each
  // heartbeat, or when an attach found this process unregistered: renews the
  // heartbeat and, if the server lost anything, registers again; then
  // triggers every proxy once if anything may have been missed.
  void upkeep(bool beat_due) {
    const bool outage = _outage.load();
    if (outage && !_listener_up.load()) return;
    if (_attaching.load()) {
      // Renewed only (the subscriptions are not counted); what it finds is
      // repaired once the attach is done.
      if (!beat_due || outage) return;
      const long long held = beat(_sweep_conn, -1);
      if (held == 0) _lost_registration.store(true);
      if (held == 2) _lapsed.store(true);
      return;
    }
    Locked registry(_registry_lock);
    if (!outage && !beat_due && !_reregister && !_lost_registration.load() && !_lapsed.load())
      return;
    for (uint32_t pid : _detach_later)
      request(_sweep_conn, fcall("kelvora_detach", {_token, std::to_string(pid)}));
    _detach_later.clear();
    long long held = _reregister || _lost_registration.exchange(false)
                         ? 0
                         : beat(_sweep_conn, static_cast<long long>(_proxies.size()));
    if (held == 1 && _lapsed.exchange(false)) held = 2;
    if (held == 0) {
      // From scratch, so that a registration cut short by a new outage is
      // not left half done: the next one starts it again. Matching sets are
      // filled again from the blocks each subscription is attached to.
      _reregister = true;
      request(_sweep_conn, fcall("kelvora_join", {_token, std::to_string(kHeartbeatTtlMs)}));
      for (Entry& e : _entries) {
        if (!attach(sweep_request(), &e, true)) return;  // removed meanwhile: next time
      }
      _reregister = false;
    } else if (held == 2) {
      // Lapsed but kept: first writes meanwhile may have passed an entry by.
      for (Entry& e : _entries) {
        if (!attach(sweep_request(), &e, false)) {
          _reregister = true;
          return;
        }
      }
    }
    _outage.store(false);
    const bool reported = _reported.exchange(false);
    if (held == 1 && !outage) return;
    if (reported || held != 1) {
      const char* what = held == 1 ? "kept" : held == 2 ? "attached again" : "registered again";
      _notices.say("kelvora: the space server " + _url.text + " is back; " +
                       std::to_string(_entries.size()) + " subscription(s) " + what +
                       " and woken once",
                   reported);
    }
    for (auto& p : _proxies)
      p.second->trigger();
  }

  // Called every 20 ms on the space's thread by its sweep ticker (an
  // overrunning pass is not made up). Beats go by the clock, not by ticks:
  // passes are skipped while a sweep waits for a busy server, and a beat
  // every 50 ticks could then come too late.
  void sweep_tick(unsigned) override {
    try {
      const int64_t now = monotonic_ms();
      const bool beat_due = now >= _next_beat_ms;
      if (beat_due) _next_beat_ms = now + kBeatPeriodMs;
      upkeep(beat_due);
      if (_outage.load()) return;
      Reply marked;
      do {
        marked = _sweep_conn.call_ok(fcall("kelvora_sweep", {std::to_string(kSweepBatch)}));
      } while (marked->type == REDIS_REPLY_INTEGER && marked->integer >= kSweepBatch);
      // Detached subscriptions' attachments to many blocks, a chunk a tick.
      _sweep_conn.call_ok(fcall("kelvora_collect", {std::to_string(kCollectBatch)}));
    } catch (const CallFailed& e) {
      // Cut short by an announced failover: the next tick is on the new master.
      if (!_sweep_conn.outdated()) lost(e.what());
    } catch (const SpaceUnavailable&) {
      // lost() has reported it
    } catch (const std::exception& e) {
      _notices.say(std::string("kelvora: sweep: ") + e.what());
    }
  }

  const internal::SpaceUrl _url;
  const std::string _token;
  const std::string _prefix;  // of every key and channel of this space
  const std::string _channel;
  MasterNews _news;  // before the connections, which refer to it

  Synchronize _registry_lock;                                      // outer
  std::vector<Entry> _entries KELVORA_GUARDED_BY(_registry_lock);  // in attach order
  std::map<uint32_t, Proxy*> _proxies KELVORA_GUARDED_BY(_registry_lock);
  // Per block, the deadline of the last expiry delivered; the listener
  // thread's own (no lock).
  std::map<std::string, int64_t> _last_expiry;
  // Detached while the server could not be reached.
  std::vector<uint32_t> _detach_later KELVORA_GUARDED_BY(_registry_lock);
  // A registration from scratch is due or under way (the server lost this
  // process's registration and it has not been made again in full).
  bool _reregister KELVORA_GUARDED_BY(_registry_lock) = false;

  Synchronize _ops_lock;
  Connection _ops KELVORA_GUARDED_BY(_ops_lock);
  uint64_t _write_seq KELVORA_GUARDED_BY(_ops_lock) = 0;  // the id of the last write

  Connection _sweep_conn;  // the space's thread only (the constructor before it)
  int64_t _next_beat_ms = monotonic_ms() + kBeatPeriodMs;  // the space's thread only
  Connection _listener;  // the listener's thread only (the constructor before it)

  Notices _notices{10000};               // at most a line per 10 s
  std::atomic<bool> _outage{false};      // a connection failed; rejoin pending
  std::atomic<bool> _reported{false};    // this outage has been reported
  std::atomic<bool> _listener_up{true};  // subscribed since the last failure
  std::atomic<bool> _attaching{false};   // trigger_attach holds _registry_lock
  // Found by a heartbeat during an attach: the registration was lost, or
  // had lapsed.
  std::atomic<bool> _lost_registration{false};
  std::atomic<bool> _lapsed{false};
};

internal::Backend* make_backend(const internal::SpaceUrl& url) {
  return new RedisBackend(url);
}

struct Registrar {
  Registrar() { internal::register_remote_backend(&make_backend); }
} registrar;

}  // namespace

}  // namespace redis
}  // namespace kelvora

// Linking kelvora::redis adds -Wl,--undefined of this symbol, so that the
// linker keeps this object, and its registrar, even from a static archive.
extern "C" void kelvora_redis_link_anchor() {}
