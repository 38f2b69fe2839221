// A program outside the project that uses the installed package.
#include <kelvora/kelvora.h>

#include <atomic>

namespace {

std::atomic<int> hits{0};

class Counter : public kelvora::Agent {
 public:
  explicit Counter(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { timer_attach(0, 0, 0); }
  void sense_select_act(int) override { hits.fetch_add(1); }
};

}  // namespace

int main() {
  kelvora::Started<Counter> counter("");
  for (int i = 0; i < 500 && hits.load() == 0; ++i)
    kelvora::delay(10);
  return hits.load() == 1 ? 0 : 1;
}
