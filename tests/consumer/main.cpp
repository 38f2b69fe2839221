// SPDX-License-Identifier: Apache-2.0
// A program outside the project that uses the installed package: one agent
// whose periodic timer wakes it; the program succeeds at its first step, if
// the installed version header agrees with the version the package reports
// (EXPECTED_VERSION, when the build defines it).
#include <kelvora/kelvora.h>
#include <kelvora/version.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#define KELVORA_STR2(x) #x
#define KELVORA_STR(x) KELVORA_STR2(x)
static_assert(sizeof(KELVORA_STR(KELVORA_VERSION_MAJOR) "." KELVORA_STR(
                  KELVORA_VERSION_MINOR) "." KELVORA_STR(KELVORA_VERSION_PATCH)) ==
                  sizeof(KELVORA_VERSION_STRING),
              "the version string is MAJOR.MINOR.PATCH");

namespace {

class Once : public kelvora::Agent {
  std::promise<void> _stepped;  // set once, on the agent's own thread
  bool _done = false;

 public:
  explicit Once(std::string args) : Agent(std::move(args)) {}
  std::future<void> stepped = _stepped.get_future();

 protected:
  void init(std::string) override { timer_attach(10, 10, 0); }
  void sense_select_act(int) override {
    if (_done) return;
    _done = true;
    kill();
    _stepped.set_value();
  }
};

}  // namespace

int main() {
#ifdef EXPECTED_VERSION
  if (std::strcmp(KELVORA_VERSION_STRING, EXPECTED_VERSION) != 0) {
    std::fprintf(stderr, "version.h says %s, expected %s\n", KELVORA_VERSION_STRING,
                 EXPECTED_VERSION);
    return 1;
  }
#endif
  kelvora::Started<Once> agent("");
  return agent.stepped.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 0 : 1;
}
