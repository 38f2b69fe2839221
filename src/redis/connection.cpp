#include "connection.h"

#include <signal.h>
#include <sys/time.h>

#include <stdexcept>

namespace kelvora {
namespace redis {

namespace {

constexpr int kConnectTimeoutMs = 1000;
// A command that takes longer means the server is gone or stuck.
constexpr int kCommandTimeoutMs = 10000;

// Blocks SIGPIPE on the calling thread for its scope and discards one raised
// meanwhile: a write to a server that went away fails (EPIPE) instead of
// ending the process, and the program's own handling of SIGPIPE is untouched.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    _was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
  }
  ~SigpipeBlocked() {
    if (!_was_pending) {
      const timespec zero{0, 0};
      while (sigtimedwait(&_pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t _pipe;
  sigset_t _old;
  bool _was_pending;
};

timeval to_timeval(int ms) {
  return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

Connection::Connection(const internal::SpaceUrl& url, Mode mode) : _url(url), _mode(mode) {}

Connection::~Connection() {
  drop();
}

void Connection::drop() {
  if (_ctx != nullptr) redisFree(_ctx);
  _ctx = nullptr;
}

void Connection::fail(const std::string& what) {
  std::string reason = what;
  if (_ctx != nullptr && _ctx->err != 0) reason += std::string(": ") + _ctx->errstr;
  drop();
  throw SpaceUnavailable("kelvora: the space server " + _url.text + " cannot be reached (" +
                         reason + ")");
}

void Connection::ensure() {
  if (_ctx != nullptr) return;
  const timeval connect_timeout = to_timeval(kConnectTimeoutMs);
  if (_url.kind == internal::SpaceUrl::Kind::unix_socket)
    _ctx = redisConnectUnixWithTimeout(_url.path.c_str(), connect_timeout);
  else
    _ctx = redisConnectWithTimeout(_url.host.c_str(), _url.port, connect_timeout);
  if (_ctx == nullptr) throw std::bad_alloc();
  if (_ctx->err != 0) fail("connect");
  if (_mode == Mode::subscriber) {
    // Blocking reads without a timeout: messages may be far apart. Over TCP,
    // keep-alive probes notice a peer that vanished without closing.
    if (_url.kind == internal::SpaceUrl::Kind::tcp && redisEnableKeepAlive(_ctx) != REDIS_OK)
      fail("keep-alive");
    return;
  }
  redisSetTimeout(_ctx, to_timeval(kCommandTimeoutMs));
  if (_url.db != 0) call_ok({"SELECT", std::to_string(_url.db)});
  // A restarted server has lost the library; loading it again is harmless.
  call_ok({"FUNCTION", "LOAD", "REPLACE", kFunctionLibrary});
}

Reply Connection::call(const std::vector<std::string>& args) {
  ensure();
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  SigpipeBlocked no_sigpipe;
  void* reply = redisCommandArgv(_ctx, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (reply == nullptr) fail(args.empty() ? "command" : args[0]);
  return Reply(static_cast<redisReply*>(reply));
}

Reply Connection::call_ok(const std::vector<std::string>& args) {
  Reply reply = call(args);
  if (reply->type == REDIS_REPLY_ERROR)
    throw std::runtime_error("kelvora: the space server " + _url.text + " refused " + args[0] +
                             ": " + std::string(reply->str, reply->len));
  return reply;
}

Reply Connection::next() {
  void* reply = nullptr;
  if (_ctx == nullptr || redisGetReply(_ctx, &reply) != REDIS_OK || reply == nullptr)
    fail("subscription");
  return Reply(static_cast<redisReply*>(reply));
}

}  // namespace redis
}  // namespace kelvora
