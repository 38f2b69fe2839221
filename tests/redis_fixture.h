// SPDX-License-Identifier: Apache-2.0
// Test helpers for the Redis backend: a private redis-server on a Unix
// socket in a temporary directory (no TCP port, no persistence), started and
// stopped by its process id; child processes driven line by line; and a raw
// client for looking at the server directly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char** environ;

namespace kelvora_test {

// Starts `argv` with its standard input and output on pipes (standard error
// is inherited). The child is killed and reaped on destruction, and killed by
// the system if the thread that started it ends first.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // fork and exec rather than posix_spawn, to ask for SIGKILL when this
    // thread ends: a test or benchmark killed by a timeout or a signal
    // leaves no server behind. Only async-signal-safe calls after fork.
    const pid_t parent = getpid();
    _pid = fork();
    if (_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);  // the parent is already gone
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execve(args[0], args.data(), environ);
      _exit(127);
    }
    const int rc = _pid < 0 ? errno : 0;
    close(in[0]);
    close(out[1]);
    _to = in[1];
    _from = out[0];
    if (rc != 0) {
      _pid = -1;
      throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
  }
  ~Child() {
    if (_to >= 0) close(_to);
    kill_and_reap(SIGKILL);
    close(_from);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return _pid; }

  void send(const std::string& line) { send_bytes(line + "\n"); }
  void send_bytes(const std::string& text) {
    if (write(_to, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to the child");
  }

  // The next line of its output, without the newline; empty if none came
  // within `patience` or the output ended.
  std::string read_line(std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const size_t nl = _buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = _buffer.substr(0, nl);
        _buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd p{_from, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(_from, chunk, sizeof(chunk));
      if (n <= 0) return std::string();
      _buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that starts with `prefix`, skipping others.
  std::string read_line_starting(const std::string& prefix,
                                 std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      std::string line = read_line(left);
      if (line.empty() || line.compare(0, prefix.size(), prefix) == 0) return line;
    }
  }

  // Puts `line` back in front of the output not read yet.
  void unread(const std::string& line) { _buffer.insert(0, line + "\n"); }

  // Waits for the child to end by itself; its exit status, or -1.
  int wait_exit() {
    if (_pid <= 0) return -1;
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_and_reap(int sig) {
    if (_pid <= 0) return;
    kill(_pid, sig);
    int status;
    waitpid(_pid, &status, 0);
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
  int _to = -1;
  int _from = -1;
  std::string _buffer;
};

#ifdef KELVORA_REDIS_PEER
// Another process on the same space: the `redis_peer` program.
class Peer : public Child {
 public:
  explicit Peer(const std::string& url) : Child({KELVORA_REDIS_PEER, url}) {}

  uint32_t attach(const std::string& mask, int type) {
    send("attach " + mask + " " + std::to_string(type));
    const std::string line = read_line_starting("attached ");
    if (line.empty()) throw std::runtime_error("peer did not attach " + mask);
    return static_cast<uint32_t>(std::strtoul(line.c_str() + 9, nullptr, 10));
  }
  void write(const std::string& name, int value, int validity_ms, float priority) {
    send("write " + name + " " + std::to_string(value) + " " + std::to_string(validity_ms) + " " +
         std::to_string(priority));
    // Wake-up lines may come first: they are kept for the next reads.
    std::vector<std::string> before;
    for (std::string line = read_line(); line != "written"; line = read_line()) {
      if (line.empty() || line.compare(0, 6, "error ") == 0)
        throw std::runtime_error("peer write of " + name + ": " + line);
      before.push_back(line);
    }
    for (auto it = before.rbegin(); it != before.rend(); ++it)
      unread(*it);
  }
};

#endif

// A redis-server of its own for one test, on `socket()`; `extra` are more
// command-line settings (persistence, a password, a policy).
class RedisServer {
 public:
  explicit RedisServer(std::vector<std::string> extra = {}) : _extra(std::move(extra)) {
    char dir[] = "/tmp/kelvora-redis-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    _dir = dir;
    _socket = _dir + "/redis.sock";
    start();
  }
  ~RedisServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);  // with any persistence files
  }

  const std::string& socket() const { return _socket; }
  const std::string& dir() const { return _dir; }
  pid_t pid() const { return _server == nullptr ? -1 : _server->pid(); }
  std::string url() const { return "redis+unix://" + _socket; }

  // Starts the server on the same socket and waits until it accepts
  // connections (it says so on its output).
  void start() {
    std::vector<std::string> argv{
        KELVORA_REDIS_SERVER, "--port", "0",     "--unixsocket", _socket,      "--save", "",
        "--appendonly",       "no",     "--dir", _dir,           "--loglevel", "notice"};
    argv.insert(argv.end(), _extra.begin(), _extra.end());
    _server = std::make_unique<Child>(argv);
    for (;;) {
      const std::string line = _server->read_line(kPatience);
      if (line.empty()) throw std::runtime_error("redis-server did not start");
      if (line.find("ready to accept connections") != std::string::npos) break;
    }
    // Its later output is not read; it writes little (its pipe holds 64 KiB).
  }

  // Stalls the server (SIGSTOP) and lets it go on (SIGCONT).
  void pause() { kill(_server->pid(), SIGSTOP); }
  void resume() { kill(_server->pid(), SIGCONT); }

  // Stops the server by its process id (SIGKILL: it goes away at once).
  void stop(int sig = SIGKILL) {
    if (_server != nullptr) _server->kill_and_reap(sig);
    _server.reset();
  }

 private:
  std::vector<std::string> _extra;
  std::string _dir;
  std::string _socket;
  std::unique_ptr<Child> _server;
};

// A primary, two replicas and three sentinels on loopback TCP, in a
// temporary directory: `down-after-milliseconds` 1000, replicas that sync at
// once (`repl-diskless-sync-delay 0`), nothing saved.
class SentinelGroup {
 public:
  SentinelGroup() {
    char dir[] = "/tmp/kelvora-sentinel-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    _dir = dir;
    for (int& p : _ports)
      p = free_port();
    for (int i = 0; i < 3; ++i)
      _servers.push_back(server(_ports[i], i == 0 ? -1 : _ports[0]));
    wait_for_replicas(_ports[0], 2);
    for (int i = 0; i < 3; ++i) {
      const std::string conf = _dir + "/sentinel" + std::to_string(i) + ".conf";
      FILE* f = std::fopen(conf.c_str(), "w");
      if (f == nullptr) throw std::runtime_error("sentinel config");
      std::fprintf(f,
                   "port %d\nbind 127.0.0.1\ndir %s\nsentinel monitor main 127.0.0.1 %d 2\n"
                   "sentinel down-after-milliseconds main 1000\n"
                   "sentinel failover-timeout main 4000\nsentinel parallel-syncs main 2\n",
                   _ports[3 + i], _dir.c_str(), _ports[0]);
      std::fclose(f);
      _sentinels.push_back(
          start({KELVORA_REDIS_SERVER, conf, "--sentinel", "--loglevel", "notice"}, "+monitor"));
    }
    // Ready once every sentinel knows both replicas and the other sentinels.
    for (int i = 0; i < 3; ++i)
      wait_for(_ports[3 + i], "SENTINEL master main", {"num-slaves", "num-other-sentinels"}, 2);
  }
  ~SentinelGroup() {
    _sentinels.clear();
    _servers.clear();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
  }

  std::string url(const std::string& query = "") const {
    std::string u = "redis+sentinel://";
    for (int i = 0; i < 3; ++i)
      u += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(_ports[3 + i]);
    return u + "/main" + query;
  }
  int port(int server) const { return _ports[server]; }
  // Kills server `i` (0: the first primary) at once.
  void kill_server(int i) { _servers[static_cast<size_t>(i)]->kill_and_reap(SIGKILL); }
  // Stalls server `i` (SIGSTOP: its connections stay open and silent) and
  // lets it go on (SIGCONT).
  void pause_server(int i) { kill(_servers[static_cast<size_t>(i)]->pid(), SIGSTOP); }
  void resume_server(int i) { kill(_servers[static_cast<size_t>(i)]->pid(), SIGCONT); }

  // The connections that server `i` holds for clients other than the
  // sentinels, its replicas and master, and this query itself.
  int client_connections(int i) {
    redisContext* c = redisConnect("127.0.0.1", _ports[i]);
    if (c == nullptr || c->err != 0) throw std::runtime_error("server connection");
    auto* r = static_cast<redisReply*>(redisCommand(c, "CLIENT LIST"));
    int n = -1;
    if (r != nullptr && r->type == REDIS_REPLY_STRING) {
      n = 0;
      std::istringstream lines(std::string(r->str, r->len));
      for (std::string line; std::getline(lines, line);) {
        const bool replication = line.find(" flags=S") != std::string::npos ||
                                 line.find(" flags=M") != std::string::npos;
        const bool sentinel = line.find(" name=sentinel-") != std::string::npos;
        const bool self = line.find(" cmd=client|list") != std::string::npos;
        n += !line.empty() && !replication && !sentinel && !self;
      }
    }
    if (r != nullptr) freeReplyObject(r);
    redisFree(c);
    return n;
  }

  // The port of the master the sentinels name now.
  int master_port() {
    redisContext* c = redisConnect("127.0.0.1", _ports[3]);
    if (c == nullptr || c->err != 0) throw std::runtime_error("sentinel connection");
    auto* r = static_cast<redisReply*>(redisCommand(c, "SENTINEL get-master-addr-by-name main"));
    const int port = r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2
                         ? std::atoi(r->element[1]->str)
                         : -1;
    if (r != nullptr) freeReplyObject(r);
    redisFree(c);
    return port;
  }

 private:
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& argv, const char* ready) {
    auto child = std::make_unique<Child>(argv);
    for (;;) {
      const std::string line = child->read_line(kPatience);
      if (line.empty()) throw std::runtime_error("did not start: " + argv[1]);
      if (line.find(ready) != std::string::npos) return child;
    }
  }

  std::unique_ptr<Child> server(int port, int primary) {
    std::vector<std::string> argv{KELVORA_REDIS_SERVER,
                                  "--port",
                                  std::to_string(port),
                                  "--bind",
                                  "127.0.0.1",
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  _dir,
                                  "--repl-diskless-sync-delay",
                                  "0",
                                  "--dbfilename",
                                  "dump" + std::to_string(port) + ".rdb"};
    if (primary > 0) {
      argv.push_back("--replicaof");
      argv.push_back("127.0.0.1 " + std::to_string(primary));
    }
    return start(argv, "eady to accept connections");
  }

  // Polls `command` on `port` (a flat field/value reply) until every field in
  // `fields` is at least `at_least`.
  static void wait_for(int port, const char* command, const std::vector<std::string>& fields,
                       long at_least) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (c == nullptr || c->err != 0) throw std::runtime_error("sentinel connection");
    const auto give_up = std::chrono::steady_clock::now() + 3 * kPatience;
    for (;;) {
      auto* r = static_cast<redisReply*>(redisCommand(c, command));
      size_t ok = 0;
      for (size_t i = 0; r != nullptr && r->type == REDIS_REPLY_ARRAY && i + 1 < r->elements;
           i += 2) {
        for (const std::string& f : fields)
          ok += f == r->element[i]->str && std::atol(r->element[i + 1]->str) >= at_least;
      }
      if (r != nullptr) freeReplyObject(r);
      if (ok == fields.size()) break;
      if (std::chrono::steady_clock::now() > give_up) {
        redisFree(c);
        throw std::runtime_error("the sentinels did not find each other");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    redisFree(c);
  }

  static void wait_for_replicas(int port, int count) {
    redisContext* c = redisConnect("127.0.0.1", port);
    if (c == nullptr || c->err != 0) throw std::runtime_error("primary connection");
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "WAIT %d 100", count));
      const long long n = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
      if (r != nullptr) freeReplyObject(r);
      if (n >= count) break;
      if (std::chrono::steady_clock::now() > give_up) {
        redisFree(c);
        throw std::runtime_error("replicas did not connect");
      }
    }
    redisFree(c);
  }

  std::string _dir;
  int _ports[6] = {};  // three servers, three sentinels
  std::vector<std::unique_ptr<Child>> _servers;
  std::vector<std::unique_ptr<Child>> _sentinels;
};

