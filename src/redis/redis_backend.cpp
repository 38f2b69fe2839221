// The space on a Redis server, shared by every process that chooses it.
//
// Every decision (replacement, the pending list, matching sets, expiry) is
// one call of the function library (kelvora.lua) and so one atomic step on
// the server; this file only carries requests and wake-ups:
// - user operations go over one command connection under `_ops_lock`;
// - a listener thread receives this process's wake-ups (channel
//   kelvora:w:TOKEN, comma-separated pids) and triggers the proxies;
// - the space's own thread, woken on the 20 ms grid by the timer thread, runs
//   the sweep (any number of processes may: each expiry is marked once), renews
//   the heartbeat every second and, after an outage, re-registers this
//   process's subscriptions if the server lost them and re-triggers every
//   one of them once.
// Lock order (docs/architecture.md): _registry_lock, then _ops_lock, then a
// monitor's mutex.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "connection.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace redis {

namespace {

constexpr int kBeatEveryTicks = 50;  // a heartbeat each second
constexpr int kHeartbeatTtlMs = 3000;
constexpr int kSweepBatch = 5000;  // blocks marked per call; a full batch is followed at once
constexpr int kReconnectPauseMs = 100;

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

std::string reply_string(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return std::string();
  return std::string(r->str, r->len);
}

class RedisBackend final : public internal::Backend {
 public:
  explicit RedisBackend(const internal::SpaceUrl& url)
      : _url(url),
        _token(process_token()),
        _channel("kelvora:w:" + _token),
        _ops(url, Connection::Mode::commands),
        _sweep_conn(url, Connection::Mode::commands),
        _listener(url, Connection::Mode::subscriber) {
    // Subscribed before any subscription can be registered, so that no
    // wake-up published for this process is missed.
    subscribe();
    {
      Locked ops(_ops_lock);
      beat(_ops);
    }
    _sweep_conn.ensure();
    std::thread([this] { listen(); }).detach();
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
      reply = request(_ops, {"FCALL", "kelvora_write", "0", name, type_name, bytes,
                             std::to_string(validity_ms), prio});
    }
    if (reply->type != REDIS_REPLY_ERROR) return;
    const std::string error = reply_string(reply.get());
    const std::string type_error = "KELVORA_TYPE ";
    if (error.compare(0, type_error.size(), type_error) == 0)
      throw BlockTypeError("kelvora: block \"" + name + "\" holds a value of type \"" +
                           error.substr(type_error.size()) + "\", not \"" + type_name +
                           "\"; nothing was written");
    throw std::runtime_error("kelvora: the space server " + _url.text +
                             " refused a write: " + error);
  }

