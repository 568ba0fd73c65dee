/*
 * Handles the board buttons in the "GPio" task. run first performs the device start-up and shows
 * the address pattern, then opens each button set in the device's button mask, registers it for
 * readable events and polls forever. Each event reaches onButtonEvent through the static
 * onButtonReadable, which reads press reports, counts them in button_cnt, and then either resets
 * to factory settings or starts WPS. Restart hooks are stored under a mutex by setRestartHooks and
 * copied out by factoryReset.
 */
#include "app/board/buttontask.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "app/board/gpiodevice.h"
#include "net/wlan/wlantask.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/ip4param.h"

namespace {

constexpr int kBoard278 = 278;
constexpr uint32_t kWpsButtonProduct = 357;
constexpr int kReadSize = 32;
constexpr int kPollMs = 6000;

std::mutex hooksMutex;
// Both hooks are null until setRestartHooks runs; factoryReset checks each one before calling it.
RestartHooks restartHooks{nullptr, nullptr};

// Returns a copy, so the hooks are called without holding the mutex.
RestartHooks currentHooks() {
  std::lock_guard<std::mutex> g(hooksMutex);
  return restartHooks;
}

}  // namespace

void setRestartHooks(const RestartHooks& hooks) {
  std::lock_guard<std::mutex> g(hooksMutex);
  restartHooks = hooks;
}

bool startWpsFromButton() { return startWpaWpsTask(true); }

ButtonTask::ButtonTask(GpioDevice* device) : Task("GPio"), device_(device) {
  for (int i = 0; i < BUTTON_COUNT; ++i) {
    // -1 marks a slot as closed; the destructor skips such slots and onButtonEvent clears slots
    // back to it.
    buttonFds_[i] = -1;
    buttonEvents_[i] = {nullptr, nullptr, -1};
  }
}

ButtonTask::~ButtonTask() {
  for (int i = 0; i < BUTTON_COUNT; ++i) {
    if (buttonFds_[i] < 0) continue;
    removeEvent(buttonFds_[i]);
    device_->closeButton(buttonFds_[i]);
    buttonFds_[i] = -1;
    buttonEvents_[i] = {nullptr, nullptr, -1};
  }
}

int ButtonTask::onButtonReadable(TaskEventRecord* record, uint32_t) {
  if (!record) return 0;
  ButtonTask* task = static_cast<ButtonTask*>(record->owner);
  if (!task) return 0;
  return task->onButtonEvent(record->fd);
}

void ButtonTask::run() {
  device_->startUp(this);

  Ip4Param* addr = paramStore.findIp4("ip_addr");
  if (addr && addr->hasValue() && !addr->isLinkLocal())
    device_->showAddressOkPattern();
  else
    device_->showNoAddressPattern();

  uint32_t mask = device_->buttonMask();
  // With no buttons, run returns right after showing the pattern and never polls.
  if (mask == 0) return;

  for (int i = 0; i < BUTTON_COUNT; ++i) {
    if (!(mask & (1u << i))) continue;
    buttonFds_[i] = device_->openButton(i);
    buttonEvents_[i] = {this, onButtonReadable, buttonFds_[i]};
    // A device that did not open stays registered as -1 and never reports.
    if (buttonFds_[i] >= 0) addEvent(&buttonEvents_[i], EPOLLIN);
  }

  for (;;) pollEvents(kPollMs);
}

int ButtonTask::onButtonEvent(int fd) {
  char buf[kReadSize];
  int got = device_->readButton(fd, buf, kReadSize);
  // An interrupted read, or one with nothing available, keeps the device registered.
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (got <= 0) {
    // The device has gone: stop listening to it rather than wake up on it
    // for ever.
    for (int i = 0; i < BUTTON_COUNT; ++i) {
      if (buttonFds_[i] != fd || fd < 0) continue;
      removeEvent(fd);
      device_->closeButton(fd);
      buttonFds_[i] = -1;
      buttonEvents_[i] = {nullptr, nullptr, -1};
    }
    return 0;
  }

  bool shortPress = false;
  bool longPress = false;
  int scanned = 0;
  // The scan stops at the first zero byte or after got bytes, and every scanned byte is counted.
  // For example, "01" adds 2 to button_cnt and sets both flags.
  for (; scanned < got && buf[scanned] != 0; ++scanned) {
    if (buf[scanned] == '0') shortPress = true;
    if (buf[scanned] == '1') longPress = true;
  }

  IntParam* count = paramStore.findInt("button_cnt");
  if (count) count->setStatusValue(count->value() + scanned);

  // When one read carries both kinds of press, the long press wins and WPS is not started.
  if (longPress)
    factoryReset();
  else if (shortPress && productParams().usbtable_product_id == kWpsButtonProduct)
    startWpsFromButton();
  return 0;
}

void ButtonTask::factoryReset() {
  device_->beep(0);
  // Lights every one of ports 0..31 in colour 2, blinking at 6 Hz, before the parameter files are
  // deleted.
  for (int p = 0; p < 32; ++p) device_->setPortLed(p, 2, 6);
  deleteParamFiles();
  RestartHooks hooks = currentHooks();
  // Board 278 skips exit code 2 but still starts the shutdown.
  if (device_->boardId() != kBoard278 && hooks.setExitCode) hooks.setExitCode(2);
  if (hooks.startShutDown)
    hooks.startShutDown(1);
  else
    std::fprintf(stderr, "factory reset: no shutdown to start\n");
}
