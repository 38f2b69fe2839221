// SPDX-License-Identifier: Apache-2.0
// One connection to the space's server: connects on demand (through the
// sentinels for a sentinel URL, always to the master they name, checked with
// ROLE), authenticates, selects the database, and for commands checks the
// eviction policy and loads the function library when it is missing or
// older. I/O failures become CallFailed, which says whether the request may
// have reached the server.
//
// Thread safety: none; each connection is used by one thread at a time (its
// owner's lock, or its one thread).
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/backend.h"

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

class Connection {
 public:
  enum class Mode { commands, subscriber };
  Connection(const internal::SpaceUrl& url, Mode mode);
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

  // The text used in messages: the URL as given, its password hidden.
  const std::string& where() const { return _url.text; }

 private:
  [[noreturn]] void fail(const std::string& what, bool sent = false, bool timed_out = false);
  [[noreturn]] void refuse(const std::string& what);
  void open(const std::string& host, int port);
  void find_master();
  void authenticate();
  void check_policy();
  void load_library();
  Reply send(const std::vector<std::string>& args);

  internal::SpaceUrl _url;
  std::string _password;  // from the URL or KELVORA_REDIS_PASSWORD
  Mode _mode;
  redisContext* _ctx = nullptr;
};

// The library's version, as written in its source.
int library_version();

}  // namespace redis
}  // namespace kelvora
