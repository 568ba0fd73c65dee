/*
 * Runs the supplicant event loop for one network interface and the short tasks that configure a
 * network or start WPS. A "WLan" task opens a control socket, tries to connect up to 10 times,
 * attaches, registers handlers by event prefix and then waits on the socket, dispatching each
 * datagram and every event kept while a request waited for its reply. On a connection the handlers
 * notify "Bootp", announce the address, look up the joined SSID with a BSS request, finish a WPS
 * exchange by storing the received network and restarting, and set the LED. wpsState links the
 * tasks: startWps sets 1, a received credential sets 2, and connecting or a WPS end returns it to
 * 0. A registry of live tasks, guarded by liveMutex, lets "WpaCfg" configure the last started
 * "WLan" only while that task still exists.
 */
#include "net/wlan/wlantask.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <thread>

#include "net/address/gratuitousarp.h"
#include "net/hooks.h"
#include "net/interface/netinterface.h"
#include "net/wlan/scanlist.h"
#include "net/wlan/wpscredential.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"

// Set to 1 by startWps, to 2 by onWpsCredReceived, and back to 0 by onWpsEnded or by
// onWlanConnected after it stored the network.
std::atomic<int> wpsState{0};

namespace {

// Stack size for all three task kinds.
constexpr int32_t kWlanStack = 32768;
constexpr int kConnectTries = 10;
// Each turn of the event loop waits at most 200 cs (2 s) for the socket, then waits again.
constexpr int kEventWaitCs = 200;
// Upper bound on the SSID text taken from a BSS reply.
constexpr size_t kMaxSsidText = 99;

// Atomic so the hooks and delays can be set from other threads while the tasks load them.
std::atomic<void (*)(int)> ledHandler{nullptr};
std::atomic<bool (*)(int)> restartHook{nullptr};
std::atomic<int> configDelayMs{3000};
std::atomic<int> retryDelayMs{1000};

// "WLan" tasks alive; "WpaCfg" configures its task only while it lives.
std::mutex liveMutex;
// Each WlanTask between its constructor and destructor; lastStarted is the newest of them and
// becomes null when that one is destroyed.
std::set<WlanTask*> liveTasks;
WlanTask* lastStarted = nullptr;

}  // namespace

void setWlanLedHandler(void (*show)(int mode)) { ledHandler.store(show); }
void setWlanRestartHook(bool (*restart)(int delaySeconds)) { restartHook.store(restart); }

void setWlanDelaysForTesting(int configMs, int retryMs) {
  // Zero is kept, so tests can run without delays; only a negative value restores the default.
  configDelayMs.store(configMs < 0 ? 3000 : configMs);
  retryDelayMs.store(retryMs < 0 ? 1000 : retryMs);
}

int wlanRetryDelayMs() { return retryDelayMs.load(); }

void showWlanLed(int mode) {
  if (auto show = ledHandler.load()) show(mode);
}

// Any nonzero wlan becomes 1.
WlanTask::WlanTask(NetInterface& nif, int wlan) : Task("WLan"), nif_(nif), wlan_(wlan ? 1 : 0) {
  std::lock_guard<std::mutex> g(liveMutex);
  liveTasks.insert(this);
}

WlanTask::~WlanTask() {
  {
    std::lock_guard<std::mutex> g(liveMutex);
    // Erasing under liveMutex makes the destructor wait for a WpaCfgTask inside configureNetwork,
    // which holds the same lock, and afterwards no WpaCfgTask finds this task.
    liveTasks.erase(this);
    if (lastStarted == this) lastStarted = nullptr;
  }
  ctrl_.close();
  // The task owns its handler list and frees every node.
  while (handlers_ != nullptr) {
    Handler* next = handlers_->next;
    delete handlers_;
    handlers_ = next;
  }
}

const char* WlanTask::interfaceName() const { return nif_.name(); }

