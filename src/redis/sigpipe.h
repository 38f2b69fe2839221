// SPDX-License-Identifier: Apache-2.0
// SIGPIPE held back around writes to a server socket. Internal to the Redis
// backend.
#pragma once

#include <signal.h>
#include <time.h>

namespace kelvora {
namespace redis {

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

}  // namespace redis
}  // namespace kelvora
