// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the benchmarks: the command line (with --help), where
// output files go, the verdict on each target, and the monotonic clock.
//
// Output goes next to the benchmark's executable (build/<preset>/bench)
// unless the user gives a path, so that a run never writes into the checkout.
// Every target is printed as "met" or "missed"; main returns
// Verdicts::exit_code(), non-zero when any target was missed.
//
// Header-only; used from main's thread only.
#pragma once

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvora_bench {

// CLOCK_MONOTONIC in nanoseconds.
inline int64_t mono_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The directory of the running executable: build/<preset>/bench for the
// project's benchmarks. The current directory if it cannot be read.
inline std::string executable_dir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  return std::filesystem::path(path).parent_path().string();
}

// `given` if the user named a path, else `file_name` in executable_dir().
inline std::string output_path(const char* given, const std::string& file_name) {
  if (given != nullptr && *given != '\0') return given;
  return (std::filesystem::path(executable_dir()) / file_name).string();
}

// Opens `path` for writing, creating its directory; exits with a message if
// it cannot.
inline FILE* open_output(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(2);
  }
  return f;
}

// One option of a benchmark's command line. A `value` name (such as "PATH")
// means the option takes an argument.
struct Option {
  const char* name;   // "--csv"
  const char* value;  // "PATH", or nullptr for a flag
  const char* help;
};

// The benchmark's own options, taken out of argv; what is left (argv[0] and
// anything else, for Google Benchmark's own flags) stays in argc/argv.
// `--help` and `-h` print the usage and make help() true.
class Args {
 public:
  // `about`: what the benchmark measures, its targets and its run time, in a
  // few lines. `takes_benchmark_flags`: whether the rest goes to Google
  // Benchmark (else an unknown argument is an error).
  Args(int& argc, char** argv, const char* about, std::vector<Option> options,
       bool takes_benchmark_flags)
      : options_(std::move(options)) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        help_ = true;
        continue;
      }
      const Option* o = find(arg);
      if (o == nullptr) {
        if (!takes_benchmark_flags || std::strncmp(arg, "--benchmark_", 12) != 0) {
          std::fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", argv[0], arg);
          error_ = true;
        }
        argv[kept++] = argv[i];
        continue;
      }
      if (o->value != nullptr) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "%s: %s needs %s\n", argv[0], o->name, o->value);
          error_ = true;
          break;
        }
        values_.emplace_back(o->name, argv[++i]);
      } else {
        values_.emplace_back(o->name, "");
      }
    }
    argc = kept;
    argv[kept] = nullptr;
    if (help_) {
      std::printf("usage: %s [options]\n\n%s\n\noptions:\n", argv[0], about);
      for (const Option& o : options_) {
        std::string left =
            std::string(o.name) + (o.value != nullptr ? std::string(" ") + o.value : "");
        std::printf("  %-22s %s\n", left.c_str(), o.help);
      }
      std::printf("  %-22s %s\n", "--help, -h", "print this and exit");
      if (takes_benchmark_flags)
        std::printf("  %-22s %s\n", "--benchmark_...",
                    "Google Benchmark's flags, e.g. --benchmark_filter=REGEX (then only the"
                    " targets of the figures run are checked)");
    }
  }

  // --help was given: main prints nothing more and returns 0.
  bool help() const { return help_; }
  // An unknown or incomplete argument was reported: main returns 2.
  bool error() const { return error_; }

  // The value of an option that takes one, or nullptr when it was not given.
  const char* value(const char* name) const {
    const char* found = nullptr;
    for (const auto& v : values_)
      if (v.first == name) found = v.second.c_str();
    return found;
  }
  bool flag(const char* name) const { return value(name) != nullptr; }
  // The integer value of an option, or `fallback` when it was not given.
  int number(const char* name, int fallback) const {
    const char* v = value(name);
    return v == nullptr ? fallback : std::atoi(v);
  }

 private:
  const Option* find(const char* arg) const {
    for (const Option& o : options_)
      if (std::strcmp(arg, o.name) == 0) return &o;
    return nullptr;
  }

  std::vector<Option> options_;
  std::vector<std::pair<std::string, std::string>> values_;
  bool help_ = false;
  bool error_ = false;
};

// The verdicts on a benchmark's targets: each printed as one line ending in
// "met" or "missed", then a summary; exit_code() is 1 when any was missed.
class Verdicts {
 public:
  // Records and prints "target <name>: <detail>: met|missed". Returns `ok`.
  bool check(const std::string& name, bool ok, const std::string& detail) {
    std::printf("target %s: %s: %s\n", name.c_str(), detail.c_str(), ok ? "met" : "missed");
    results_.push_back({name, ok});
    return ok;
  }

  // "all N targets met", or the missed ones by name. Also when none ran.
  void print_summary() const {
    std::vector<std::string> missed;
    for (const auto& r : results_)
      if (!r.ok) missed.push_back(r.name);
    if (results_.empty()) {
      std::printf("no target was checked: missed\n");
    } else if (missed.empty()) {
      std::printf("all %zu targets met\n", results_.size());
    } else {
      std::printf("%zu of %zu targets missed:", missed.size(), results_.size());
      for (const std::string& m : missed)
        std::printf(" [%s]", m.c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  int exit_code() const {
    if (results_.empty()) return 1;
    for (const auto& r : results_)
      if (!r.ok) return 1;
    return 0;
  }

 private:
  struct Result {
    std::string name;
    bool ok;
  };
  std::vector<Result> results_;
};

}  // namespace kelvora_bench
