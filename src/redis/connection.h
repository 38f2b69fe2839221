// SPDX-License-Identifier: Apache-2.0
// One connection to the space's server: connects on demand (through the
// sentinels for a sentinel URL, always to the master they name, checked with
// ROLE), authenticates, selects the database, and for commands checks the
// eviction policy and loads the function library when it is missing or
// older. I/O failures become CallFailed, which says whether the request may
// have reached the server.
//
// A connection to a sentinel URL's master may follow the sentinels'
// announcements (MasterNews): one to another master than the one announced
// last is dropped before its next request, and interrupt() cuts a request
// blocked on the old master's socket short.
//
// Thread safety: each connection is used by one thread at a time (its
// owner's lock, or its one thread); only interrupt() may be called from any
// thread (it takes `_fd_lock`, a leaf lock held only for a shutdown() or
// while the socket is published or withdrawn, so that the socket is never
// closed under a shutdown() and a number reused meanwhile is never shut).
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/backend.h"
#include "thread/mutex_cond.h"

namespace kelvora {
namespace redis {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The function library's source, embedded at build time.
extern const char* const kFunctionLibrary;

// An I/O failure of one request. `sent`: the request left in full and no
// answer came, so it may have been applied; `timed_out`: the server did not
// answer within the command timeout (it is stuck, not gone).
class CallFailed : public SpaceUnavailable {
 public:
  CallFailed(const std::string& what, bool sent, bool timed_out)
      : SpaceUnavailable(what), sent(sent), timed_out(timed_out) {}
  bool sent;
  bool timed_out;
};

// The master that the sentinels announced last ("HOST:PORT"), shared by a
// backend's connections. Any thread; `_lock` is a leaf lock.
class MasterNews {
 public:
  void announce(const std::string& address) {
    internal::Locked lock(_lock);
    _address = address;
    _epoch.fetch_add(1);
  }
  // Raised by every announcement: read without a lock on each request.
  uint64_t epoch() const { return _epoch.load(); }
  std::string address() {
    internal::Locked lock(_lock);
    return _address;
  }

 private:
  Synchronize _lock;
  std::string _address KELVORA_GUARDED_BY(_lock);
  std::atomic<uint64_t> _epoch{0};
};

class Connection {
 public:
  enum class Mode { commands, subscriber };
  // `news`, if given, outlives the connection.
  Connection(const internal::SpaceUrl& url, Mode mode, MasterNews* news = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects if needed. Throws SpaceUnavailable (server away), or
  // std::runtime_error for a server this backend refuses (credentials, an
  // evicting policy, a newer library), leaving it disconnected.
  void ensure();
  bool connected() const { return _ctx != nullptr; }
  void drop();

  // Sends one command (binary-safe arguments) and returns its reply, which
  // may be an error reply. An FCALL that finds the library gone loads it and
  // runs once more. Throws CallFailed on an I/O failure and drops the
  // connection.
  Reply call(const std::vector<std::string>& args);
  // As call(), and throws std::runtime_error for an error reply.
  Reply call_ok(const std::vector<std::string>& args);

  // Subscriber mode: blocks for the next message. Throws SpaceUnavailable.
  Reply next();

  // Shuts the socket down (both ways) if connected to another server than
  // `to` ("HOST:PORT"): a blocked read or write of the owner fails at once,
  // and the owner drops the connection. Any thread; never closes the socket.
  void interrupt(const std::string& to);
  // Whether this connection was last made to another master than the one
  // announced since (it was, or is to be, dropped for the new one). The
  // owner's thread.
  bool outdated();

  // The text used in messages: the URL as given, its password hidden.
  const std::string& where() const { return _url.text; }

 private:
  [[noreturn]] void fail(const std::string& what, bool sent = false, bool timed_out = false);
  [[noreturn]] void refuse(const std::string& what);
  void open(const std::string& host, int port);
  void connect();
  void publish_fd(const std::string& peer);
  void find_master();
  void authenticate();
  void check_policy();
  void load_library();
  Reply send(const std::vector<std::string>& args);

  internal::SpaceUrl _url;
  std::string _password;  // from the URL or KELVORA_REDIS_PASSWORD
  Mode _mode;
  redisContext* _ctx = nullptr;
  MasterNews* const _news;
  uint64_t _epoch_seen = 0;  // the news' epoch when the connection was last made
  Synchronize _fd_lock;
  int _fd KELVORA_GUARDED_BY(_fd_lock) = -1;  // _ctx's socket, for interrupt()
  // The server it was last connected to ("HOST:PORT"), kept once dropped.
  std::string _peer KELVORA_GUARDED_BY(_fd_lock);
};

// The library's version, as written in its source.
int library_version();

}  // namespace redis
}  // namespace kelvora
