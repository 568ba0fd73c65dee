// Power of the USB ports and the other board outputs the USB service drives.
//
// The board device belongs to the program's start-up, which installs a
// UsbBoardHooks table; without one (no board, most tests) the outputs do
// nothing and the card-reader query fails.
#ifndef USBSERVER_DEVICES_PORTPOWER_H
#define USBSERVER_DEVICES_PORTPOWER_H

#include "usbserver/hooks.h"
#include <cstdint>

// 1 and the state when the board answers the card-reader query, else 0.
int queryUsbCardReader(int* state);

// Switches the port (index 0 .. 19) off now and on again after ticks
// (1/100 s); a port switched off again before then gets the new deadline.
// An index outside 0 .. 19 is ignored.
void powerOffUsbPortFor(int portIndex, int ticks);
// Switches on each port whose deadline has passed (the supervision loop
// calls it every 100 ms).
void powerOnExpiredUsbPorts();
// The port's deadline on the program clock, 0 while it is powered.
int64_t usbPortPowerOffDeadline(int portIndex);

#endif
