// The memory-card page: the autoSync switch and the state of the card that
// mirrors the parameters.
#include <cstdint>
#include <cstdio>

#include "maint/storage/removablemedium.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/paramflags.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"
#include "runtime/text/gettext.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/settings/settingsform.h"

namespace {

// Kilobytes as whole megabytes, as the page has always rounded them.
int megabytes(uint64_t kilobytes) { return static_cast<int>((kilobytes + 521) / 1024); }

// Sets SDstat when autoSync is off or the card is in one of the four known states, SDreq only for
// a card that was found, SDNam only for a non-empty label, and SDMou always.
void addCardVariables(HttpRequest& request) {
  Param* autoSync = paramStore.find("autoSync");
  // A missing autoSync parameter counts as off.
  if (autoSync == nullptr || !autoSync->isOn()) {
    request.setVariable("SDstat", getmuText("Parameter backup off."));
  } else {
    switch (removableMedium.state()) {
      case MEDIUM_ABSENT:
        request.setVariable("SDstat", getmuText("SD card not found, please insert SD card."));
        break;
      case MEDIUM_UNUSABLE:
        request.setVariable("SDstat", getmuText("SD card found, but formatting required."));
        request.setVariable("SDreq", getmuText("Required (FAT32)"));
        break;
      case MEDIUM_READ_ONLY:
        request.setVariable("SDstat", getmuText("SD card found, but write protected."));
        request.setVariable("SDreq", getmuText("not required"));
        break;
      case MEDIUM_READ_WRITE:
        request.setVariable("SDstat", getmuText("SD card found."));
        request.setVariable("SDreq", getmuText("not required"));
        break;
      default:
        break;
    }
  }
  const std::string label = removableMedium.label();
  if (!label.empty()) request.setVariable("SDNam", label.c_str());
  uint64_t totalKb = 0, freeKb = 0;
  // Sizes are read only while the medium is mounted; otherwise both stay 0.
  if (removableMedium.mounted()) diskSpaceKb(mapPath(removableMedium.mountPoint()).c_str(), &totalKb, &freeKb);
  // An unmounted card, or one reported with 0 KB free, shows "no".
  if (freeKb != 0) {
    char text[96];
    // Example: 3,000,000 KB free of 7,800,000 KB gives (3,000,000 + 521) / 1024 = 2930 and 7617
    // MB.
    std::snprintf(text, sizeof text, getmuText("yes (%d/%d MB free)"), megabytes(freeKb), megabytes(totalKb));
    request.setVariable("SDMou", text);
  } else {
    request.setVariable("SDMou", getmuText("no"));
  }
}

}  // namespace

int handleSdCardPage(HttpRequest& request) {
  // Models without FEATURE_SDBACKUP answer -1.
  if (!(modelFeatureBits() & FEATURE_SDBACKUP)) return -1;
  const int result = runSettingsForm(request);
  // Any result but 1 from the settings form is passed on unchanged, and the card variables are not
  // set.
  if (result != 1) return result;
  addCardVariables(request);
  return 1;
}