int WlanTask::addEventHandler(const char* prefix, WlanEventCallback callback, void* user) {
  // A null prefix becomes "", which matches every event; the new handler goes to the front, so the
  // newest is called first.
  Handler* h = new (std::nothrow) Handler{handlers_, prefix ? prefix : "", callback, user};
  if (h == nullptr) return -1;
  handlers_ = h;
  return 0;
}

int WlanTask::dispatchEvent(const char* event, size_t length) {
  int called = 0;
  for (Handler* h = handlers_; h != nullptr; h = h->next) {
    // A handler is skipped when its prefix is longer than the event or differs from its start;
    // "<3>CTRL-EVENT-CONNECTED" matches any event text beginning with those 23 characters.
    if (h->prefix.size() > length || std::memcmp(event, h->prefix.data(), h->prefix.size()) != 0) continue;
    h->callback(this, event, length, h->user);
    ++called;
  }
  return called;
}

void WlanTask::attach() {
  // Events are kept before ATTACH, so those arriving while ATTACH waits for its reply reach the
  // loop. The 16-byte reply is read but not checked.
  ctrl_.setKeepEvents(true);
  char reply[16];
  wpaCtrlRequest(ctrl_, "ATTACH", reply, sizeof reply);
  // The credential of a WPS exchange comes with its event, as attributes in
  // hexadecimal; the supplicant also uses it itself.
  if (wlan_) wpaCtrlRequest(ctrl_, "SET wps_cred_processing 2", reply, sizeof reply);
  addEventHandler("<3>CTRL-EVENT-SCAN-RESULTS", onScanResults, nullptr);
  // The handler gets the task's own attached socket for its BSS request; events arriving meanwhile
  // are kept for serveEvents.
  addEventHandler("<3>CTRL-EVENT-CONNECTED", onWlanConnected, &ctrl_);
  addEventHandler("<3>CTRL-EVENT-DISCONNECTED", onWlanDisconnected, nullptr);
  addEventHandler("<3>WPS-CRED-RECEIVED", onWpsCredReceived, nullptr);
  addEventHandler("<3>WPS-TIMEOUT", onWpsEnded, nullptr);
  addEventHandler("<3>WPS-FAIL", onWpsEnded, nullptr);
}

int WlanTask::serveEvents() {
  int dispatched = 0;
  std::string event;
  while (ctrl_.takeEvent(event)) {
    dispatchEvent(event.data(), event.size());
    ++dispatched;
  }
  // Static thread-local to avoid 4 KB on the stack per call; one byte more for the terminating
  // zero. With MSG_DONTWAIT recv returns at once when nothing waits, and then only kept events are
  // counted.
  static thread_local char buffer[kWpaReplySize + 1];
  const ssize_t got = ::recv(ctrl_.fd(), buffer, kWpaReplySize, MSG_DONTWAIT);
  if (got > 0) {
    buffer[got] = 0;
    dispatchEvent(buffer, static_cast<size_t>(got));
    ++dispatched;
  }
  // Events that came in during the handlers' own requests.
  while (ctrl_.takeEvent(event)) {
    dispatchEvent(event.data(), event.size());
    ++dispatched;
  }
  return dispatched;
}

void WlanTask::run() {
  // Without a socket the task ends at once.
  if (!ctrl_.open()) return;
  bool connected = false;
  for (int i = 0; i < kConnectTries && !connected; ++i) {
    connected = ctrl_.connect(interfaceName(), 1, 0);
    // Each connect is a single attempt; the pause is retryDelayMs in centiseconds (1000 ms gives
    // 100 cs), and there is none after the last try.
    if (!connected && i + 1 < kConnectTries) wait(retryDelayMs.load() / 10);
  }
  if (!connected) {
    std::fprintf(stderr, "WLan: no control socket of the supplicant on %s\n", interfaceName());
    return;
  }
  attach();
  for (;;) {
    // The loop never ends; a timeout only starts the next wait.
    if (wait(kEventWaitCs, ctrl_.fd()) == WAIT_FD_READY) serveEvents();
  }
}

