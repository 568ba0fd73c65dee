// What the WLAN control tasks call in the layers above them: the WLAN LED
// of the board, the restart after a network received by WPS, and the
// identity of a TLS network from the certificate store.
#ifndef APP_SERVICES_WLANSTART_H
#define APP_SERVICES_WLANSTART_H

class GpioDevice;

void installWlanHooks(GpioDevice* device);

#endif