  void trigger_attach(const std::string& mask, Proxy* proxy, int trigger_type) override {
    Locked registry(_registry_lock);
    {
      Locked ops(_ops_lock);
      try {
        attach(_ops, mask, proxy->pid(), trigger_type);
      } catch (const SpaceUnavailable& e) {
        lost(e.what());
        throw;
      }
    }
    proxy->set(trigger_type);
    _proxies[proxy->pid()] = proxy;
    _entries.push_back({mask, proxy->pid(), trigger_type});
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
      Reply reply = request(_ops, {"FCALL", "kelvora_detach", "0", _token, std::to_string(pid)});
      return reply->type != REDIS_REPLY_INTEGER || reply->integer == 1;
    } catch (const SpaceUnavailable&) {
      _detach_later.push_back(pid);  // removed on the server at the rejoin
      return true;
    }
  }

  std::vector<internal::RemoteRecord> read(int pid) override {
    Reply reply;
    {
      Locked ops(_ops_lock);
      reply = request(_ops, {"FCALL", "kelvora_read", "0", _token, std::to_string(pid)});
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements % 5 != 0)
      throw std::runtime_error("kelvora: the space server " + _url.text + " answered a read with " +
                               reply_string(reply.get()));
    std::vector<internal::RemoteRecord> records(reply->elements / 5);
    for (size_t i = 0; i < records.size(); ++i) {
      redisReply** e = reply->element + 5 * i;
      internal::RemoteRecord& r = records[i];
      r.name = reply_string(e[0]);
      r.type_name = reply_string(e[1]);
      r.bytes = reply_string(e[2]);
      r.deadline_ms = std::strtoll(reply_string(e[3]).c_str(), nullptr, 10);
      r.erased = reply_string(e[4]) == "1";
    }
    return records;
  }

 private:
  struct Entry {
    std::string mask;
    uint32_t pid;
    int flags;
  };

  // Runs one request; an I/O failure starts an outage (reported once) and
  // reaches the caller as SpaceUnavailable.
  Reply request(Connection& conn, const std::vector<std::string>& args) {
    try {
      return conn.call(args);
    } catch (const SpaceUnavailable& e) {
      lost(e.what());
      throw;
    }
  }

  Reply attach(Connection& conn, const std::string& mask, uint32_t pid, int flags) {
    Reply reply = conn.call_ok(
        {"FCALL", "kelvora_attach", "0", _token, std::to_string(pid), mask, std::to_string(flags)});
    return reply;
  }

  // Renews the heartbeat; false if the server did not know this process.
  bool beat(Connection& conn) {
    Reply reply =
        conn.call_ok({"FCALL", "kelvora_beat", "0", _token, std::to_string(kHeartbeatTtlMs)});
    return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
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

  // Notes an outage; the first note of each outage is reported.
  void lost(const std::string& why) {
    _outage.store(true);
    if (!_reported.exchange(true))
      std::fprintf(stderr, "%s; retrying until it is back\n", why.c_str());
  }

  void listen() {
    for (;;) {
      try {
        if (!_listener.connected()) {
          subscribe();
          _listener_up.store(true);
        }
        Reply message = _listener.next();
        if (message->type != REDIS_REPLY_ARRAY || message->elements != 3 ||
            reply_string(message->element[0]) != "message")
          continue;
        deliver(reply_string(message->element[2]));
      } catch (const SpaceUnavailable& e) {
        _listener_up.store(false);
        lost(e.what());
        delay(kReconnectPauseMs);
      }
    }
  }

  // Triggers the proxies named in one wake-up message, in its order.
  void deliver(const std::string& pids) {
    Locked registry(_registry_lock);
    size_t at = 0;
    while (at < pids.size()) {
      size_t comma = pids.find(',', at);
      if (comma == std::string::npos) comma = pids.size();
      const auto pid = static_cast<uint32_t>(std::strtoul(pids.c_str() + at, nullptr, 10));
      auto found = _proxies.find(pid);
      if (found != _proxies.end()) found->second->trigger();
      at = comma + 1;
    }
  }

  // After an outage, once the listener is subscribed again: registers the
  // subscriptions again if the server lost them, then triggers each once.
  void rejoin() {
    if (!_listener_up.load()) return;
    Locked registry(_registry_lock);
    const bool known = beat(_sweep_conn) && !_reregister;
    if (known) {
      for (uint32_t pid : _detach_later)
        _sweep_conn.call_ok({"FCALL", "kelvora_detach", "0", _token, std::to_string(pid)});
    } else {
      // From scratch, so that a registration cut short by a new outage is
      // not left half done: the next rejoin starts it again.
      _reregister = true;
      _sweep_conn.call_ok({"FCALL", "kelvora_leave", "0", _token});
      beat(_sweep_conn);
      for (const Entry& e : _entries)
        attach(_sweep_conn, e.mask, e.pid, e.flags);
      _reregister = false;
    }
    _detach_later.clear();
    _outage.store(false);
    _reported.store(false);
    std::fprintf(stderr,
                 "kelvora: the space server %s is back; %zu subscription(s) %s and woken once\n",
                 _url.text.c_str(), _entries.size(), known ? "kept" : "registered again");
    for (auto& p : _proxies)
      p.second->trigger();
  }

  void sweep_tick(unsigned ticks) override {
    try {
      if (_outage.load()) {
        rejoin();
        if (_outage.load()) return;
      }
      Reply marked;
      do {
        marked = _sweep_conn.call_ok({"FCALL", "kelvora_sweep", "0", std::to_string(kSweepBatch)});
      } while (marked->type == REDIS_REPLY_INTEGER && marked->integer >= kSweepBatch);
      // Taken for dead (a long stall) and cleaned up: the same as an outage.
      if (ticks % kBeatEveryTicks == 0 && !beat(_sweep_conn)) _outage.store(true);
    } catch (const SpaceUnavailable& e) {
      lost(e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvora: sweep: %s\n", e.what());
    }
  }

  const internal::SpaceUrl _url;
  const std::string _token;
  const std::string _channel;

  Synchronize _registry_lock;                                      // outer
  std::vector<Entry> _entries KELVORA_GUARDED_BY(_registry_lock);  // in attach order
  std::map<uint32_t, Proxy*> _proxies KELVORA_GUARDED_BY(_registry_lock);
  // Detached while the server could not be reached.
  std::vector<uint32_t> _detach_later KELVORA_GUARDED_BY(_registry_lock);
  // A registration from scratch is under way (a rejoin found the server
  // without this process's subscriptions and has not finished).
  bool _reregister KELVORA_GUARDED_BY(_registry_lock) = false;

  Synchronize _ops_lock;
  Connection _ops KELVORA_GUARDED_BY(_ops_lock);

  Connection _sweep_conn;  // the space's thread only (the constructor before it)
  Connection _listener;    // the listener's thread only (the constructor before it)

  std::atomic<bool> _outage{false};      // a connection failed; rejoin pending
  std::atomic<bool> _reported{false};    // this outage has been reported
  std::atomic<bool> _listener_up{true};  // subscribed since the last failure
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
