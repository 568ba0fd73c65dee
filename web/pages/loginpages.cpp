// The login page ("/index.html") and the logout page ("/exit.html").
#include <string>

#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "params/types/stringparam.h"
#include "runtime/task/uptime.h"
#include "runtime/text/gettext.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/sessionpagetable.h"
#include "web/sessions/loginthrottle.h"
#include "web/sessions/sessioncookie.h"
#include "web/sessions/sessiontable.h"

namespace {

// A throttled login looks at the program clock this often.
constexpr int64_t kLoginWaitSliceCs = 25;

// A missing parameter counts as off.
bool paramOn(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr && p->isOn();
}

std::string displayTextOf(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr ? p->displayText() : std::string();
}

std::string secretOf(const char* key) {
  StringParam* p = paramStore.findString(key);
  return p != nullptr ? p->getText() : std::string();
}

}  // namespace

int handleLogin(HttpRequest& request) {
  // With session keys off no login is needed, and every request here goes straight to the start
  // page.
  if (!paramOn("sessKeys")) {
    request.redirectTo("/start.html", nullptr);
    return 1;
  }
  const char* action = request.getFormValue("action");
  // Without action=set, result 1 serves the login page's own template with nothing checked.
  if (action == nullptr || std::string(action) != "set") return 1;
  // An address that guessed wrong a few times waits before each further try.
  const IpAddress* client = request.connection != nullptr ? &request.connection->peer : nullptr;
  if (client != nullptr) {
    // Recomputes the delay after each wait and sleeps at most 25 cs at a time: a delay of 60 cs
    // waits 25, 25 and 10; a failed wait ends the request before any check.
    for (int64_t left; (left = loginThrottle.delayCs(*client, uptimeCs())) > 0;)
      if (request.wait(left < kLoginWaitSliceCs ? left : kLoginWaitSliceCs) == WAIT_FAILED) return 1;
  }
  const char* nameField = request.getFormValue("name");
  const std::string name = nameField != nullptr ? nameField : "";
  const char* pwd = request.getFormValue("pwd");

  const std::string adminName = displayTextOf("admin_name");
  const std::string userName = displayTextOf("any_name");
  int32_t level;
  std::string password;
  // The name must match exactly; if the administrator and user names are equal, the administrator
  // entry wins.
  if (nameField != nullptr && name == adminName) {
    level = kSessionAdmin;
    password = secretOf("admin_pwd");
  } else if (nameField != nullptr && name == userName) {
    level = kSessionUser;
    password = secretOf("any_pwd");
  } else {
    // An unknown name counts as a failed try, just like a wrong password.
    if (client != nullptr) loginThrottle.noteFailure(*client, uptimeCs());
    request.setVariable("ErrMsg", getmuText("The user name is incorrect. Type your user name and password again."));
    return 1;
  }
  // Every password check takes the same time, whatever matched.
  const bool passwordOk = equalSecret(pwd, password.c_str()) && pwd != nullptr;
  // Overwrites the local copy of the stored password as soon as the comparison is done.
  password.assign(password.size(), '\0');
  if (!passwordOk) {
    if (client != nullptr) loginThrottle.noteFailure(*client, uptimeCs());
    request.setVariable("ErrMsg",
                        getmuText("The password is incorrect. Check your user name, then type your password again."));
    // Hands the typed name back to the page as LLoginName.
    request.setVariable("LLoginName", name.c_str());
    return 1;
  }
  if (client != nullptr) loginThrottle.noteSuccess(*client);
  SessionEntry session;
  // Any negative result from create is shown as the maximum-users message.
  if (sessionTable.create(level, name.c_str(), &session) < 0) {
    request.setVariable("ErrMsg", getmuText("The maximum number of users has been reached. Please try again later."));
    return 1;
  }
  // HttpOnly keeps the key from page scripts and SameSite=Strict keeps it off requests started by
  // other sites.
  std::string cookie = std::string("Set-Cookie: SessKey=") + session.key + "; PATH=/; HttpOnly; SameSite=Strict";
  // Where plain requests are only redirected, the key must never travel
  // in clear to the redirector.
  const bool overTls = request.connection != nullptr && request.connection->session != nullptr;
  // Secure is added only on a TLS connection with plain HTTP not allowed; otherwise the cookie may
  // also travel over plain HTTP.
  if (overTls && !paramOn("http_allowed")) cookie += "; Secure";
  request.redirectTo("/start.html", cookie.c_str());
  return 1;
}

// Without a readable SessKey cookie nothing is removed; either way the request's variables are
// cleared and the login page is shown through show_page.
int handleLogout(HttpRequest& request) {
  char key[kSessionKeyLength + 1];
  if (sessionKeyFromCookie(request.cookieHeader, key)) sessionTable.removeByKeyOrName(key, nullptr);
  request.clearVariables();
  return show_page(request, "/index.html");
}
