// The client slots of the web ports. Request tasks of the web server take
// at most kWebClientSlots places of the task table, so the USB server's
// clients always find theirs (and the USB server's own limit leaves the web
// its share); one client address holds at most kWebSlotsPerAddress of them.
// A connection holds its slot from its accept until it closes, through all
// its kept-alive successors. A successor that still waits for the first
// byte of its request is idle: a new connection that finds no slot (or
// whose address has used its share) takes an idle one over, and the idle
// successor ends at its next look.
#ifndef WEB_HTTP_WEBCLIENTS_H
#define WEB_HTTP_WEBCLIENTS_H

#include <cstdint>

#include "runtime/socket/ipaddress.h"

constexpr int kWebClientSlots = 24;
constexpr int kWebSlotsPerAddress = 6;

struct WebClientSlot {
  int32_t index = -1;       // -1: none (a connection the listener did not count)
  uint32_t generation = 0;  // changes when the slot is taken over
};

// A slot for a new connection from client; index -1 when none is free.
WebClientSlot takeWebClientSlot(const IpAddress& client);
// Frees the slot unless it was taken over meanwhile.
void releaseWebClientSlot(const WebClientSlot& slot);
// The holder waits for the first byte of its next request (idle) or not.
// false: the slot was taken over, the holder must end.
bool markWebClientIdle(const WebClientSlot& slot, bool idle);
// False once the slot was taken over.
bool webClientSlotHeld(const WebClientSlot& slot);
// Slots in use, for one address or all (null).
int webClientSlotsInUse(const IpAddress* client = nullptr);

#endif
