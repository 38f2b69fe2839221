// SPDX-License-Identifier: Apache-2.0
// End-to-end runs of the demonstration program: its console lines, their order
// and timing, how key presses drive it through a pipe and through a
// pseudo-terminal, and that a terminal's settings are the same after a run,
// however it ends, as before it.
//
// Timing is read on CLOCK_MONOTONIC when each line arrives; bounds are a few
// hundred milliseconds wide so that they hold on a loaded machine and under
// the sanitizers, with which the program is built in those configurations.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

#ifndef KELVORA_DEMO_PATH
#error "KELVORA_DEMO_PATH must name the demonstration executable"
#endif

namespace {

using kelvora_test::now_ms;

int64_t mono_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How long a run may take to end after the key press (or signal) that ends
// it. Built with ThreadSanitizer, the program lingers a further second at exit
// (the sanitizer's default atexit_sleep_ms).
#if defined(__SANITIZE_THREAD__)
#define KELVORA_DEMO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVORA_DEMO_TSAN 1
#endif
#endif
#ifdef KELVORA_DEMO_TSAN
constexpr int64_t kExitBound = 2500;
#else
constexpr int64_t kExitBound = 1500;
#endif

struct Line {
  std::string text;
  int64_t at;    // arrival, CLOCK_MONOTONIC ms
  int64_t wall;  // arrival, CLOCK_REALTIME ms
};

bool is_value_line(const std::string& text) {
  auto ends_with = [&](const std::string& word) {
    return text.size() > word.size() &&
           text.compare(text.size() - word.size(), word.size(), word) == 0;
  };
  return ends_with("created") || ends_with("destroyed");
}

// The four value lines of writer tick k (1-based).
std::vector<std::string> tick_lines(int k) {
  if (k == 1) return {"1created", "2created", "2destroyed", "1destroyed"};
  const auto n = [](int v) { return std::to_string(v); };
  return {n(2 * k - 1) + "created", n(2 * k) + "created", n(2 * k - 2) + "destroyed",
          n(2 * k - 1) + "destroyed"};
}

std::string termios_differences(const termios& before, const termios& after) {
  std::string out;
  auto flag = [&](const char* name, tcflag_t a, tcflag_t b) {
    if (a != b)
      out += std::string(name) + " " + std::to_string(a) + " -> " + std::to_string(b) + "; ";
  };
  flag("c_iflag", before.c_iflag, after.c_iflag);
  flag("c_oflag", before.c_oflag, after.c_oflag);
  flag("c_cflag", before.c_cflag, after.c_cflag);
  flag("c_lflag", before.c_lflag, after.c_lflag);
  for (int i = 0; i < NCCS; ++i) {
    if (before.c_cc[i] != after.c_cc[i]) {
      out += "c_cc[" + std::to_string(i) + "] " + std::to_string(before.c_cc[i]) + " -> " +
             std::to_string(after.c_cc[i]) + "; ";
    }
  }
  return out;
}

// One run of the demonstration program. Output is gathered only while a
// collect_* or wait_exit call runs. The destructor kills and reaps a program
// that is still running, so a failed check never leaves it behind.
class DemoRun {
 public:
  enum class Console {
    kPipes,     // standard input, output and error on pipes of their own
    kTerminal,  // all three on the slave side of a new pseudo-terminal
  };

  // `ignored`: signals the program starts with ignored, as under nohup or in
  // a background job.
  explicit DemoRun(Console console, std::vector<int> ignored = {})
      : _terminal(console == Console::kTerminal), _ignored(std::move(ignored)) {
    // Writing a key to a program that has already ended must fail, not kill
    // the test. The child gets the default action back before exec.
    signal(SIGPIPE, SIG_IGN);
    // At exit LeakSanitizer lists the suppressions it used on standard error.
    // That list is no report; leaving it out keeps "standard error stays
    // empty" an exact check.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsan_options = lsan != nullptr ? lsan : "";
    if (lsan_options.find("print_suppressions") == std::string::npos) {
      setenv("LSAN_OPTIONS", (lsan_options + ":print_suppressions=0").c_str(), 1);
    }
    if (_terminal) {
      start_on_terminal();
    } else {
      start_on_pipes();
    }
  }

