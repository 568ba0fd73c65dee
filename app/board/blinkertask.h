// The blinker task "Blinker": on boards whose driver has no LED pattern
// interface it blinks the single status LED in software, one step every
// 250 ms, and signal 57 runs an LED test there.
//
// Patterns (1 = LED on): a client holds one of the first eight devices:
// steady on; a configured address that is not link-local: 0 0 0 1 0 1; no
// address or a link-local one: 0 0 0 1 0 1 0 1; LED test: 0 1 1 0 1 0 1 0
// 1 0 1 0. The mode is chosen again every fifth step, and on every step
// while the test runs.
#ifndef APP_BOARD_BLINKERTASK_H
#define APP_BOARD_BLINKERTASK_H

#include <atomic>
#include <cstdint>

#include "runtime/task/task.h"

class GpioDevice;

constexpr int BLINKER_STACK = 20480;
constexpr int LED_TEST_SIGNAL = 57;
// Steps of one blink, 1/100 s.
constexpr int64_t BLINKER_STEP_CS = 25;

// Modes of the blinker.
constexpr int BLINK_CLIENT = 2;
constexpr int BLINK_ADDRESS = 3;
constexpr int BLINK_NO_ADDRESS = 4;
constexpr int BLINK_TEST = 5;

// LED test evaluations still to run: set by the signal handler, counted
// down by the blinker.
extern std::atomic<int> ledTestCount;

// The handler of signal 57: starts the LED test and writes
// "testSigHandler(57) <task> shutdowns:N sigInts:N" to standard error,
// without a lock (the signal may land on a thread that holds one).
void testSigHandler(int sig);

class BlinkerTask : public Task {
 public:
  explicit BlinkerTask(GpioDevice& device);

  // Installs the signal handler, then steps until MSG_QUIT.
  void run() override;
  // One step without its wait: chooses the mode when due and writes the
  // LED. The mode shown.
  int step();

 private:
  int chooseMode();
  void waitOneStep();

  GpioDevice& device_;
  int stepCounter_ = 4;
  int mode_ = 0;
  int lastMode_ = 1;  // no evaluation yields it: the first one picks a pattern
  int patternStep_ = 0;
};

// Starts the blinker for device when its driver lacks the LED pattern
// interface; true when the task runs.
bool startBlinkerFor(GpioDevice& device);

#endif
