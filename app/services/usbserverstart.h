// Start of the USB service: the listener "UsbSrvd" with the board calls and
// the event hooks it needs.
#ifndef APP_SERVICES_USBSERVERSTART_H
#define APP_SERVICES_USBSERVERSTART_H

class NetInterface;

// Starts "UsbSrvd" on the interface; whether it was started.
bool startUsbServer(NetInterface& nif);

#endif
