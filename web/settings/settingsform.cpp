/*
 * Applies a submitted settings form to the parameter store and reports the effect. runSettingsForm
 * acts only on action=set from an administrator and puts refused values in ErrMsg. It then runs
 * the optional beforeCommit hook and commits: a reboot-level change hands the answer to
 * requestRestart, while other changes set HeadInfo and, when they need a restart, broadcast
 * MSG_PARAMS_CHANGED. It returns 1 for a normal page build, and handlers pass any other result on
 * unchanged.
 */
#include "web/settings/settingsform.h"

#include <cstring>
#include <string>

#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/paramflags.h"
#include "runtime/task/task.h"
#include "runtime/text/gettext.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"
#include "web/pages/restartrequest.h"

uint32_t modelFeatureBits() {
  IntParam* features = paramStore.findInt("sw_features");
  return features != nullptr ? static_cast<uint32_t>(features->value()) : 0;
}

namespace {

void refreshToThisPage(HttpRequest& request) {
  if (pageTable != nullptr) pageTable->setRefreshTarget(request);
}

}  // namespace

int runSettingsForm(HttpRequest& request, void (*beforeCommit)()) {
  const char* action = request.getFormValue("action");
  if (action == nullptr || std::strcmp(action, "set") != 0) return 1;
  // The form takes any parameter the request names: only an administrator
  // may have that, whatever page it came through.
  if (!request.callerIsAdministrator()) return 1;

  std::string refused;
  const int taken = request.applyFormToParams(nullptr, nullptr, &refused);
  if (!refused.empty()) {
    // A refused value keeps the stored one; say so, whatever else was saved.
    std::string text = getmuText("Not accepted, the stored value stays:");
    text += ' ';
    text += refused;
    request.setVariable("ErrMsg", text.c_str());
  }
  // Nothing taken: no commit, and beforeCommit does not run.
  if (taken == 0) return 1;
  // The hook sees the taken but uncommitted values, so what it changes goes into the same commit.
  if (beforeCommit != nullptr) beforeCommit();

  const int bits = paramStore.commitAndSave();
  if (bits & CHANGE_REBOOT) {
    refreshToThisPage(request);
    // This answer replaces the page; callers return it as is.
    return requestRestart(request);
  }
  if (bits & CHANGE_ANY) request.setVariable("HeadInfo", getmuText("Parameters have been changed."));
  if (bits & CHANGE_RESTART) {
    refreshToThisPage(request);
    broadcastToTasks(TaskMessage{0, MSG_PARAMS_CHANGED, 0, 0});
  }
  return 1;
}

int handleSettingsForm(HttpRequest& request) { return runSettingsForm(request); }

int handleDescriptionPage(HttpRequest& request) { return runSettingsForm(request); }

int handleShowParams(HttpRequest& request) {
  request.printfVariable("params#", "%d", paramStore.countVisible(PF_NOREPORT | PF_NOSNMP));
  return 1;
}