// Finds "Connection to " anywhere in the event and takes the 17 characters after it, the length of
// "aa:bb:cc:dd:ee:ff"; fewer than 17 left gives "".
std::string bssidOfConnectedEvent(const char* event, size_t length) {
  static const char kMark[] = "Connection to ";
  const size_t mark = sizeof kMark - 1;
  for (size_t at = 0; at + mark <= length; ++at) {
    if (std::memcmp(event + at, kMark, mark) != 0) continue;
    if (length - at - mark < 17) return "";
    return std::string(event + at + mark, 17);
  }
  return "";
}

std::string ssidOfBssReply(const char* reply, size_t length) {
  static const char kKey[] = "ssid=";
  const size_t key = sizeof kKey - 1;
  for (size_t at = 0; at + key <= length; ++at) {
    // "ssid=" counts only at the start of the reply or of a line, so a "bssid=" line is not taken;
    // the value ends at CR, LF, zero or the end.
    if ((at != 0 && reply[at - 1] != '\n') || std::memcmp(reply + at, kKey, key) != 0) continue;
    size_t end = at + key;
    while (end < length && reply[end] != '\r' && reply[end] != '\n' && reply[end] != 0) ++end;
    const size_t n = end - at - key;
    return std::string(reply + at + key, n < kMaxSsidText ? n : kMaxSsidText);
  }
  return "";
}

namespace {

// "" when the parameter does not exist.
std::string paramText(const char* key) {
  StringParam* p = paramStore.findString(key);
  return p ? p->getText() : std::string();
}

void storeReceivedNetwork(const std::string& joined) {
  WpsCredential credential;
  getStoredWpsCredential(credential);
  // The stored credential is applied only when its SSID is the one joined; otherwise nothing is
  // committed and there is no restart.
  if (!applyWpsCredential(credential, joined.c_str())) return;
  paramStore.commitAndSave();
  // Asks the installed hook to restart after 1 second.
  if (auto restart = restartHook.load()) restart(1);
}

}  // namespace

// Order: "Bootp" is told the WLAN is up, the address is announced, the joined SSID is looked up, a
// pending WPS network is stored, and the LED is set last.
void onWlanConnected(WlanTask* task, const char* event, size_t length, void* user) {
  postToTasksNamed("Bootp", TaskMessage{0, MSG_WLAN_UP, 0, 0});
  // The announcement goes out on the interface this task serves: the WLAN,
  // or the Ethernet port with wired 802.1X.
  if (Ip4Param* addr = paramStore.findIp4("ip_addr"))
    if (addr->hasValue()) sendGratuitousArp(task->interface(), addr->address());

  std::string joined;
  const std::string bssid = bssidOfConnectedEvent(event, length);
  WpaCtrl* ctrl = static_cast<WpaCtrl*>(user);
  // Without a BSSID in the event or a socket, joined stays "" and the printed name is empty.
  if (!bssid.empty() && ctrl != nullptr) {
    static thread_local char reply[kWpaReplySize + 1];
    const std::string request = "BSS " + bssid;
    const int got = wpaCtrlRequest(*ctrl, request.c_str(), reply, sizeof reply);
    if (got > 0) joined = ssidOfBssReply(reply, static_cast<size_t>(got));
  }
  std::printf("Connected to %s\n", joined.c_str());

  // Only after a credential arrived (state 2) is the network stored; the state then returns to
  // idle.
  if (wpsState.load() == 2) {
    storeReceivedNetwork(joined);
    wpsState.store(0);
  }

  // LED 0 when the joined SSID is not the configured wifi_name (also when the lookup gave ""), 1
  // for ad hoc, else 2, which also turns the WPS push-button parameter off.
  if (joined != paramText("wifi_name")) {
    showWlanLed(0);
  } else if (P3List* mode = paramStore.findList("wifi_mode"); mode && mode->equals("adhoc")) {
    showWlanLed(1);
  } else {
    showWlanLed(2);
    if (IntParam* pbc = paramStore.findInt("btn_wps_pbc"); pbc && pbc->isOn()) pbc->setValue(0);
  }
}