// A plain client of the server, for looking at what the backend stored.
class RawClient {
 public:
  explicit RawClient(const std::string& socket, const std::string& password = "") {
    _ctx = redisConnectUnix(socket.c_str());
    if (_ctx == nullptr || _ctx->err != 0) throw std::runtime_error("cannot connect to redis");
    if (!password.empty()) call({"AUTH", password});
  }
  ~RawClient() { redisFree(_ctx); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  struct Free {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Reply = std::unique_ptr<redisReply, Free>;

  Reply call(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    void* r = redisCommandArgv(_ctx, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (r == nullptr) throw std::runtime_error("redis command failed");
    return Reply(static_cast<redisReply*>(r));
  }
  long long integer(const std::vector<std::string>& args) { return call(args)->integer; }

  // Subscriber mode: the next message, or null once the connection is shut.
  Reply next() {
    void* r = nullptr;
    if (redisGetReply(_ctx, &r) != REDIS_OK) return nullptr;
    return Reply(static_cast<redisReply*>(r));
  }
  void shut() { shutdown(_ctx->fd, SHUT_RDWR); }
  redisContext* context() { return _ctx; }

 private:
  redisContext* _ctx;
};

// Every wake-up message the server publishes to any process: an exact record
// (a monitor keeps only the last trigger; this keeps them all).
struct ServerWake {
  long process;    // the operating system's id of the woken process
  uint32_t proxy;  // the woken proxy's pid in that process
};

class WakeRecorder {
 public:
  explicit WakeRecorder(const std::string& socket) : _client(socket) {
    auto reply = _client.call({"PSUBSCRIBE", "kelvora:w:*"});
    if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY)
      throw std::runtime_error("psubscribe");
    _thread = std::thread([this] { record(); });
  }
  ~WakeRecorder() {
    _client.shut();
    _thread.join();
  }

  EventLog<ServerWake>& wakes() { return _wakes; }

  // How many recorded wake-ups woke `proxy` of `process`.
  size_t count(long process, uint32_t proxy) {
    size_t n = 0;
    for (const ServerWake& w : _wakes.snapshot())
      n += w.process == process && w.proxy == proxy;
    return n;
  }

 private:
  void record() {
    while (auto message = _client.next()) {
      if (message->type != REDIS_REPLY_ARRAY || message->elements != 4) continue;
      // Channel kelvora:w:HOST.PID.RANDOM; payload: comma-separated pids, or
      // for an expiry e:DEADLINE:PIDS:NAME.
      const std::string channel(message->element[2]->str, message->element[2]->len);
      std::string payload(message->element[3]->str, message->element[3]->len);
      if (payload.compare(0, 2, "e:") == 0) {
        const size_t from = payload.find(':', 2) + 1;
        payload = payload.substr(from, payload.find(':', from) - from);
      }
      const size_t last_dot = channel.rfind('.');
      const size_t pid_dot = channel.rfind('.', last_dot - 1);
      const long process = std::strtol(channel.c_str() + pid_dot + 1, nullptr, 10);
      for (size_t at = 0; at < payload.size();) {
        size_t comma = payload.find(',', at);
        if (comma == std::string::npos) comma = payload.size();
        _wakes.add(
            {process, static_cast<uint32_t>(std::strtoul(payload.c_str() + at, nullptr, 10))});
        at = comma + 1;
      }
    }
  }

  RawClient _client;
  EventLog<ServerWake> _wakes;
  std::thread _thread;
};

}  // namespace kelvora_test
