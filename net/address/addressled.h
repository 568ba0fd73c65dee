// The status LED's address pattern. setAddress reports every address it
// sets; the board layer, when it has an LED driver, installs the handler
// that shows the "address ok" or "no address" pattern.
#ifndef NET_ADDRESS_ADDRESSLED_H
#define NET_ADDRESS_ADDRESSLED_H

#include "net/hooks.h"

void showAddressLed(int addressOk);

#endif
