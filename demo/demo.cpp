// SPDX-License-Identifier: Apache-2.0
// The demonstration: a writer agent stores a fresh A in block "a" once a
// second; a reader agent subscribed to every block name reports, half a second
// after each wake-up, whether each stored value still owns its B. The first
// key press stops the writer, the second ends the program.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "demo_agents.h"
#include "kelvora/kelvora.h"

namespace kelvora_demo {

// The signals that end the program by default and come from the keyboard
// (Ctrl-C, Ctrl-\), the terminal (hang-up), a closed output pipe, abort() or
// another process. Left out: SIGKILL and SIGSTOP (they cannot be caught), the
// fault signals that a faulting instruction raises (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS: the sanitizers report through them), the stop
// signals (the program does not end) and the real-time signals (the C
// library and the sanitizers keep some for themselves).
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                                  SIGALRM, SIGUSR1, SIGUSR2, SIGABRT, SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};

// Key presses from standard input. On a terminal, keys are read one at a time
// without echo and without waiting for Enter, and the terminal's settings are
// put back as they were at exit and when one of kEndingSignals ends the
// program: its handler restores them, then the signal is raised again with
// its default action, so the program still ends as that signal says (a core
// dump for SIGQUIT and SIGABRT). A signal that was ignored when the program
// started (nohup, a background job) stays ignored. Otherwise every byte is a
// key press, and so is end of input (or a read error), so a closed input
// never blocks the program.
class Keyboard {
 public:
  Keyboard() {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    raw = true;
    struct sigaction action {};
    action.sa_handler = &Keyboard::restore_and_reraise;
    // One handler at a time: another ending signal waits until this one has
    // restored the terminal and re-raised.
    sigemptyset(&action.sa_mask);
    for (int sig : kEndingSignals)
      sigaddset(&action.sa_mask, sig);
    for (int sig : kEndingSignals) {
      struct sigaction before {};
      if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
      sigaction(sig, &action, nullptr);
    }
    termios keys = saved;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &keys);
  }
  ~Keyboard() {
    if (raw) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  }

  void wait_key() {
    char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  // Only async-signal-safe calls. The re-raised signal is blocked until the
  // handler returns, then its default action ends the process.
  static void restore_and_reraise(int sig) {
    const int saved_errno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
  }

  static termios saved;
  bool raw = false;
};

termios Keyboard::saved;

// Ends all console output: whatever runs after this (a reader step still in
// progress while the agents are destroyed) prints nothing.
void silence_output() {
  sync.lock();
  std::cout.flush();
  std::fflush(stdout);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  sync.unlock();
}

}  // namespace kelvora_demo

int main() {
  using namespace kelvora_demo;
  Keyboard keyboard;
  {
    kelvora::Started<MyAgent1> a1("");
    kelvora::Started<MyAgent2> a2("");
    keyboard.wait_key();
    a1.kill();
    keyboard.wait_key();
    silence_output();
  }  // a2, then a1, destroyed: each waits for a step in progress, if any
  return 0;
}
