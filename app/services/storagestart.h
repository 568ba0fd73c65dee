// The storage task "SND" and what it reaches above its library: the
// notification ring, the alarm relay and the start counter.
#ifndef APP_SERVICES_STORAGESTART_H
#define APP_SERVICES_STORAGESTART_H

// Installs the storage hooks and starts "SND" (a first start when
// "KickOff" is 0); false when it could not be started.
bool startStorage();

// The notification task's start: the medium's state is announced again.
void reannounceStorageMedium();

#endif
