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

// The WLAN control tasks (wlan/wlantask.h):
// The WLAN LED (0 off, 1 ad-hoc, 2 steady, 3 blinking during WPS), shown
// by the board layer; null: nothing is shown.
void setWlanLedHandler(void (*show)(int mode));
// Starts "ShutDown" after a network received by WPS was stored; null:
// the device is not restarted.
void setWlanRestartHook(bool (*restart)(int delaySeconds));
// The identity of a TLS network: the common name of the device's client
// certificate when the certificate store reads it; false (out untouched)
// otherwise, and then `auth_name` is the identity. Null: `auth_name`.
void setWlanTlsIdentitySource(bool (*identity)(char* out, int size));

#endif
