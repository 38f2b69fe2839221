// SPDX-License-Identifier: Apache-2.0
// SIGPIPE held back around writes to a server socket. Internal to the Redis
// backend.
#pragma once

#include <signal.h>
#include <time.h>

namespace kelvora {
namespace redis {

// Blocks SIGPIPE on the calling thread for its scope: a write to a server
// that went away fails (EPIPE) instead of ending the process, and the
// program's own handling of SIGPIPE is untouched. After a failed write
// (failed()), the SIGPIPE it raised is discarded on leaving, unless the
// thread had SIGPIPE blocked already (it then stays pending, as it would
// without this guard). Two system calls when nothing fails.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&_pipe);
    sigaddset(&_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
  }
  ~SigpipeBlocked() {
    if (_failed && sigismember(&_old, SIGPIPE) == 0) {
      const timespec zero{0, 0};
      while (sigtimedwait(&_pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  // A write under this guard failed: it may have raised SIGPIPE.
  void failed() { _failed = true; }

 private:
  sigset_t _pipe;
  sigset_t _old;
  bool _failed = false;
};

}  // namespace redis
}  // namespace kelvora
