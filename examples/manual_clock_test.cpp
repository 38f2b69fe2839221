// SPDX-License-Identifier: Apache-2.0
// A user's test of a two-agent program with the manual clock: a thermostat
// samples a sensor block every second, and an alarm wakes on each sample;
// the test drives five seconds and an expiry in a few milliseconds of real
// time, with exact instants. Exits 0 when every check holds.
#include <kelvora/kelvora.h>
#include <kelvora/testing.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Writes an increasing reading to "sensor.temp" at every whole second,
// valid for 1.5 s.
class Sensor : public kelvora::Agent {
 public:
  explicit Sensor(std::string args) : Agent(std::move(args)) {}

 protected:
  void init(std::string) override { timer_attach(1000, 1000, 1000); }
  void sense_select_act(int) override { space_write("sensor.temp", 20 + ++_count, 1500, 1.0f); }

 private:
  int _count = 0;  // used only on the agent's own thread
};

// Records, for every wake, the manual clock's millisecond and the readings
// it walks (-1 for a reading that is no longer valid: the expiry).
class Alarm : public kelvora::Agent {
 public:
  explicit Alarm(std::string mask) : Agent(std::move(mask)) {}
  std::vector<std::string> seen;  // read by the test once settled

 protected:
  void init(std::string mask) override { trigger_attach(mask, TRIGGER_MATCHING); }
  void sense_select_act(int pid) override {
    timespec now;
    kelvora::Timer::get_time(&now);
    kelvora::SpaceIterator<int> it;
    for (it = space_read_begin(pid); it != space_read_end(pid); ++it) {
      seen.push_back(std::to_string(now.tv_sec % 100) + "." +
                     std::to_string(now.tv_nsec / 1000000) + " " + it->name + "=" +
                     (it->isValid() ? std::to_string(it->value) : "gone"));
    }
  }
};

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  using kelvora::testing::ManualClock;
  // Before any agent: the clock starts frozen 250 ms after a chosen second
  // (the lines show the seconds modulo 100).
  ManualClock::select(timespec{1700000040, 250000000});

  kelvora::Started<Sensor> sensor("");
  kelvora::Started<Alarm> alarm("sensor.*");
  ManualClock::advance(5000);  // five samples, at 41.0 ... 45.0, each handled
  expect(alarm.seen == std::vector<std::string>{"41.0 sensor.temp=21", "42.0 sensor.temp=22",
                                                "43.0 sensor.temp=23", "44.0 sensor.temp=24",
                                                "45.0 sensor.temp=25"},
         "one sample per second, on the whole second");

  sensor.stop();               // no more samples
  ManualClock::advance(2000);  // the last one expires 1.5 s after 45.0
  expect(alarm.seen.size() == 6 && alarm.seen.back() == "46.520 sensor.temp=gone",
         "the expiry wakes the alarm at the first sweep pass past the deadline");

  for (const std::string& line : alarm.seen)
    std::printf("%s\n", line.c_str());
  return failures == 0 ? 0 : 1;
}
