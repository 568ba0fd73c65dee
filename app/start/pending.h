// Calls of the start-up, the supervision loop and "LazyHubWatcher" into
// parts of the program that are not built yet. Each function stands for one
// named operation; the module that builds it replaces the stub here.
// Task starters return whether a task was started (none is, for now).
#ifndef APP_PENDING_H
#define APP_PENDING_H

#include <cstdint>

class IpAddress;
class NetInterface;

// Service tasks.
bool startStorageTask();                                          // "SND": storage task and card mirror
bool startUsbServer(NetInterface& nif);                           // "UsbSrvd": USB listener

// WLAN and wired 802.1X.
int startWpaSupplicant(int wlan, const char* interfaceName);      // supplicant program for the interface
bool startWlanTask(NetInterface& nif, int wlanMode);              // "WLan" (1 WLAN, 0 wired)
bool startWpaCfgTask();                                           // "WpaCfg" bound to the last "WLan"

void reannounceStorageMedium();                                   // RemovableMedium::setState again

// Supervision.
void sampleSystemLoad();                                          // one CPU and memory load sample
void powerOnExpiredUsbPorts();                                    // ports whose power-off time ran out

#endif
