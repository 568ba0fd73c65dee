/*
 * Fills the start page's template variables: a serial number built from the product parameters,
 * the clock, status lamps read through board callbacks, the memory card's label and the USB table.
 * It also releases a port when the "disconnect" form value asks for one, before any variable is
 * built. The board callbacks arrive through setWebBoardWords and are loaded atomically on every
 * page build.
 */
#include "web/pages/startpage.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "maint/storage/removablemedium.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "usbserver/connections/usbrowhandover.h"
#include "web/hooks.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"
#include "web/pages/usbtable.h"
#include "web/settings/settingsform.h"

namespace {

// Null until setWebBoardWords is called; while null, addStartPageLamps sets no lamp at all.
std::atomic<const WebBoardWords*> boardWords{nullptr};

const char* lamp(bool good) { return good ? "green" : "red"; }

// "disconnect" = N: a decimal port number, nothing else.
int portToDisconnect(const char* text) {
  // A first digit of 1 to 9 refuses signs, spaces, a leading zero and port 0. The whole text must
  // then be consumed and stay within the port count: with eight ports "3" gives 3, while "3x",
  // "09" and "12" give 0.
  if (text == nullptr || *text < '1' || *text > '9') return 0;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port > usbTablePortCount()) return 0;
  return static_cast<int>(port);
}

}  // namespace

void setWebBoardWords(const WebBoardWords* words) { boardWords.store(words); }

void addStartPageLamps(HttpRequest& request, uint32_t features) {
  const WebBoardWords* words = boardWords.load();
  if (words == nullptr) return;
  // Relay models take both power lamps from the event inputs, a set bit meaning red: inputs 0x2
  // give LeftPow green and RightPow red. No link lamps are set for them.
  if (features & FEATURE_RELAY) {
    const uint32_t inputs = words->eventInputs != nullptr ? words->eventInputs() : 0;
    request.setVariable("LeftPow", lamp(!(inputs & 0x1)));
    request.setVariable("RightPow", lamp(!(inputs & 0x2)));
    return;
  }
  const uint32_t link = words->linkWord != nullptr ? words->linkWord() : 0;
  request.setVariable("LeftLink", lamp(link & 0x10));
  request.setVariable("RightLink", lamp(link & 0x1));
  // Only a power-supply monitor lights the power lamps: the link word's
  // bits say nothing about the supplies.
  uint32_t power = 0;
  if (words->powerMonitorWord != nullptr && words->powerMonitorWord(&power)) {
    request.setVariable("LeftPow", lamp(!(power & 0x2)));
    request.setVariable("RightPow", lamp(!(power & 0x1)));
  }
}

int handleStartPage(HttpRequest& request) {
  const int port = portToDisconnect(request.getFormValue("disconnect"));
  if (port > 0) {
    Param* keys = paramStore.find("sessKeys");
    // The release happens when session keys are absent or off, or when the caller is at least an
    // administrator; otherwise the request is ignored without a message.
    if (keys == nullptr || !keys->isOn() || request.sessionLevel >= LEVEL_ADMIN) {
      request.refreshTarget = "/start.html";
      request.refreshDelay = kStartPageDisconnectRefresh;
      disableUsbPort(port);
    }
  }
  const ProductParams& product = productParams();
  // The four fields are zero-padded to 3, 4, 2 and 5 digits and joined with no separator.
  request.printfVariable("SerialNo", "%03d%04d%02d%05d", static_cast<int>(product.hw_project),
                         static_cast<int>(product.year), static_cast<int>(product.month),
                         static_cast<int>(product.serial_no));
  request.setCurrentTimeVariable();
  const uint32_t features = modelFeatureBits();
  addStartPageLamps(request, features);
  if (features & FEATURE_SDBACKUP) {
    const std::string label = removableMedium.label();
    if (!label.empty()) request.setVariable("SDNam", label.c_str());
  }
  return addUsbTable(request);
}
