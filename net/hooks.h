// The hooks through which the program above the network services installs
// what they call but do not own. Each is installed once, at start-up.
#ifndef NET_HOOKS_H
#define NET_HOOKS_H

// SLP (discovery/slptask.h) takes an address from a request:
// Called after an applied address whose commit asks for a reboot (the
// program installs the start of "ShutDown"); null: nothing happens.
void setSlpRestartHook(bool (*restart)(int delaySeconds));

// Every address set (address/addressled.h) is shown on the status LED by
// the board layer, when it has an LED driver.
// addressOk: a non-zero address outside 169.254.0.0/16 is set.
using AddressLedHandler = void (*)(int addressOk);

void setAddressLedHandler(AddressLedHandler handler);

#endif