  ~DemoRun() {
    if (_pid > 0 && !_exited) {
      kill(_pid, SIGKILL);
      int status;
      while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (_in >= 0) close(_in);
    if (_out >= 0 && _out != _in) close(_out);
    if (_err >= 0) close(_err);
  }

  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  bool started() const { return _pid > 0; }
  pid_t pid() const { return _pid; }
  bool exited() const { return _exited; }
  int64_t started_at() const { return _started_at; }

  // The terminal's settings just before the program started.
  const termios& settings_before() const { return _before; }
  bool settings_now(termios* out) const { return tcgetattr(_out, out) == 0; }

  // Whether the program's main thread is blocked reading standard input, as
  // /proc/<pid>/syscall tells (the call's number, then its arguments). True
  // also where that file cannot be read, so that the wait below never hangs.
  bool reading_keys() const {
    std::ifstream syscall_file("/proc/" + std::to_string(_pid) + "/syscall");
    if (!syscall_file) return true;
    long number = -1;
    std::string fd;
    syscall_file >> number >> fd;
    return number == SYS_read && fd == "0x0";
  }

  // Writes key bytes to the program's input; returns the time of writing.
  int64_t press(const std::string& keys) {
    const int64_t at = mono_ms();
    EXPECT_EQ(write(_in, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()))
        << std::strerror(errno);
    return at;
  }

  void close_input() {
    ASSERT_FALSE(_terminal);
    close(_in);
    _in = -1;
  }

  // Gathers output until `done()` holds (true) or `deadline` passes (false).
  template <class Done>
  bool collect_until(int64_t deadline, Done done) {
    while (!done()) {
      const int64_t left = deadline - mono_ms();
      if (left <= 0) return false;
      pump(static_cast<int>(left < 10 ? left : 10));
    }
    return true;
  }

  // Gathers output until `deadline`: a wait through which nothing is
  // expected to happen, or the chosen time of the next key press.
  void collect_for(int64_t deadline) {
    collect_until(deadline, [] { return false; });
  }

  // Gathers output until the program has ended and its output is drained;
  // false if it is still running at `deadline`.
  bool wait_exit(int64_t deadline) {
    collect_until(deadline, [this] { return _exited && !_out_open && !_err_open; });
    return _exited;
  }

  size_t value_lines() const {
    size_t n = 0;
    for (const Line& line : lines)
      if (is_value_line(line.text)) ++n;
    return n;
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& line : lines)
      out.push_back(line.text);
    return out;
  }

  int status = 0;
  int64_t exited_at = 0;
  std::vector<Line> lines;  // complete output lines, end of line and '\r' removed
  std::string partial;      // output after the last end of line
  std::string errors;       // standard error (pipes only; a terminal merges it)

