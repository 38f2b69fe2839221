// SPDX-License-Identifier: Apache-2.0
#include "connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sigpipe.h"

namespace kelvora {
namespace redis {

namespace {

constexpr int kConnectTimeoutMs = 1000;
// A command that takes longer means the server is gone or stuck: 10 s, or
// KELVORA_REDIS_TIMEOUT_MS.
int command_timeout_ms() {
  static const int timeout = [] {
    const char* env = std::getenv("KELVORA_REDIS_TIMEOUT_MS");
    const int ms = env == nullptr ? 0 : std::atoi(env);
    return ms > 0 ? ms : 10000;
  }();
  return timeout;
}

timeval to_timeval(int ms) {
  return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Eviction policies under which no key of the space can be evicted: it
// gives no key an expiry, so the volatile-* policies evict none of them.
bool keeps_every_key(const std::string& policy) {
  return policy == "noeviction" || policy.compare(0, 9, "volatile-") == 0;
}

std::string text_of(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return std::string();
  return std::string(r->str, r->len);
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

int library_version() {
  static const int version = [] {
    const char* at = std::strstr(kFunctionLibrary, "local VERSION = ");
    return at == nullptr ? 0 : std::atoi(at + 16);
  }();
  return version;
}

Connection::Connection(const internal::SpaceUrl& url, Mode mode, MasterNews* news)
    : _url(url), _password(url.password), _mode(mode), _news(news) {
  if (_password.empty()) {
    if (const char* env = std::getenv("KELVORA_REDIS_PASSWORD")) _password = env;
  }
}

Connection::~Connection() {
  drop();
}

void Connection::drop() {
  if (_ctx == nullptr) return;
  {
    internal::Locked fd(_fd_lock);
    _fd = -1;  // withdrawn before the socket is closed
  }
  redisFree(_ctx);
  _ctx = nullptr;
}

void Connection::publish_fd(const std::string& peer) {
  internal::Locked fd(_fd_lock);
  _fd = _ctx->fd;
  _peer = peer;
}

void Connection::interrupt(const std::string& to) {
  internal::Locked fd(_fd_lock);
  if (_fd >= 0 && _peer != to) shutdown(_fd, SHUT_RDWR);
}

bool Connection::outdated() {
  if (_news == nullptr) return false;
  const uint64_t epoch = _news->epoch();
  if (epoch == _epoch_seen) return false;
  std::string peer;
  {
    internal::Locked fd(_fd_lock);
    peer = _peer;
  }
  if (_news->address() != peer) return true;
  _epoch_seen = epoch;  // already on the announced master
  return false;
}

void Connection::fail(const std::string& what, bool sent, bool timed_out) {
  std::string reason = what;
  if (timed_out)
    reason += ": no answer within " + std::to_string(command_timeout_ms()) + " ms";
  else if (_ctx != nullptr && _ctx->err != 0)
    reason += std::string(": ") + _ctx->errstr;
  drop();
  throw CallFailed("kelvora: the space server " + _url.text + " cannot be reached (" + reason + ")",
                   sent, timed_out);
}

void Connection::refuse(const std::string& what) {
  drop();
  throw std::runtime_error("kelvora: the space server " + _url.text + " " + what);
}

void Connection::open(const std::string& host, int port) {
  const timeval connect_timeout = to_timeval(kConnectTimeoutMs);
  _ctx = redisConnectWithTimeout(host.c_str(), port, connect_timeout);
  if (_ctx == nullptr) throw std::bad_alloc();
  if (_ctx->err != 0) fail("connect");
  publish_fd(host + ":" + std::to_string(port));
  redisSetTimeout(_ctx, to_timeval(command_timeout_ms()));
}

// Asks each sentinel in turn for the master's address and keeps the first
// that answers ROLE as a master: a restarted old master stays writable for a
// while before the sentinels turn it into a replica.
void Connection::find_master() {
  std::string why = "no sentinel answered";
  for (const auto& sentinel : _url.sentinels) {
    redisContext* s = redisConnectWithTimeout(sentinel.first.c_str(), sentinel.second,
                                              to_timeval(kConnectTimeoutMs));
    if (s == nullptr) throw std::bad_alloc();
    if (s->err == 0) redisSetTimeout(s, to_timeval(kConnectTimeoutMs));
    Reply addr;
    if (s->err == 0)
      addr.reset(static_cast<redisReply*>(redisCommand(s, "SENTINEL get-master-addr-by-name %b",
                                                       _url.master.data(), _url.master.size())));
    redisFree(s);
    if (addr == nullptr || addr->type != REDIS_REPLY_ARRAY || addr->elements != 2) {
      if (addr != nullptr && addr->type != REDIS_REPLY_ARRAY)
        why = "the sentinels do not know master " + _url.master;
      continue;
    }
    const std::string host = text_of(addr->element[0]);
    const int port = std::atoi(text_of(addr->element[1]).c_str());
    try {
      open(host, port);
      authenticate();
      Reply role(static_cast<redisReply*>(redisCommand(_ctx, "ROLE")));
      if (role != nullptr && role->type == REDIS_REPLY_ARRAY && role->elements > 0 &&
          text_of(role->element[0]) == "master")
        return;
      why = "the master the sentinels name (" + host + ":" + std::to_string(port) +
            ") is not a master yet";
      drop();
    } catch (const SpaceUnavailable&) {
      why = "the master the sentinels name (" + host + ":" + std::to_string(port) +
            ") cannot be reached";
    }
  }
  drop();
  throw CallFailed("kelvora: the space server " + _url.text + " cannot be reached (" + why + ")",
                   false, false);
}

void Connection::authenticate() {
  if (_password.empty() && _url.user.empty()) return;
  std::vector<std::string> args{"AUTH"};
  if (!_url.user.empty()) args.push_back(_url.user);
  args.push_back(_password);
  Reply reply = send(args);
  if (reply->type == REDIS_REPLY_ERROR)
    refuse("refused the credentials" +
           (_url.user.empty() ? std::string() : " of user \"" + _url.user + "\"") + ": " +
           text_of(reply.get()));
}

void Connection::check_policy() {
  Reply reply = send({"CONFIG", "GET", "maxmemory-policy"});
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return;  // not allowed to look
  const std::string policy = text_of(reply->element[1]);
  if (!keeps_every_key(policy))
    refuse("has maxmemory-policy " + policy +
           ", which can evict the space's keys; set noeviction (or a volatile-* policy)");
}

// Loads the library when the server lacks it or holds an older version;
// refuses a newer one, so that processes of two versions never replace each
// other's library in turn.
void Connection::load_library() {
  const int ours = library_version();
  for (int attempt = 0; attempt < 3; ++attempt) {
    Reply version = send({"FCALL", "kelvora_version", "0"});
    if (version->type == REDIS_REPLY_INTEGER) {
      if (version->integer == ours) return;
      if (version->integer > ours)
        refuse("holds version " + std::to_string(version->integer) +
               " of the space's function library, newer than this program's (" +
               std::to_string(ours) + ")");
      Reply loaded = send({"FUNCTION", "LOAD", "REPLACE", kFunctionLibrary});
      if (loaded->type == REDIS_REPLY_ERROR)
        refuse("refused FUNCTION LOAD: " + text_of(loaded.get()));
      continue;
    }
    const std::string error = text_of(version.get());
    if (starts_with(error, "NOAUTH"))
      refuse("needs a password (in the URL or KELVORA_REDIS_PASSWORD): " + error);
    if (!starts_with(error, "ERR Function not found")) refuse("refused FCALL: " + error);
    Reply loaded = send({"FUNCTION", "LOAD", kFunctionLibrary});
    if (loaded->type != REDIS_REPLY_ERROR) return;
    const std::string load_error = text_of(loaded.get());
    if (load_error.find("already exists") == std::string::npos)
      refuse("refused FUNCTION LOAD: " + load_error);
    // Another process loaded it meanwhile, or a library older than the
    // version check is there: look again, then replace the older one.
    Reply again = send({"FCALL", "kelvora_version", "0"});
    if (again->type == REDIS_REPLY_INTEGER) continue;
    Reply replaced = send({"FUNCTION", "LOAD", "REPLACE", kFunctionLibrary});
    if (replaced->type == REDIS_REPLY_ERROR)
      refuse("refused FUNCTION LOAD: " + text_of(replaced.get()));
  }
}

// A failover announced while the connection is being made (after the epoch
// was read) makes it again: either interrupt() found the socket published,
// or the epoch it raised first is seen here.
void Connection::ensure() {
  if (_ctx != nullptr) return;
  for (int attempt = 0;; ++attempt) {
    _epoch_seen = _news == nullptr ? 0 : _news->epoch();
    connect();
    if (!outdated() || attempt == 2) return;
    drop();
  }
}

void Connection::connect() {
  if (_url.kind == internal::SpaceUrl::Kind::sentinel) {
    find_master();
  } else if (_url.kind == internal::SpaceUrl::Kind::unix_socket) {
    _ctx = redisConnectUnixWithTimeout(_url.path.c_str(), to_timeval(kConnectTimeoutMs));
    if (_ctx == nullptr) throw std::bad_alloc();
    if (_ctx->err != 0) fail("connect");
    publish_fd(_url.path);
    redisSetTimeout(_ctx, to_timeval(command_timeout_ms()));
    authenticate();
  } else {
    open(_url.host, _url.port);
    authenticate();
  }
  if (_mode == Mode::subscriber) {
    // Blocking reads without a timeout: messages may be far apart. Over TCP,
    // keep-alive probes notice a peer that vanished without closing.
    redisSetTimeout(_ctx, timeval{0, 0});
    if (_url.kind != internal::SpaceUrl::Kind::unix_socket &&
        redisEnableKeepAlive(_ctx) != REDIS_OK)
      fail("keep-alive");
    if (_url.db != 0) send({"SELECT", std::to_string(_url.db)});
    return;
  }
  if (_url.db != 0) {
    Reply selected = send({"SELECT", std::to_string(_url.db)});
    if (selected->type == REDIS_REPLY_ERROR) refuse("refused SELECT: " + text_of(selected.get()));
  }
  check_policy();
  load_library();
}

Reply Connection::send(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto what = [&args] { return args.empty() ? std::string("command") : args[0]; };
  if (redisAppendCommandArgv(_ctx, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
      REDIS_OK)
    throw std::bad_alloc();
  bool written = true;
  {
    SigpipeBlocked no_sigpipe;  // only writes raise it
    int done = 0;
    while (done == 0 && written) {
      if (redisBufferWrite(_ctx, &done) != REDIS_OK) {
        no_sigpipe.failed();
        written = false;
      }
    }
  }
  if (!written) fail(what());
  void* reply = nullptr;
  if (redisGetReply(_ctx, &reply) != REDIS_OK || reply == nullptr) {
    // A read timeout is an I/O error of EAGAIN; a socket shut or closed is
    // another error (end of file, or a reset).
    const bool timed_out = _ctx->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
    fail(what(), true, timed_out);
  }
  return Reply(static_cast<redisReply*>(reply));
}

Reply Connection::call(const std::vector<std::string>& args) {
  if (_ctx != nullptr && outdated()) drop();  // made before the latest failover
  ensure();
  Reply reply = send(args);
  if (reply->type == REDIS_REPLY_ERROR && starts_with(text_of(reply.get()), "READONLY")) {
    // A master turned into a replica under this connection: nothing ran; the
    // next connection asks the sentinels again.
    drop();
    throw CallFailed("kelvora: the space server " + _url.text +
                         " cannot be reached (its master became a replica)",
                     false, false);
  }
  if (reply->type == REDIS_REPLY_ERROR && !args.empty() && args[0] == "FCALL" &&
      starts_with(text_of(reply.get()), "ERR Function not found")) {
    // The library was deleted or the server restarted under this
    // connection: nothing ran; load it and run once more.
    load_library();
    reply = send(args);
  }
  return reply;
}

Reply Connection::call_ok(const std::vector<std::string>& args) {
  Reply reply = call(args);
  if (reply->type == REDIS_REPLY_ERROR)
    throw std::runtime_error("kelvora: the space server " + _url.text + " refused " + args[0] +
                             ": " + text_of(reply.get()));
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
