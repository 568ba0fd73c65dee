/*
 * Connects the USB listener to the board device and to the notification path: board operations and
 * event forwarding go into two constant hook tables, plus a board readiness check and, on two
 * products, an activity hook. startUsbServer installs all of them before it starts the listener,
 * so they are in place from the listener's first call; its result is whether startUsbListener
 * returned a non-negative value.
 */
#include "app/services/usbserverstart.h"

#include "app/board/gpiodevice.h"
#include "net/interface/netinterface.h"
#include "notify/alarmrelay.h"
#include "notify/notifyproducer.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "platform/board/boarddriver.h"
#include "usbserver/connections/usbeventsource.h"
#include "usbserver/connections/usblistener.h"
#include "usbserver/devices/portpower.h"
#include "usbserver/devices/publishedparams.h"
#include "usbserver/hooks.h"

namespace {

bool boardStartUpDone() { return gpioDevice.startUpDone(); }

void showActivity() { gpioDevice.showStatusLedOn(); }

bool setPortPower(int portIndex, bool on) { return gpioDevice.setOutput(portIndex, on); }

// When the board request fails, *state is left untouched and false is returned; on success the
// whole word, cast to int, becomes the state.
bool queryCardReader(int* state) {
  uint32_t word = 0;
  if (gpioDevice.control(boardreq::kCardReader, &word) != 0) return false;
  *state = static_cast<int>(word);
  return true;
}

void setPortLed(int port, int state) { gpioDevice.setPortLed(port, state, 0); }

// Models with a single USB LED: LED 0 shows use.
void showUsbInUse() { gpioDevice.setPortLed(0, 1, 0); }

// The OK pattern needs a stored address that is not link-local; a missing parameter, no value or a
// link-local address shows the no-address pattern.
void showAddressPattern() {
  Ip4Param* addr = paramStore.findIp4("ip_addr");
  if (addr && addr->hasValue() && !addr->isLinkLocal())
    gpioDevice.showAddressOkPattern();
  else
    gpioDevice.showNoAddressPattern();
}

void beepOnce() { gpioDevice.beep(0); }

void pushDeviceEvent(const UsbDeviceEvent& event) {
  produceNotifyEvent(event.code, event.port, event.manufacturer, event.product, event.serial, event.owner);
}

void signalRelay(int event) { signalRelayEvent(event); }

const UsbBoardHooks kBoardHooks = {setPortPower, queryCardReader, setPortLed,
                                   showUsbInUse, showAddressPattern, beepOnce};
const UsbEventHooks kEventHooks = {pushDeviceEvent, signalRelay};

}  // namespace

bool startUsbServer(NetInterface& nif) {
  setUsbBoardHooks(&kBoardHooks);
  setUsbEventHooks(&kEventHooks);
  setUsbBoardReadyCheck(boardStartUpDone);
  const uint32_t product = productParams().product_id;
  // Only products 353 and 365 light the status LED on USB activity; the others install no activity
  // hook.
  if (product == 353 || product == 365) setUsbActivityHook(showActivity);
  return startUsbListener(&nif) >= 0;
}
