#include "app/services/weblamps.h"

#include <cstdint>

#include "app/board/gpiodevice.h"
#include "app/board/statusdisplay.h"
#include "net/interface/netinterface.h"
#include "platform/board/boarddriver.h"
#include "web/hooks.h"

namespace {

constexpr int kDisplayBoard = 278;  // the board whose display watches the supplies

// A relay model whose board device is not open reads 0, as the display's
// poll does.
uint32_t eventInputs() {
  uint32_t word = 0;
  if (gpioDevice.control(boardreq::kReadInputs, &word) != 0) word = 0;
  return word;
}

uint32_t linkWord() {
  NetInterface* nif = activeInterface;
  uint32_t mask = 0;
  if (nif == nullptr || nif->getLinkState(&mask) < 0) return 0;
  return mask;
}

bool powerMonitorWord(uint32_t* word) {
  StatusDisplay* display = gpioDevice.statusDisplay();
  if (gpioDevice.boardId() != kDisplayBoard || display == nullptr) return false;
  *word = static_cast<uint32_t>(display->powerState() & (DISP_PSU1_FAILED | DISP_PSU2_FAILED));
  return true;
}

const WebBoardWords kBoardWords{eventInputs, linkWord, powerMonitorWord};

}  // namespace

void installWebLamps() { setWebBoardWords(&kBoardWords); }

void removeWebLamps() { setWebBoardWords(nullptr); }
