/*
 * Holds the restart starter installed from above the web server in an atomic pointer and calls it
 * with kWebRestartDelaySeconds; requestRestart turns that into a handler result.
 */
#include "web/pages/restartrequest.h"

#include <atomic>
#include <cstdio>

#include "runtime/text/gettext.h"
#include "web/hooks.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/waitpage.h"

namespace {
std::atomic<WebRestartStarter> restartStarter{nullptr};
}

void setWebRestartStarter(WebRestartStarter starter) { restartStarter.store(starter); }

bool startWebRestart(bool cold) {
  WebRestartStarter starter = restartStarter.load();
  if (starter == nullptr) {
    std::fprintf(stderr, "requestRestart: no shutdown task in this program\n");
    return false;
  }
  return starter(kWebRestartDelaySeconds, cold);
}

int requestRestart(HttpRequest& request) {
  // Any cold field, whatever its value, asks for a cold restart; a restart that fails to start
  // answers -1, the 500 page.
  const bool cold = request.getFormValue("cold") != nullptr;
  // A restart that did not start must not be announced as one.
  if (!startWebRestart(cold)) return -1;
  return answerWithWaitPage(request, getmuText("The device is restarting."));
}
