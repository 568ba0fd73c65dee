/*
 * Blinks the single status LED in software for boards without the LED pattern interface.
 * startBlinkerFor creates the task only when the device reports that it needs it. run installs the
 * LED-test signal handler and then alternates step, which re-chooses the mode when due and writes
 * one pattern bit, with waitOneStep, which waits out one step. The signal handler and chooseMode
 * share ledTestCount: the handler sets it, and each evaluation while it is positive counts it down
 * and shows the test pattern.
 */
#include "app/board/blinkertask.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "app/board/gpiodevice.h"
#include "app/process/signals.h"
#include "app/start/processstate.h"
#include "params/store/paramstore.h"
#include "params/types/ip4param.h"
#include "platform/board/boarddriver.h"
#include "usbserver/devices/publishedparams.h"

// Atomic because the signal handler stores into it while the blinker thread reads and decrements
// it.
std::atomic<int> ledTestCount{0};

namespace {

constexpr int kClientRows = 8;
constexpr int kTestEvaluations = 4;
constexpr uint32_t kLegacyLedBase = 0x3000000;

struct Pattern {
  const uint8_t* steps;
  int length;
};

constexpr uint8_t kClientSteps[] = {1};
constexpr uint8_t kAddressSteps[] = {0, 0, 0, 1, 0, 1};
constexpr uint8_t kNoAddressSteps[] = {0, 0, 0, 1, 0, 1, 0, 1};
constexpr uint8_t kTestSteps[] = {0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};

// The lengths come from sizeof, which equals the element count for uint8_t arrays. Any unlisted
// mode, including the initial mode_ of 0, gets the no-address pattern.
Pattern patternOf(int mode) {
  switch (mode) {
    case BLINK_CLIENT: return {kClientSteps, sizeof kClientSteps};
    case BLINK_ADDRESS: return {kAddressSteps, sizeof kAddressSteps};
    case BLINK_TEST: return {kTestSteps, sizeof kTestSteps};
    default: return {kNoAddressSteps, sizeof kNoAddressSteps};
  }
}

bool clientConnected() {
  for (int row = 0; row < kClientRows; ++row) {
    char inUse[4];
    // A row counts as a client when the info call returns a positive length and field 5 starts
    // with '1'. Rows 0 to 7 are checked in order, and the first hit ends the scan.
    if (getUsbDeviceInfo(row, 5, inUse, sizeof inUse) > 0 && inUse[0] == '1') return true;
  }
  return false;
}

bool hasRoutableAddress() {
  Ip4Param* address = paramStore.findIp4("ip_addr");
  return address != nullptr && address->hasValue() && !address->isLinkLocal();
}

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void installTestHandler() {
  struct sigaction action {};
  action.sa_handler = testSigHandler;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART, system calls interrupted by the test signal resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(LED_TEST_SIGNAL, &action, nullptr);
}

}  // namespace

void testSigHandler(int sig) {
  // errno is saved and restored so that the interrupted code never sees a value changed by the
  // write.
  const int savedErrno = errno;
  // A store, not an add: a repeated signal restarts the count at four evaluations rather than
  // adding more.
  ledTestCount.store(kTestEvaluations);
  SignalSafeText line;
  line.add("testSigHandler(").dec(sig).add(") <").add(currentTaskName()).add("> shutdowns:").dec(shutdownCount.load());
  line.add(" sigInts:").dec(sigInts.load()).add("\n");
  writeSignalLine(line);
  errno = savedErrno;
}

BlinkerTask::BlinkerTask(GpioDevice& device) : Task("Blinker"), device_(device) {}

int BlinkerTask::chooseMode() {
  if (ledTestCount.load() > 0) {
    // The handler may set the count again meanwhile: a lost decrement only
    // lengthens the test.
    ledTestCount.fetch_sub(1);
    return BLINK_TEST;
  }
  if (clientConnected()) return BLINK_CLIENT;
  if (hasRoutableAddress()) return BLINK_ADDRESS;
  return BLINK_NO_ADDRESS;
}

int BlinkerTask::step() {
  const int counter = stepCounter_++;
  // stepCounter_ starts at 4, so the first step chooses a mode at once. After that the counter
  // runs 0..4, so the mode is chosen every fifth step, or on every step while ledTestCount is
  // positive.
  if (counter > 3 || ledTestCount.load() > 0) {
    mode_ = chooseMode();
    if (mode_ != lastMode_) {
      patternStep_ = 0;
      lastMode_ = mode_;
    }
    stepCounter_ = 0;
  }
  const Pattern pattern = patternOf(mode_);
  // Keeps the index inside the current pattern's array.
  if (patternStep_ >= pattern.length) patternStep_ = 0;
  const uint32_t value = pattern.steps[patternStep_];
  // The 0/1 step value lands in bit 26 next to the base bits; for example, 1 gives 0x4000000 |
  // 0x3000000 = 0x7000000.
  device_.controlValue(boardreq::kLegacyLed, (value << 26) | kLegacyLedBase);
  patternStep_ = (patternStep_ + 1) % pattern.length;
  return mode_;
}

void BlinkerTask::waitOneStep() {
  // Messages are served inside the wait; one that ends a wait early does
  // not shorten the step.
  const int64_t end = monotonicMs() + BLINKER_STEP_CS * 10;
  // The remaining time is recomputed after each wait and rounded up from ms to the wait's 1/100 s
  // units; for example, 241 ms left becomes 25.
  for (int64_t left = BLINKER_STEP_CS * 10; left > 0; left = end - monotonicMs())
    wait((left + 9) / 10);
}

void BlinkerTask::run() {
  installTestHandler();
  for (;;) {
    step();
    waitOneStep();
  }
}

bool startBlinkerFor(GpioDevice& device) {
  if (!device.blinkerNeeded()) return false;
  BlinkerTask* task = new BlinkerTask(device);
  // If the task fails to start, it is deleted here. A started task is not referenced again by this
  // function.
  if (task->start(BLINKER_STACK) < 0) {
    std::fprintf(stderr, "startBlinker: the task did not start\n");
    delete task;
    return false;
  }
  return true;
}
