// SPDX-License-Identifier: Apache-2.0
#include "sentinel_watch.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstring>
#include <new>
#include <thread>

#include "connection.h"
#include "kelvora/thread.h"
#include "sigpipe.h"

namespace kelvora {
namespace redis {

namespace {

// Keeps one detached thread going round the configured sentinels until the process ends. For each
// one, listen_to connects, subscribes and stays in a blocking read loop until the connection
// fails; a matching announcement is cut down to the new address and passed to the callback on that
// same thread. Its return value tells the outer loop whether a round reached any sentinel, and so
// whether the longer pause is added.
constexpr int kConnectTimeoutMs = 1000;
constexpr int kRetryPauseMs = 100;   // before the next sentinel
constexpr int kRoundPauseMs = 1000;  // after every sentinel failed in turn

std::string text_of(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return std::string();
  return std::string(r->str, r->len);
}

// Listens on one sentinel until its connection fails. True if it subscribed.
bool listen_to(const std::pair<std::string, int>& sentinel, const std::string& master,
               const std::function<void(const std::string&)>& moved) {
  const timeval connect_timeout{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  redisContext* c =
      redisConnectWithTimeout(sentinel.first.c_str(), sentinel.second, connect_timeout);
  // Null means the context could not be allocated; a refused or timed-out connection returns a
  // context with err set, which still has to be freed.
  if (c == nullptr) throw std::bad_alloc();
  bool subscribed = false;
  if (c->err == 0) {
    // Announcements may be far apart: no read timeout; keep-alive probes
    // notice a sentinel that vanished without closing.
    redisSetTimeout(c, timeval{0, 0});
    redisEnableKeepAlive(c);
    SigpipeBlocked no_sigpipe;
    Reply ok(static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE +switch-master")));
    if (ok == nullptr) no_sigpipe.failed();
    subscribed = ok != nullptr && ok->type == REDIS_REPLY_ARRAY;
  }
  while (subscribed) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) break;
    Reply message(static_cast<redisReply*>(raw));
    if (message->type != REDIS_REPLY_ARRAY || message->elements != 3 ||
        text_of(message->element[0]) != "message")
      continue;
    // "MASTER OLD_HOST OLD_PORT NEW_HOST NEW_PORT"
    const std::string text = text_of(message->element[2]);
    if (text.compare(0, master.size() + 1, master + " ") != 0) continue;
    const size_t new_port = text.rfind(' ');
    // Works from the end: in "mymaster a 1 b 2" the last space is at 14 and the one before it at
    // 12, which gives "b:2".
    const size_t new_host = new_port == 0 ? std::string::npos : text.rfind(' ', new_port - 1);
    if (new_host == std::string::npos || new_host < master.size()) continue;
    moved(text.substr(new_host + 1, new_port - new_host - 1) + ":" + text.substr(new_port + 1));
  }
  redisFree(c);
  return subscribed;
}

}  // namespace

void watch_sentinels(const internal::SpaceUrl& url,
                     std::function<void(const std::string& to)> moved) {
  std::thread([url, moved = std::move(moved)] {
    for (;;) {
      bool any = false;
      for (const auto& sentinel : url.sentinels) {
        try {
          // The call stands left of || so that it runs even after an earlier sentinel in the round
          // succeeded.
          any = listen_to(sentinel, url.master, moved) || any;
        } catch (const std::bad_alloc&) {
        }
        delay(kRetryPauseMs);
      }
      if (!any) delay(kRoundPauseMs);
    }
  }).detach();
}

}  // namespace redis
}  // namespace kelvora
