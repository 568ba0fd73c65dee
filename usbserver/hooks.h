// The hooks through which the program above the USB service installs what
// the service drives but does not own: the board's outputs, the
// notification task and relay, the activity LED. Each is installed once, at
// start-up; without one the calls do nothing.
#ifndef USBSERVER_HOOKS_H
#define USBSERVER_HOOKS_H

#include <cstdint>

// The board device (devices/portpower.h).
struct UsbBoardHooks {
  // Switches the power output of the port (index 0 .. 19); true when done.
  bool (*setPortPower)(int portIndex, bool on);
  // The board's card-reader state query: true when it succeeded, the state
  // (0 absent) in *state.
  bool (*queryCardReader)(int* state);
  // The LED of a port (1 .. 20): 0 off, 1 device present, 2 in use.
  void (*setPortLed)(int port, int state);
  // Models with one USB LED: the status LED shows USB use (LED 0, state 1).
  void (*showUsbInUse)();
  // The status LED goes back to the address pattern (the last device was
  // released).
  void (*showAddressPattern)();
  // One short beep (a device was attached, with FEATURE_BEEPER).
  void (*beep)();
};

// Installs the table (null removes it); the table must outlive its use.
void setUsbBoardHooks(const UsbBoardHooks* hooks);
const UsbBoardHooks* usbBoardHooks();

// Device events (devices/publishedparams.h) for the notification task and
// the relay logic.
struct UsbDeviceEvent {
  uint32_t code;
  int port;
  const char* manufacturer;
  const char* product;
  const char* serial;
  const char* owner;  // connected and disconnected only, else null
};

// The notification task and the relay logic live above this library; the
// start-up installs these (null members or no table: nothing happens).
struct UsbEventHooks {
  // Pushes the event when the notification task runs and announces it
  // (MSG_NOTIFY with the code) when the push succeeded.
  void (*pushDeviceEvent)(const UsbDeviceEvent& event);
  void (*signalRelayEvent)(int event);
};
void setUsbEventHooks(const UsbEventHooks* hooks);

// The dispatcher (connections/usbeventsource.h).
// Activity shown on every dispatch (the status LED on some models); null
// for none. Set once by the start-up.
void setUsbActivityHook(void (*hook)());

#endif
