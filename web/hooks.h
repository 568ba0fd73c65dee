// The hooks through which the program above the web server installs what
// the pages call but do not own. Installed once, at start-up.
#ifndef WEB_HOOKS_H
#define WEB_HOOKS_H

#include <cstdint>

// The restart a page asks for (pages/restartrequest.h): the "ShutDown"
// task lives in the program.
// Starts the shutdown with the delay; cold asks for exit code 2. True
// when it was started.
using WebRestartStarter = bool (*)(int delaySeconds, bool cold);
void setWebRestartStarter(WebRestartStarter starter);

// The board's words behind the start page's lamps: the board device
// lives in the program. A null function reads as "nothing to show".
struct WebBoardWords {
  // The event-input word of a relay model (0 when the board device is not open).
  uint32_t (*eventInputs)();
  // The link word of the interface in use: bit 0x10 and bit 0x1 for the two PHYs.
  uint32_t (*linkWord)();
  // The power-supply monitor's state word (bit 0x1 supply 1 failed, 0x2
  // supply 2 failed): false when the board has no monitor.
  bool (*powerMonitorWord)(uint32_t* word);
};
// Installs the readers (null: none; the page then shows no lamps).
void setWebBoardWords(const WebBoardWords* words);

#endif
