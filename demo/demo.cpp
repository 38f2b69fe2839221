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

#include "kelvora/kelvora.h"

namespace kelvora_demo {

using kelvora::Agent;
using kelvora::SpaceIterator;
using kelvora::Synchronize;

// Held by the reader around each line it prints.
static Synchronize sync;

// The part that an A owns.
class B {
 public:
  explicit B(int owner) : id(owner) {}
  ~B() {}

 private:
  [[maybe_unused]] int id;  // the number of the A that created it
};

// A numbered value that prints a line when made by its default constructor
// and whenever any instance is destroyed. A copy keeps its source's number,
// prints nothing when made and owns a B of its own, so no B is released twice.
class A {
 public:
  A() : _id(++id), b(new B(_id)) { std::cout << _id << "created" << std::endl; }
  A(const A& other) : _id(other._id), b(other.b != nullptr ? new B(*other.b) : nullptr) {}
  A& operator=(const A& other) {
    if (this != &other) {
      B* copy = other.b != nullptr ? new B(*other.b) : nullptr;
      delete b;
      b = copy;
      _id = other._id;
    }
    return *this;
  }
  ~A() {
    delete b;
    b = nullptr;
    std::cout << _id << "destroyed" << std::endl;
  }

  // A new, default-constructed A on the heap, owned by the caller.
  A& clone() { return *new A(); }

 private:
  friend struct kelvora::Codec<A>;
  // A copy that crossed from another process: prints nothing when made.
  A(int number, bool owns_b) : _id(number), b(owns_b ? new B(number) : nullptr) {}

  static int id;
  int _id;

 public:
  B* b;
};

int A::id = 0;

}  // namespace kelvora_demo

// On a space shared with other processes (KELVORA_SPACE), an A crosses as its
// number and whether it owns a B.
template <>
struct kelvora::Codec<kelvora_demo::A> {
  static std::string type_name() { return "kelvora-demo.A"; }
  static std::string encode(const kelvora_demo::A& a) {
    return Codec<int32_t>::encode(a._id) + (a.b != nullptr ? '\1' : '\0');
  }
  static kelvora_demo::A decode(const std::string& bytes) {
    if (bytes.size() != 5) throw CodecError("kelvora-demo: an A needs 5 bytes");
    return kelvora_demo::A(Codec<int32_t>::decode(bytes.substr(0, 4)), bytes[4] != '\0');
  }
};

namespace kelvora_demo {

// The writer: a fresh A into block "a" at every whole second.
class MyAgent1 : public Agent {
 public:
  explicit MyAgent1(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { timer_attach(1000, 1000, 1000); }
  void sense_select_act(int) override {
    A a;
    A& copy = a.clone();  // never released, by design
    try {
      space_write("a", copy, 1500, 1.0f);
    } catch (const kelvora::SpaceUnavailable&) {
      // A shared space's server is away; the backend has said so.
    }
  }
};

// The reader: subscribed to every block name, with matching sets.
class MyAgent2 : public Agent {
 public:
  explicit MyAgent2(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { trigger_attach("*", TRIGGER_MATCHING); }
  void sense_select_act(int pid) override {
    delay(500);
    SpaceIterator<A> it;
    try {
      for (it = space_read_begin(pid); it != space_read_end(pid); it++) {
        sync.lock();
        std::cout << (it->value.b == nullptr ? "JE ZLE" : "JE DOBRE") << std::endl;
        sync.unlock();
      }
    } catch (const kelvora::SpaceUnavailable&) {
      // As for the writer.
    }
  }
};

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
