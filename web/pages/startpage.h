// The start page: serial number, clock, power and link lamps, the memory
// card's label and the USB table; an administrator releases the devices of
// a port from there ("?disconnect=N").
#ifndef WEB_PAGES_STARTPAGE_H
#define WEB_PAGES_STARTPAGE_H

#include <cstdint>

class HttpRequest;

// Delay of the start page's refresh after a port was released, seconds.
constexpr int kStartPageDisconnectRefresh = 3;

// The lamps "LeftPow", "RightPow", "LeftLink" and "RightLink" ("green" or
// "red") from the board's words, for the model's feature bits.
void addStartPageLamps(HttpRequest& request, uint32_t features);

#endif
