// One connection to the space's server: connects on demand, loads the
// function library, and turns I/O failures into SpaceUnavailable.
//
// Thread safety: none; each connection is used by one thread at a time (its
// owner's lock, or its one thread).
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "backend.h"

namespace kelvora {
namespace redis {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// The function library's source, embedded at build time.
extern const char* const kFunctionLibrary;

class Connection {
 public:
  enum class Mode { commands, subscriber };
  Connection(const internal::SpaceUrl& url, Mode mode);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects if needed: selects the database and (re)loads the function
  // library for commands. Throws SpaceUnavailable, leaving it disconnected.
  void ensure();
  bool connected() const { return _ctx != nullptr; }
  void drop();

  // Sends one command (binary-safe arguments) and returns its reply, which
  // may be an error reply. Throws SpaceUnavailable on an I/O failure and
  // drops the connection.
  Reply call(const std::vector<std::string>& args);
  // As call(), and throws std::runtime_error for an error reply.
  Reply call_ok(const std::vector<std::string>& args);

  // Subscriber mode: blocks for the next message. Throws SpaceUnavailable.
  Reply next();

  // The text used in messages: the URL as given.
  const std::string& where() const { return _url.text; }

 private:
  [[noreturn]] void fail(const std::string& what);

  internal::SpaceUrl _url;
  Mode _mode;
  redisContext* _ctx = nullptr;
};

}  // namespace redis
}  // namespace kelvora