 private:
  void start_on_pipes() {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    _started_at = mono_ms();
    _pid = fork();
    if (_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      exec_demo();
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    _in = in[1];
    _out = out[0];
    _err = err[0];
    _out_open = _err_open = true;
    if (_pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  // The settings before the run are a cooked terminal as a shell leaves it,
  // but with VMIN and VTIME unlike the ones the program sets for its key
  // reads, so that a failure to put c_cc back shows.
  void start_on_terminal() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    termios settings;
    tcgetattr(slave, &settings);
    settings.c_lflag |= ICANON | ECHO;
    settings.c_cc[VMIN] = 5;
    settings.c_cc[VTIME] = 3;
    tcsetattr(slave, TCSANOW, &settings);
    // A pseudo-terminal's settings are those of its slave side; on Linux
    // tcgetattr on the master reads them, and keeps doing so once the
    // program has ended and the slave side is closed.
    tcgetattr(master, &_before);
    _started_at = mono_ms();
    _pid = fork();
    if (_pid == 0) {
      if (login_tty(slave) != 0) _exit(126);
      exec_demo();
    }
    close(slave);
    _in = _out = master;
    _out_open = true;
    if (_pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  // In the child. No core file from a run that a signal ends with one.
  [[noreturn]] void exec_demo() {
    signal(SIGPIPE, SIG_DFL);
    for (int sig : _ignored)
      signal(sig, SIG_IGN);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(KELVORA_DEMO_PATH, KELVORA_DEMO_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }

  // One round: waits up to `timeout_ms` for output, reads what is there,
  // then notes whether the program has ended.
  void pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (_out_open) fds[n++] = {_out, POLLIN, 0};
    if (_err_open) fds[n++] = {_err, POLLIN, 0};
    if (n == 0) {
      timespec pause{0, static_cast<long>(timeout_ms) * 1000000};
      nanosleep(&pause, nullptr);
    } else if (poll(fds, static_cast<nfds_t>(n), timeout_ms) > 0) {
      for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const bool is_out = fds[i].fd == _out;
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          if (is_out) {
            take_output(buffer, static_cast<size_t>(got));
          } else {
            errors.append(buffer, static_cast<size_t>(got));
          }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          // End of file on a pipe; EIO on a terminal whose slave side is
          // closed by everyone.
          (is_out ? _out_open : _err_open) = false;
        }
      }
    }
    if (!_exited && _pid > 0 && waitpid(_pid, &status, WNOHANG) == _pid) {
      _exited = true;
      exited_at = mono_ms();
    }
  }

  void take_output(const char* data, size_t size) {
    const int64_t at = mono_ms();
    const int64_t wall = now_ms();
    for (size_t i = 0; i < size; ++i) {
      if (data[i] == '\r') continue;
      if (data[i] == '\n') {
        lines.push_back({partial, at, wall});
        partial.clear();
      } else {
        partial += data[i];
      }
    }
  }

  const bool _terminal;
  const std::vector<int> _ignored;
  pid_t _pid = -1;
  int _in = -1;   // the program's input: a pipe's write end, or the master
  int _out = -1;  // the program's output: a pipe's read end, or the master
  int _err = -1;
  bool _out_open = false;
  bool _err_open = false;
  bool _exited = false;
  int64_t _started_at = 0;
  termios _before{};
};

void expect_exit_code_0(const DemoRun& run) {
  EXPECT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  if (WIFEXITED(run.status)) {
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
  }
}

void expect_nothing_printed(const DemoRun& run) {
  EXPECT_TRUE(run.lines.empty()) << "first line: " << run.lines.front().text;
  EXPECT_EQ(run.partial, "");
  EXPECT_EQ(run.errors, "");
}

// Sleeps until the wall clock is 200 ms into a second. Started there, the
// agents' set-up (about 100 ms after start) is well clear of the next whole
// second, the writer's first tick: the reader has subscribed by then and so
// hears of the first write too.
void start_of_second_plus_200ms() {
  const int64_t wall = now_ms();
  int64_t wait = 1200 - wall % 1000;
  if (wait >= 1000) wait -= 1000;
  timespec pause{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

// A whole run with keys through a pipe: three ticks, the first key 300 ms
// after the third tick's lines, the second key three seconds later.
TEST(DemoTest, PipedRunPrintsTicksThenOneLineAfterExpiryThenExits) {
  start_of_second_plus_200ms();
  DemoRun run(DemoRun::Console::kPipes);
  ASSERT_TRUE(run.started());
  const int64_t start = run.started_at();

  ASSERT_TRUE(run.collect_until(start + 3000 + kelvora_test::kPatience.count(),
                                [&] { return run.value_lines() >= 12; }))
      << "three ticks did not come; lines so far: " << run.lines.size();
  // The first key goes mid-second: 300 ms after the third tick's lines and so
  // about 700 ms before the fourth tick would be due. Whether the writer is
  // stopped before a tick is then never a close call.
  const int64_t tick3_last = run.lines.back().at;
  run.collect_for(tick3_last + 300);
  const int64_t key1 = run.press("k");
  // Long enough for the expiry of block "a" (1500 ms after the last write)
  // and the reader's 500 ms after it, with a second to spare.
  run.collect_for(key1 + 3000);
  const int64_t key2 = run.press("k");
  ASSERT_TRUE(run.wait_exit(key2 + kExitBound))
      << "still running " << kExitBound << " ms after the second key";
  expect_exit_code_0(run);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.partial, "");

  // Each tick: its four lines, then the reader's line; then the one line that
  // the expiry's wake-up brings, and nothing more.
  std::vector<std::string> expected;
  for (int k = 1; k <= 3; ++k) {
    for (const std::string& text : tick_lines(k))
      expected.push_back(text);
    expected.push_back("JE DOBRE");
  }
  expected.push_back("JE DOBRE");
  ASSERT_EQ(run.texts(), expected);

  const auto tick_first = [&](int k) -> const Line& {
    return run.lines[static_cast<size_t>(5 * (k - 1))];
  };
  ASSERT_LE(key1 - tick_first(3).at, 700) << "first key too late to tell which tick it stopped";

  // The first tick is the next whole second after the agents' start (~100 ms
  // in); later ticks follow a second apart, each at a whole second.
  EXPECT_GE(tick_first(1).at - start, 100);
  EXPECT_LE(tick_first(1).at - start, 1300);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("tick " + std::to_string(k));
    const Line& first = tick_first(k);
    EXPECT_LT(first.wall % 1000, 300) << "tick lines not at a whole second: " << first.wall;
    const size_t base = static_cast<size_t>(5 * (k - 1));
    EXPECT_LE(run.lines[base + 3].at - first.at, 300);
    const int64_t reader_delay = run.lines[base + 4].at - first.at;
    EXPECT_GE(reader_delay, 300);
    EXPECT_LE(reader_delay, 900);
    if (k > 1) {
      const int64_t period = first.at - tick_first(k - 1).at;
      EXPECT_GE(period, 700);
      EXPECT_LE(period, 1300);
    }
  }
  // The expiry comes 1500 ms after the last write; the reader prints 500 ms
  // after waking.
  const Line& after_expiry = run.lines.back();
  EXPECT_GT(after_expiry.at, key1);
  EXPECT_GE(after_expiry.at - tick_first(3).at, 1700);
  EXPECT_LE(after_expiry.at - tick_first(3).at, 2700);
  EXPECT_LT(after_expiry.at, key2);
  EXPECT_LE(run.exited_at - key2, kExitBound);
}

// Both key presses at once, before any tick: in whatever form they come, the
// program ends at once with exit code 0 and prints nothing.
TEST(DemoTest, KeysAtOnceEndTheRunSilently) {
  struct Case {
    const char* name;
    const char* keys;
    bool close_input;  // end of input counts as a key press
  };
  const Case cases[] = {
      {"two keys, input left open", "xy", false},
      {"end of input", "", true},
      {"one key, then end of input", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRun run(DemoRun::Console::kPipes);
    ASSERT_TRUE(run.started());
    const int64_t keys_at = run.press(c.keys);
    if (c.close_input) run.close_input();
    ASSERT_TRUE(run.wait_exit(keys_at + kExitBound));
    expect_exit_code_0(run);
    expect_nothing_printed(run);
  }
}

TEST(DemoTest, FirstKeyBeforeFirstTickSilencesTheWriterUntilSecondKey) {
  DemoRun run(DemoRun::Console::kPipes);
  ASSERT_TRUE(run.started());
  run.press("x");
  // Negative check: waiting through two whole seconds, at which the first two
  // ticks would have been, shows that the writer never writes and that the
  // program waits for its second key.
  run.collect_for(run.started_at() + 2600);
  EXPECT_FALSE(run.exited()) << "ended after one key press";
  expect_nothing_printed(run);
  const int64_t key2 = run.press("y");
  ASSERT_TRUE(run.wait_exit(key2 + kExitBound));
  expect_exit_code_0(run);
  expect_nothing_printed(run);
}

// The first key 200 ms after the first tick, the second while the reader is
// in the step that the expiry of block "a" began: the reader's line for that
// step is never printed, and the program still ends at once.
TEST(DemoTest, SecondKeyDuringReaderStepEndsTheRunWithoutItsLine) {
  start_of_second_plus_200ms();
  DemoRun run(DemoRun::Console::kPipes);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.collect_until(run.started_at() + 2000 + kelvora_test::kPatience.count(),
                                [&] { return run.value_lines() >= 4; }));
  const int64_t tick1 = run.lines.front().at;
  run.collect_for(tick1 + 200);
  run.press("k");
  // Block "a" expires 1500 ms after the write and the sweep wakes the reader
  // within 20 ms; the reader would print 500 ms after that.
  run.collect_for(tick1 + 1650);
  const int64_t key2 = run.press("k");
  ASSERT_LE(key2 - tick1, 1850) << "second key too late to fall within the reader's step";
  ASSERT_TRUE(run.wait_exit(key2 + kExitBound));
  expect_exit_code_0(run);
  std::vector<std::string> expected = tick_lines(1);
  expected.push_back("JE DOBRE");
  EXPECT_EQ(run.texts(), expected);
  EXPECT_EQ(run.partial, "");
  EXPECT_EQ(run.errors, "");
}

// Waits until the program has changed its terminal's settings (it does so in
// one call), then checks that they are the ones for reading single keys: no
// canonical input, no echo, reads of one byte.
bool wait_for_key_mode(DemoRun& run) {
  termios now{};
  const bool changed = run.collect_until(mono_ms() + kelvora_test::kPatience.count(), [&] {
    return run.settings_now(&now) && termios_differences(run.settings_before(), now) != "";
  });
  if (changed) {
    EXPECT_EQ(now.c_lflag & ICANON, 0u);
    EXPECT_EQ(now.c_lflag & ECHO, 0u);
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);
  }
  return changed;
}

// On a terminal each key counts without Enter and is not echoed: the two key
// bytes end the run, and neither shows in the output. The terminal's settings
// are put back.
TEST(DemoTest, TerminalKeysNeedNoEnterAreNotEchoedAndSettingsComeBack) {
  DemoRun run(DemoRun::Console::kTerminal);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(wait_for_key_mode(run));
  run.press("q");
  const int64_t key2 = run.press("w");
  ASSERT_TRUE(run.wait_exit(key2 + kExitBound)) << "keys without Enter did not end the run";
  expect_exit_code_0(run);
  expect_nothing_printed(run);  // includes the echo of "q" or "w", had there been one
  termios after{};
  ASSERT_TRUE(run.settings_now(&after)) << std::strerror(errno);
  EXPECT_EQ(termios_differences(run.settings_before(), after), "");
}

// Ended by a signal, the program puts the terminal's settings back first and
// then dies of that signal: sent by another process, or typed as Ctrl-C or
// Ctrl-\ (the terminal sends SIGINT or SIGQUIT). Once each with the agents
// already at work.
TEST(DemoTest, SignalOnTerminalRestoresSettingsAndKillsTheProgram) {
  struct Case {
    int sig;
    bool after_first_tick;
    const char* typed;  // the key that makes the terminal send `sig`; or sent with kill()
  };
  const Case cases[] = {
      {SIGTERM, true, nullptr},  {SIGTERM, false, nullptr}, {SIGINT, false, nullptr},
      {SIGINT, false, "\x03"},   {SIGHUP, false, nullptr},  {SIGQUIT, true, "\x1c"},
      {SIGQUIT, false, nullptr}, {SIGPIPE, false, nullptr}, {SIGUSR1, false, nullptr},
      {SIGABRT, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.typed != nullptr ? ", typed" : ", sent") +
                 (c.after_first_tick ? ", after the first tick" : ", before any tick"));
    DemoRun run(DemoRun::Console::kTerminal);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(wait_for_key_mode(run));
    if (c.after_first_tick) {
      ASSERT_TRUE(run.collect_until(mono_ms() + kelvora_test::kPatience.count(),
                                    [&] { return run.value_lines() >= 4; }));
    }
    // ThreadSanitizer's runtime (clang 14) can hold back a signal that
    // arrives just as a thread enters a blocking call until that call
    // returns: a signal sent while the program is still starting its agents
    // can then wait for a key that never comes. So the signal comes while
    // the program waits for its key, when a user's Ctrl-C would.
    ASSERT_TRUE(run.collect_until(mono_ms() + kelvora_test::kPatience.count(),
                                  [&] { return run.reading_keys(); }));
    const int64_t sent = mono_ms();
    if (c.typed != nullptr) {
      run.press(c.typed);
    } else {
      ASSERT_EQ(kill(run.pid(), c.sig), 0);
    }
    ASSERT_TRUE(run.wait_exit(sent + kExitBound));
    EXPECT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
    if (WIFSIGNALED(run.status)) {
      EXPECT_EQ(WTERMSIG(run.status), c.sig);
    }
    // The terminal also carries standard error: no sanitizer report either.
    // Sent right after the first tick's lines, the signal is 500 ms ahead of
    // the reader's line.
    EXPECT_EQ(run.texts(), c.after_first_tick ? tick_lines(1) : std::vector<std::string>{});
    EXPECT_EQ(run.partial, "");
    termios after{};
    ASSERT_TRUE(run.settings_now(&after)) << std::strerror(errno);
    EXPECT_EQ(termios_differences(run.settings_before(), after), "");
  }
}

// Started with SIGHUP and SIGQUIT ignored (nohup, a background job), the
// program keeps them ignored: a hang-up sent to it and a typed Ctrl-\ change
// nothing, and its two keys still end it normally.
TEST(DemoTest, SignalsIgnoredAtStartStayIgnored) {
  DemoRun run(DemoRun::Console::kTerminal, {SIGHUP, SIGQUIT});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(wait_for_key_mode(run));
  ASSERT_EQ(kill(run.pid(), SIGHUP), 0);
  run.press("\x1c");
  run.press("q");
  const int64_t key2 = run.press("w");
  ASSERT_TRUE(run.wait_exit(key2 + kExitBound));
  expect_exit_code_0(run);
  expect_nothing_printed(run);
  termios after{};
  ASSERT_TRUE(run.settings_now(&after)) << std::strerror(errno);
  EXPECT_EQ(termios_differences(run.settings_before(), after), "");
}

}  // namespace