void onWlanDisconnected(WlanTask*, const char*, size_t, void*) { showWlanLed(0); }

void onWpsCredReceived(WlanTask*, const char* event, size_t length, void*) {
  WpsCredential credential;
  // A credential that fails to parse leaves the previous stored copy in place.
  if (parseWpsCredentialEvent(event, length, credential))
    storeWpsCredential(credential);
  else
    std::fprintf(stderr, "WLan: WPS credential not understood\n");
  // Set to 2 whether or not the credential was understood.
  wpsState.store(2);
}

// Serves both the timeout and the failure events.
void onWpsEnded(WlanTask*, const char*, size_t, void*) {
  showWlanLed(0);
  wpsState.store(0);
}

void onScanResults(WlanTask* task, const char*, size_t, void*) {
  // A socket of its own, so the replies never mix with the events.
  WpaCtrl ctrl;
  // A null task falls back to "wlan0"; the socket closes when ctrl leaves scope.
  if (!ctrl.openAndConnect(task ? task->interfaceName() : "wlan0", 1, 0)) return;
  rebuildScanList(ctrl);
}

WpaCfgTask::WpaCfgTask(WlanTask* wlan) : Task("WpaCfg"), wlan_(wlan) {}

void WpaCfgTask::run() {
  // Not serving messages: a message for this short task waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(configDelayMs.load()));
  if (skip_) return;
  std::lock_guard<std::mutex> g(liveMutex);
  // The task may have been destroyed during the sleep; the lock is held through configureNetwork
  // so it cannot be destroyed meanwhile.
  if (liveTasks.count(wlan_) == 0) return;
  wlan_->configureNetwork();
}

WpaWpsTask::WpaWpsTask(bool pushButton, unsigned pin) : Task("WpaWps"), pushButton_(pushButton), pin_(pin) {}

void WpaWpsTask::run() {
  IntParam* pbc = paramStore.findInt("btn_wps_pbc");
  // The exchange starts only while btn_wps_pbc is on.
  if (pbc && pbc->isOn()) startWps();
}

bool WpaWpsTask::startWps() {
  WpaCtrl ctrl;
  // Own socket to "wlan0" with one connect try; the AP_SCAN result is not checked.
  if (!ctrl.openAndConnect("wlan0", 1, 0)) return false;
  wpaCtrlCommand(ctrl, "AP_SCAN 1");
  char request[32];
  if (pushButton_)
    std::snprintf(request, sizeof request, "WPS_PBC");
  else
    std::snprintf(request, sizeof request, "WPS_PIN any %08u", pin_);
  if (wpaCtrlCommand(ctrl, request) != 0) return false;
  // LED 3 and state 1 only after the supplicant answered "OK".
  showWlanLed(3);
  wpsState.store(1);
  return true;
}

namespace {

template <typename T>
bool startOwned(T* task, int32_t stack) {
  // A task that failed to start is deleted here; a started one is not owned by this code.
  if (task->start(stack) < 0) {
    delete task;
    return false;
  }
  return true;
}

}  // namespace

bool startWlanTask(NetInterface& nif, int wlan) {
  WlanTask* task = new WlanTask(nif, wlan);
  {
    std::lock_guard<std::mutex> g(liveMutex);
    // Set before starting, so a failed start's delete clears it again in the destructor.
    lastStarted = task;
  }
  return startOwned(task, kWlanStack);
}

bool startWpaCfgTask() {
  WlanTask* wlan;
  {
    std::lock_guard<std::mutex> g(liveMutex);
    // The pointer may go stale before WpaCfgTask runs; its run checks liveTasks again.
    wlan = lastStarted;
  }
  if (wlan == nullptr) return false;
  return startOwned(new WpaCfgTask(wlan), kWlanStack);
}

// The PIN is 0, unused in push-button mode.
bool startWpaWpsTask(bool pushButton) { return startOwned(new WpaWpsTask(pushButton, 0), kWlanStack); }
