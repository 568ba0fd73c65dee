/*
 * Drives the program's real web server from tests through the curl command line. SetUp builds the
 * data root with the copied template tree, sets the login and access parameters and picks two free
 * loopback ports. startServer launches the listener task on those ports and polls until it
 * answers. get and login build curl command lines from url(). TearDown stops the server and every
 * request task before the parameters are restored. runCurl, headerOf and statusOf turn curl -i
 * output into header values and status codes.
 */
#include "web/support/program_web.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "runtime/task/task.h"
#include "support/test_port.h"
#include "web/http/httpserver.h"
#include "web/pages/pagetable.h"
#include "web/sessions/loginthrottle.h"
#include "web/support/web_fixture.h"

namespace webtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string runCurl(const std::string& args, int maxSeconds) {
  // -s hides the progress meter and -S still prints errors; 2>&1 brings those errors into the
  // returned text, where statusOf then reads 0.
  const std::string command = "curl -s -S --max-time " + std::to_string(maxSeconds) + " " + args + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // The marker text has no status line, so statusOf gives 0 for it.
  if (pipe == nullptr) return "(popen failed)";
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

std::string headerOf(const std::string& answer, const std::string& name) {
  // Matches only at the start of the answer or right after CRLF, so a header name inside another
  // header's value is not taken. Case is ignored, one optional space may follow the colon, and the
  // value runs to the next CR. With several lines of that name the first one wins.
  const std::regex line("(^|\r\n)" + name + ": ?([^\r]*)\r\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(answer, m, line) ? m[2].str() : "";
}

int statusOf(const std::string& answer) {
  // For "HTTP/1.1 200 OK" the code starts at offset 9 and atoi stops at the space, giving 200.
  // Answers shorter than 12 bytes cannot hold the three digits.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

void ProgramWeb::SetUp() {
  TlsTestRoot::SetUp();
  fs::create_directories(dir_ + "/var");
  fs::create_directories(dir_ + "/tmp");
  fs::create_directories(dir_ + "/romfs");
  fs::copy(TEST_SOURCE_DIR "/content/templates", dir_ + "/romfs/templates", fs::copy_options::recursive);
  params_.set("sessKeys", "off");
  params_.set("sessKeyTimer", "on");
  params_.set("sessKeyTimeout", "120");
  params_.set("http_allowed", "on");
  params_.set("admin_name", "Admin");
  params_.set("admin_pwd", "adminpass");
  params_.set("any_name", "User");
  params_.set("any_pwd", "userpass1");
  params_.set("ip4vlan_mgmt", "off");
  params_.set("ip4vlan_mgmt_any", "off");
  params_.set("ip4vlan_mgmt_untag", "on");
  httpPort_ = freeTestPort();
  httpsPort_ = freeTestPort();
  // loginThrottle is cleared here and again in TearDown, so state left by one test does not reach
  // the next.
  loginThrottle.clear();
}

void ProgramWeb::TearDown() {
  stopServer();
  loginThrottle.clear();
  params_.restore();
  TlsTestRoot::TearDown();
}

void ProgramWeb::startServer(int kickOff, bool http, bool https) {
  // A disabled port is passed as -1.
  serverId_ = startHttpListener(http ? httpPort_ : -1, https ? httpsPort_ : -1, &loopback_, kickOff);
  ASSERT_GT(serverId_, 0);
  // With both ports off nothing can answer, so there is nothing to wait for.
  if (!http && !https) return;
  // Bounded: the listener opens its sockets right after its start.
  for (int i = 0; i < 200; ++i) {
    const std::string answer = http ? get("/contact.html") : get("/contact.html", "", true);
    if (statusOf(answer) != 0) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "the listener never answered";
}

void ProgramWeb::stopServer() {
  // serverId_ is set to -1 before the waits, so the call from TearDown after a test's own
  // stopServer returns here.
  if (serverId_ <= 0) return;
  postToTaskId(serverId_, TaskMessage{0, MSG_QUIT, 0, 0});
  serverId_ = -1;
  // Waits up to 5 s for the listener, then up to 10 s for request tasks. Their names start with
  // "HTTP_" and so never match "HTTPD".
  for (int i = 0; i < 500 && countTasks("HTTPD") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(countTasks("HTTPD"), 0);
  for (int i = 0; i < 1000 && countTasks("HTTP_") > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(countTasks("HTTP_"), 0) << "request tasks left behind";
}

std::string ProgramWeb::url(const std::string& path, bool tls) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(tls ? httpsPort_ : httpPort_) + path;
}

std::string ProgramWeb::get(const std::string& path, const std::string& extra, bool tls) {
  // The single quotes keep the shell from acting on ? and & in the URL.
  return runCurl("-i -k " + extra + " '" + url(path, tls) + "'");
}

std::string ProgramWeb::login(const std::string& name, const std::string& pwd, bool tls, std::string* answer,
                              const std::string& extra) {
  // The Referer is the page's own URL. name and pwd go into the form exactly as given, without URL
  // encoding.
  const std::string got = runCurl("-i -k " + extra + " -e '" + url("/index.html", tls) + "' --data 'action=set&name=" +
                                  name + "&pwd=" + pwd + "' '" + url("/index.html", tls) + "'");
  if (answer != nullptr) *answer = got;
  std::smatch m;
  // Accepts only a 16-character alphanumeric SessKey; any other form yields "".
  static const std::regex cookie("\r\nSet-Cookie: ?SessKey=([0-9A-Za-z]{16});");
  return std::regex_search(got, m, cookie) ? m[1].str() : "";
}

}  // namespace webtest
