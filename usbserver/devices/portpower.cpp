/*
 * Keeps a power-off deadline per port and switches port power through board hooks installed with
 * setUsbBoardHooks. powerOffUsbPortFor switches a port off and stores its deadline in uptime
 * centiseconds; powerOnExpiredUsbPorts switches back on each port whose deadline has passed.
 * Without hooks, switching does nothing but deadlines are still kept.
 */
#include "usbserver/devices/portpower.h"

#include <atomic>

#include "runtime/task/uptime.h"
#include "usbserver/hooks.h"

namespace {

constexpr int kPorts = 20;

std::atomic<const UsbBoardHooks*> boardHooks{nullptr};
// 0 while the port is powered; written by the USB tasks, read by the
// supervision loop.
std::atomic<int64_t> powerOffDeadlines[kPorts];

void switchPort(int portIndex, bool on) {
  const UsbBoardHooks* hooks = boardHooks.load();
  if (hooks && hooks->setPortPower) hooks->setPortPower(portIndex, on);
}

}  // namespace

void setUsbBoardHooks(const UsbBoardHooks* hooks) { boardHooks.store(hooks); }

const UsbBoardHooks* usbBoardHooks() { return boardHooks.load(); }

int queryUsbCardReader(int* state) {
  const UsbBoardHooks* hooks = boardHooks.load();
  int value = 0;
  // Returns 0 without a hook or when the hook fails, and *state is then left untouched.
  if (!hooks || !hooks->queryCardReader || !hooks->queryCardReader(&value)) return 0;
  if (state) *state = value;
  return 1;
}

void powerOffUsbPortFor(int portIndex, int ticks) {
  if (portIndex < 0 || portIndex >= kPorts) return;
  // With ticks 300 at uptime 1000 the deadline is 1300; zero or negative ticks give the current
  // uptime, so the next check powers the port on.
  int64_t deadline = uptimeCs() + (ticks > 0 ? ticks : 0);
  if (deadline <= 0) deadline = 1;  // 0 means "powered"
  switchPort(portIndex, false);
  powerOffDeadlines[portIndex].store(deadline);
}

void powerOnExpiredUsbPorts() {
  const int64_t now = uptimeCs();
  for (int i = 0; i < kPorts; ++i) {
    int64_t deadline = powerOffDeadlines[i].load();
    if (deadline == 0 || deadline > now) continue;
    // A new power-off between the load and here keeps its later deadline.
    if (!powerOffDeadlines[i].compare_exchange_strong(deadline, 0)) continue;
    // Only the caller whose exchange succeeded switches the port on, so it is switched on once per
    // deadline.
    switchPort(i, true);
  }
}

// An out-of-range port reads as 0, the same as a powered port.
int64_t usbPortPowerOffDeadline(int portIndex) {
  if (portIndex < 0 || portIndex >= kPorts) return 0;
  return powerOffDeadlines[portIndex].load();
}
