/*
 * Runs the supervision loop after the start-up: run calls pass about every 100 ms until it returns
 * false. A pass ends the loop when no task is registered or the shutdown grace after a SIGINT or
 * SIGTERM has passed. Otherwise it runs the once-a-second checks when more than a second of
 * program clock has gone by, starts ShutDown once for a positive shutdownCount, and powers expired
 * USB ports. The Supervisor keeps the previous link, input and card states in its fields, so only
 * changes raise notifications and relay events.
 */
#include "app/start/supervision.h"

#include <time.h>

#include <cerrno>

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "app/process/shutdowntask.h"
#include "app/process/signals.h"
#include "app/start/processstate.h"
#include "net/interface/netinterface.h"
#include "notify/alarmrelay.h"
#include "notify/notifyproducer.h"
#include "params/store/paramquery.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/p3list.h"
#include "params/types/paramflags.h"
#include "params/types/stringparam.h"
#include "platform/board/boarddriver.h"
#include "platform/diag/loadsample.h"
#include "runtime/system/heapmemory.h"
#include "runtime/task/task.h"
#include "runtime/task/uptime.h"
#include "runtime/text/gettext.h"
#include "usbserver/devices/portpower.h"

namespace {

constexpr int64_t kSecondTicks = 100;
constexpr long kPassNs = 100L * 1000 * 1000;
constexpr uint32_t kCardReaderProduct = 337;
constexpr uint32_t kDualPhyProduct = 353;
constexpr int kBothPhysLinked = 0x11;
constexpr uint32_t kLinkEvent = 0x8000000;

// Relay events of the link and of the two event inputs.
constexpr int kRelayLinkDown = 2;
constexpr int kRelayLinkUp = 4;
constexpr int kRelayInput1Off = 0x10;
constexpr int kRelayInput2Off = 0x20;
constexpr int kRelayInput1On = 0x40;
constexpr int kRelayInput2On = 0x80;

void setStatusText(const char* key, const char* text) {
  if (StringParam* p = paramStore.findString(key)) p->setStatusValue(text);
}

void sleepOnePass() {
  timespec left{0, kPassNs};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

// The unlock only follows a successful lock, so a failed TLOCK never leads to an unlock.
int countRegisteredTasks() {
  // On a lock failure TLOCK has reported it; the count is taken anyway.
  int locked = TLOCK();
  int used = 0;
  for (Task* t : taskTable)
    if (t != nullptr) ++used;
  if (locked) unlockTaskTable();
  return used;
}

// Reads the counter of tasks ever started, not of running ones; its value feeds the heap-trim
// check each second.
int32_t countStartedTasks() {
  int locked = TLOCK();
  const int32_t started = taskIdCounter;
  if (locked) unlockTaskTable();
  return started;
}

// The link mask starts as if the link were up (0x11 on product 353, 0x10 otherwise), so a first
// poll reading the same mask raises no event, while no link raises a link-down event at once.
Supervisor::Supervisor(const SupervisionSetup& setup)
    : setup_(setup),
      lastSecondTick_(uptimeCs()),
      previousLinkMask_(setup.productId == kDualPhyProduct ? kBothPhysLinked : 0x10) {}

void Supervisor::run() {
  while (pass()) sleepOnePass();
}

bool Supervisor::pass() {
  if (countRegisteredTasks() == 0) return false;
  int64_t now = uptimeCs();
  // Checked on every pass, not once a second, so the loop ends within one pass of the grace
  // running out.
  if (graceOver(now)) return false;

  // Compares with > in hundredths: with lastSecondTick_ at 1000, the checks run at 1101 or later.
  if (now - lastSecondTick_ > kSecondTicks) {
    if (setup_.productId == kCardReaderProduct) pollCardReader();
    oncePerSecond();
  }

  // shutDownStarted_ starts ShutDown only once although shutdownCount stays positive; 1 is the
  // delay handed to startShutDown.
  if (shutdownCount.load() > 0 && !shutDownStarted_) {
    shutDownStarted_ = true;
    startShutDown(1);
  }
  powerOnExpiredUsbPorts();
  return true;
}

// A newly taken signal request overwrites shutdownRequestTime; 0 means none and never ends the
// loop. Example: a request at 5000 ends it once now exceeds 5000 + SHUTDOWN_GRACE_TICKS.
bool Supervisor::graceOver(int64_t now) {
  int64_t requestTime = 0;
  if (takeSignalShutdownRequest(&seenSignalRequests_, &requestTime)) shutdownRequestTime.store(requestTime);
  int64_t last = shutdownRequestTime.load();
  return last != 0 && now - last > SHUTDOWN_GRACE_TICKS;
}

// Runs only on product 337; a failed board request leaves the status texts and the LED as they
// were.
void Supervisor::pollCardReader() {
  uint32_t state = 0;
  if (gpioDevice.control(boardreq::kCardReader, &state) != 0) return;
  bool present = state != 0;
  // The status texts are written only when presence changes, not every second.
  if (present != cardReaderPresent_) {
    setStatusText("usb_manu_1", present ? "CardReader" : "-");
    setStatusText("usb_prod_1", present ? "MemoryCard" : "-");
    setStatusText("usb_sern_1", present ? "?" : "-");
    setStatusText("usb_owner_1", present ? getmuText("Available") : "-");
    cardReaderPresent_ = present;
  }
  // A nonzero LED state is remembered and restored while a card is present; with none remembered
  // the LED shows 1, and without a card it is off.
  int led = gpioDevice.getPortLed(0);
  if (led != 0) savedCardReaderLed_ = led;
  gpioDevice.setPortLed(0, present ? (savedCardReaderLed_ ? savedCardReaderLed_ : 1) : 0, 0);
}

void Supervisor::oncePerSecond() {
  IntParam* poll = paramStore.findInt("cpuLoadPoll");
  const int period = poll ? poll->value() : 0;
  // A shorter period set meanwhile takes effect at once.
  if (cpuLoadCountdown_ > period) cpuLoadCountdown_ = period;
  // Example: period 5 samples every fifth second; period 0 resets the countdown to 0 each second
  // and never samples.
  if (--cpuLoadCountdown_ <= 0) {
    cpuLoadCountdown_ = period;
    if (period != 0) sampleSystemLoad();
  }
  watchInterfaceChoice();
  if (StatusDisplay* display = gpioDevice.statusDisplay()) {
    // Polls the display on every second call, so about every two seconds.
    if (++displayPollCount_ >= 2) {
      displayPollCount_ = 0;
      display->poll();
    }
  }
  pollEthernetLink();
  pollEventInputs();
  // What a burst of requests freed goes back to the system once it is over.
  if (heapTrim_.second(countStartedTasks())) releaseFreeHeap();
  // Taken after the work, so the next second counts from the end of these checks.
  lastSecondTick_ = uptimeCs();
}

// Only a WLAN model that watches the Ethernet link and has wifi on; while the link differs from
// the start-up's choice, each second adds a request, but ShutDown still starts once.
void Supervisor::watchInterfaceChoice() {
  if (!setup_.watchLanLink || !setup_.wlanModel || !paramIsOn("wifi")) return;
  bool link = lanInterface.getLinkState(nullptr) == 1;
  // The restart chooses the interface anew.
  if (link != setup_.useLanInterface) shutdownCount.fetch_add(1);
}

void Supervisor::pollEthernetLink() {
  uint32_t mask = 0;
  // A failed read counts as no link, mask 0.
  if (lanInterface.getLinkState(&mask) < 0) mask = 0;
  int linkMask = static_cast<int>(mask);
  // Only a change notifies: the mask is the event value, the E5 mark is removed only at 0x11, and
  // any nonzero mask signals link up to the relay.
  if (linkMask != previousLinkMask_) {
    produceNotifyEvent(kLinkEvent, linkMask);
    StatusDisplay* display = gpioDevice.statusDisplay();
    if (display && paramIsOn("disp_lnk")) {
      if (linkMask == kBothPhysLinked)
        display->show('E', '5', DISP_REMOVE);
      else
        display->show('E', '5', DISP_ADD | DISP_BLINK);
    }
    signalRelayEvent(linkMask != 0 ? kRelayLinkUp : kRelayLinkDown);
    previousLinkMask_ = linkMask;
  }
  // Unlike the notification, the beep repeats every second while the mask is not 0x11 and beepLnk
  // is on.
  if (linkMask != kBothPhysLinked && paramIsOn("beepLnk")) gpioDevice.beep(0);
}

void Supervisor::pollEventInputs() {
  // Only relay models whose relay_ctrl list is set to "eve".
  if (!(modelFeatures() & FEATURE_RELAY)) return;
  P3List* control = paramStore.findList("relay_ctrl");
  if (!control || !control->equals("eve")) return;
  uint32_t word = 0;
  gpioDevice.control(boardreq::kReadInputs, &word);
  if (word == previousEventInputs_) return;
  // Example: previous 0x1, now 0x2 gives 0x3, so input 1 signals off (0x10) and input 2 signals on
  // (0x80).
  uint32_t changed = word ^ previousEventInputs_;
  if (changed & 0x1) signalRelayEvent((word & 0x1) ? kRelayInput1On : kRelayInput1Off);
  if (changed & 0x2) signalRelayEvent((word & 0x2) ? kRelayInput2On : kRelayInput2Off);
  previousEventInputs_ = word;
}
