/*
 * Runs the program's settings pages on the test listener and restores every parameter afterwards.
 * SetUp swaps the test page table for one built from the settings rows and routes shutdown
 * requests to a counter. It then snapshots each parameter's text and starts a watcher task that
 * counts parameter-change broadcasts; only after that does it start the listener. Tests drive
 * pages with get, post and upload, shape state with setParam and setFeatures, and check results
 * with param, savedFile, broadcastsSeen and the restart counters. TearDown stops the watcher and
 * the web tasks before writing the snapshot back, so no request changes a parameter after the
 * restore.
 */
#include "web/support/settings_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/process/shutdowntask.h"
#include "app/services/webrestart.h"
#include "app/start/processstate.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/param.h"
#include "runtime/task/task.h"
#include "web/pages/pagehandlers.h"

namespace webtest {

namespace {

using namespace std::chrono_literals;

// Written on the watcher's thread and read on the test thread, hence atomic; SetUp resets it to 0.
std::atomic<int> paramsChanged{0};

class BroadcastWatcher : public Task {
 public:
  BroadcastWatcher() : Task("Watcher") {}
  void run() override {
    // The loop never exits on its own; TearDown ends the task with MSG_QUIT.
    for (;;) wait(-1);
  }
  int onMessage(const TaskMessage& msg) override {
    // Counts each message that carries the flag, whatever other flags it has, and returns 0 for
    // every message.
    if (msg.flags & MSG_PARAMS_CHANGED) paramsChanged.fetch_add(1);
    return 0;
  }
};

}  // namespace

std::atomic<int> SettingsFixture::restarts{0};
std::atomic<int> SettingsFixture::restartDelay{0};

namespace {
// Installed by SetUp through setShutDownStarterForTesting. Keeps only the most recent delay,
// counts each call and reports success.
bool countRestart(int delaySeconds) {
  SettingsFixture::restartDelay.store(delaySeconds);
  SettingsFixture::restarts.fetch_add(1);
  return true;
}
}  // namespace

// Begins with the same three rows as kTestRows, then lists the settings pages with their handlers.
// Several pages share handleSettingsForm, handleSslPage or handleUsbPage.
PageRow kSettingsRows[] = {
    {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
    {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/network/ipv4.html", 3, PAGE_TEMPLATE, 1, handleIpv4Page, nullptr},
    {"/network/ip4vlan.html", 3, PAGE_TEMPLATE, 1, handleIp4VlanPage, nullptr},
    {"/network/ipv6.html", 3, PAGE_TEMPLATE, 1, handleIpv6Page, nullptr},
    {"/network/wlan.html", 3, PAGE_TEMPLATE, 1, handleWlanPage, nullptr},
    {"/network/dns.html", 3, PAGE_TEMPLATE, 1, handleSettingsForm, nullptr},
    {"/network/snmp.html", 3, PAGE_TEMPLATE, 1, handleSettingsForm, nullptr},
    {"/network/bonjour.html", 3, PAGE_TEMPLATE, 1, handleBonjourPage, nullptr},
    {"/device/description.html", 3, PAGE_TEMPLATE, 1, handleDescriptionPage, nullptr},
    {"/device/port.html", 3, PAGE_TEMPLATE, 1, handleSettingsForm, nullptr},
    {"/device/usb.html", 3, PAGE_TEMPLATE, 1, handleUsbPage, nullptr},
    {"/device/time.html", 3, PAGE_TEMPLATE, 1, handleTimePage, nullptr},
    {"/network/email.html", 3, PAGE_TEMPLATE, 1, handleEmailPage, nullptr},
    {"/device/notify.html", 3, PAGE_TEMPLATE, 1, handleNotifyPage, nullptr},
    {"/device/relay.html", 3, PAGE_TEMPLATE, 1, handleRelayPage, nullptr},
    {"/security/ssl.html", 3, PAGE_TEMPLATE, 1, handleSslPage, nullptr},
    {"/security/details.html", 3, PAGE_TEMPLATE, 1, handleSslPage, nullptr},
    {"/security/http.html", 3, PAGE_TEMPLATE, 1, handleHttpSecurityPage, nullptr},
    {"/security/port_access.html", 3, PAGE_TEMPLATE, 1, handleSettingsForm, nullptr},
    {"/security/authentication.html", 3, PAGE_TEMPLATE, 1, handleAuthenticationPage, nullptr},
    {"/security/rqcert.html", 3, PAGE_TEMPLATE, 1, handleSettingsForm, nullptr},
    {"/security/encrypt.html", 3, PAGE_TEMPLATE, 1, handleUsbPage, nullptr},
    {"/security/devacc.html", 3, PAGE_TEMPLATE, 1, handleDevAccPage, nullptr},
    {"/maintenance/backup.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/maintenance/sdcard.html", 3, PAGE_TEMPLATE, 1, handleSdCardPage, nullptr},
    {"/maintenance/restart.cgi", 3, PAGE_TEMPLATE, 1, requestRestart, nullptr},
    {"/maintenance/setparams.cgi", 3, PAGE_TEMPLATE, 1, handleSetParams, nullptr},
    {"/maintenance/showparams.html", 3, PAGE_TEMPLATE, 1, handleShowParams, nullptr},
    {"/sitemap.html", 3, PAGE_TEMPLATE, 1, nullptr, nullptr},
};
const int kSettingsRowCount = sizeof kSettingsRows / sizeof kSettingsRows[0];

std::vector<PageRow> SettingsFixture::rowsForTest() const {
  return std::vector<PageRow>(kSettingsRows, kSettingsRows + kSettingsRowCount);
}

void SettingsFixture::SetUp() {
  WebFixture::SetUp();
  // WebFixture::SetUp has already installed the test table, and reset deletes it. rows_ holds the
  // copied rows the new table is built from, for as long as table_ lives.
  rows_ = rowsForTest();
  table_.reset(new PageTable(rows_.data(), static_cast<int32_t>(rows_.size()), nullptr));
  pageTable = table_.get();
  writeTemplate("wait4.html", "WAIT[{?DisplayMsg}] {MetaAutoRefresh}");
  restarts.store(0);
  restartDelay.store(0);
  // Put back in TearDown, together with the shutdown starter.
  savedExitCode_ = exitCode.load();
  installWebRestart();
  setShutDownStarterForTesting(countRestart);
  IntParam* features = paramStore.findInt("sw_features");
  // 0 when the store has no sw_features.
  savedFeatures_ = features != nullptr ? features->value() : 0;
  // Every parameter comes back after the test, whatever the pages changed.
  int count = 0;
  Param** items = paramStore.items(&count);
  // Keyed by each parameter's key. Parameters that appear later have no entry and are left alone
  // in TearDown.
  for (int i = 0; i < count; ++i) saved_[items[i]->key()] = items[i]->savedText();
  paramsChanged.store(0);
  BroadcastWatcher* watcher = new BroadcastWatcher;
  // Started before the listener, so broadcasts caused by the very first request are counted.
  watcherId_ = watcher->start(20480);
  ASSERT_GT(watcherId_, 0);
  startListener(servesTls());
}

void SettingsFixture::TearDown() {
  // The wait for the watcher to end is bounded at 5 s.
  if (watcherId_ > 0) postToTaskId(watcherId_, TaskMessage{0, MSG_QUIT, 0, 0});
  for (int i = 0; i < 500 && countTasks("Watcher") > 0; ++i) std::this_thread::sleep_for(10ms);
  // Stops the listener and waits for request tasks before any parameter is written back.
  WebFixture::TearDown();
  int count = 0;
  Param** items = paramStore.items(&count);
  for (int i = 0; i < count; ++i) {
    auto entry = saved_.find(items[i]->key());
    // Only parameters whose saved text now differs from the snapshot are assigned again.
    if (entry != saved_.end() && items[i]->savedText() != entry->second) items[i]->assign(entry->second.c_str(), -1);
  }
  if (IntParam* features = paramStore.findInt("sw_features")) features->setValue(savedFeatures_);
  // Runs after the restore, so the restore's own assignments are not left marked.
  paramStore.resetModified();
  setShutDownStarterForTesting(nullptr);
  exitCode.store(savedExitCode_);
}

std::string SettingsFixture::get(const std::string& pathAndQuery) {
  // HTTP/1.0 makes the server close after answering, which is where readAll stops. The added CRLF
  // ends the header block.
  return exchange("GET " + pathAndQuery + " HTTP/1.0\r\n" + kOwnReferer + "\r\n");
}

std::string SettingsFixture::post(const std::string& path, const std::string& form) {
  // Content-Length counts the form's bytes. kOwnOrigin marks the request as coming from the
  // device's own pages.
  return exchange("POST " + path + " HTTP/1.0\r\n" + kOwnOrigin +
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(form.size()) + "\r\n\r\n" + form);
}

std::string SettingsFixture::upload(const std::string& path, const std::string& content) {
  return exchange(uploadRequest(path, content));
}

std::string SettingsFixture::uploadRequest(const std::string& path, const std::string& content) {
  // Uses boundary XyZ and the fixed file name params.dat. With empty content, the part header is
  // 77 bytes and the closing delimiter 11, so Content-Length is 88.
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"params.dat\"\r\n\r\n" +
                           content + "\r\n--XyZ--\r\n";
  return "POST " + path + " HTTP/1.0\r\n" + kOwnOrigin +
         "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void SettingsFixture::setParam(const char* key, const std::string& value) {
  Param* p = paramStore.find(key);
  ASSERT_NE(p, nullptr) << key;
  // clearModified keeps the test's own setting from showing as a change made by a page.
  p->assign(value.c_str(), -1);
  p->clearModified();
}

std::string SettingsFixture::param(const char* key) {
  Param* p = paramStore.find(key);
  // A missing key gives "(none)".
  return p != nullptr ? p->savedText() : "(none)";
}

void SettingsFixture::setFeatures(uint32_t features) {
  IntParam* p = paramStore.findInt("sw_features");
  ASSERT_NE(p, nullptr);
  // Keeps the bit pattern of features in the signed parameter.
  p->setValue(static_cast<int32_t>(features));
  p->clearModified();
}

std::string SettingsFixture::savedFile() {
  // An absent file yields "".
  std::ifstream in(dir_ + "/etc/params.dat");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int SettingsFixture::broadcastsSeen(int want) {
  // Waits at most 200 times 10 ms, then returns the count seen. It can be below want, or above it
  // when more broadcasts arrived.
  for (int i = 0; i < 200 && paramsChanged.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return paramsChanged.load();
}

}  // namespace webtest
