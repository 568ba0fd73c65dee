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
bool startUsbServer(NetInterface& nif);                           // "UsbSrvd": USB listener

// Notification mails of the notification task: nothing is sent yet. It
// returns failure and says so on standard error when a recipient
// (mailto_1, mailto_2) is set.
bool sendNotificationMail(uint32_t codes);                        // NotifyTask::sendEventMail

// Supervision.
void powerOnExpiredUsbPorts();                                    // ports whose power-off time ran out

#endif
