// A program outside the project that uses the installed package: one agent
// whose periodic timer wakes it; the program succeeds at its first step.
#include <kelvora/kelvora.h>

#include <chrono>
#include <future>
#include <string>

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
  kelvora::Started<Once> agent("");
  return agent.stepped.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 0 : 1;
}
