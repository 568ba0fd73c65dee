// The update pages: the upload of an update file and the progress of its
// installation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "maint/update/imageheader.h"
#include "maint/update/updatestatus.h"
#include "maint/update/updatetask.h"
#include "runtime/text/gettext.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"
#include "web/pages/sessionpagetable.h"

namespace {

const char kUpdatePage[] = "/maintenance/update.html";
const char kProgressPage[] = "/maintenance/updater.html";

// The upload holds a whole update image: the header and the payload it
// announces.
bool isUpdateImage(int fd) {
  // The upload's file offset is not assumed to be at the start, so it is rewound before the header
  // is read. A header read shorter than ImageHeader::kSize rejects the file.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  ImageHeader header;
  if (header.readFrom(fd) != static_cast<long>(ImageHeader::kSize)) return false;
  const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  // The file must hold the header plus the payload length the header announces: with a length of
  // 1000 it needs at least kSize + 1000 bytes. A negative st_size counts as 0.
  return size >= ImageHeader::kSize + static_cast<uint64_t>(header.length()) && header.hasValidMagic();
}

void refreshThisPage(HttpRequest& request, int delaySeconds) {
  // Without a page table only the delay is set.
  if (pageTable) pageTable->setRefreshTarget(request);
  request.refreshDelay = delaySeconds;
}

}  // namespace

int handleUpdateCheck(HttpRequest& request) {
  // An fd of 0 or below means there is no upload.
  const int fd = request.uploadFd;
  // The claim is the test "no update under way" and the start in one step:
  // of two uploads at once exactly one gets here.
  if (fd > 0 && claimUpdate()) {
    if (isUpdateImage(fd) && startUpdateTask(fd, true)) {
      request.uploadFd = -1;  // the task's now
      request.refreshTarget = kProgressPage;
      request.refreshDelay = 2;
      request.setVariable("DisplayMsg", getmuText("Update file is verified. Please wait..."));
      return show_page(request, kProgressPage);
    }
    // Releasing the claim after a rejected file, or a task that would not start, lets a later
    // upload try again.
    releaseUpdateClaim();
  }
  request.refreshTarget = kUpdatePage;
  request.refreshDelay = 2;
  return showWaitPage(request, getmuText("Unrecognizable update file: the file is wrong or corrupted."));
}

int handleUpdatePage(HttpRequest& request) {
  request.contentType = "text/html";
  int p = updateProgress.load();
  const std::string statusText = updateStatusText();
  char message[256];
  // The percent sign is an HTML entity, so snprintf sees only the %d conversion; this is why the
  // result is set as markup.
  const char* inProgress = "Update in progress: %d&#37; done. Please wait...";
  const int state = updateState.load();
  switch (state) {
    case UPDATE_IDLE:
      request.setVariable("DisplayMsg", getmuText("Idle (ready for update)"));
      break;
    case UPDATE_ERROR: {
      char stateText[65];
      updateStateText(stateText, sizeof stateText);
      char head[192];
      // The translated "Update %s:" receives the status text, and the state text follows after a
      // space.
      std::snprintf(head, sizeof head, getmuText("Update %s:"), statusText.c_str());
      const std::string shown = std::string(head) + " " + stateText;
      request.setVariable("DisplayMsg", shown.c_str());
      break;
    }
    case UPDATE_ALIVE:
      request.setVariable("DisplayMsg", getmuText("Update is starting. Please wait..."));
      refreshThisPage(request, 1);
      break;
    case UPDATE_VERIFYING:
    case UPDATE_WORKING:
    case UPDATE_WAITING_FOR_RESTART:
      // Working progress stops at 98 and waiting for the restart shows 99, so 100 appears only in
      // the restart state.
      if (state == UPDATE_WORKING && p > 98) p = 98;
      if (state == UPDATE_WAITING_FOR_RESTART) p = 99;
      std::snprintf(message, sizeof message, getmuText(inProgress), p);
      request.setMarkupVariable("DisplayMsg", message);
      refreshThisPage(request, 1);
      break;
    case UPDATE_RESTART:
      p = 100;
      request.setVariable("DisplayMsg", getmuText("The device is restarting."));
      request.refreshTarget = "/start.html";
      request.refreshDelay = 15;
      break;
    default:
      break;
  }
  if (!statusText.empty()) request.setVariable("FlasherInfo", statusText.c_str());
  // The bar never passes 96: a p of 99 shows 99% in the message but 96 in DonePerCent.
  request.printfVariable("DonePerCent", "%d", p > 96 ? 96 : p);
  // The percentage decides the page, never the answer kind.
  if (p <= 0) return 1;
  return show_page(request, kProgressPage);
}
