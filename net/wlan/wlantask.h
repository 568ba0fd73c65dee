// The WLAN control tasks: "WLan" follows the supplicant's events on the
// control socket of its interface (association, WPS, scan results),
// "WpaCfg" pushes the configured network to the supplicant 3 s after its
// start, "WpaWps" starts a WPS exchange.
#ifndef NET_WLAN_WLANTASK_H
#define NET_WLAN_WLANTASK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/wlan/wpactrl.h"
#include "runtime/task/task.h"

class NetInterface;
class WlanTask;

// 0 idle, 1 WPS started, 2 credential received.
extern std::atomic<int> wpsState;

using WlanEventCallback = void (*)(WlanTask* task, const char* event, size_t length, void* user);

class WlanTask : public Task {
 public:
  // wlan 1: the WLAN (driver wext); 0: wired 802.1X on nif.
  WlanTask(NetInterface& nif, int wlan);
  ~WlanTask() override;
  void run() override;

  // Prepends a handler for events starting with prefix; -1 without memory.
  int addEventHandler(const char* prefix, WlanEventCallback callback, void* user);
  // Calls every handler whose prefix starts the event, newest first; how many.
  int dispatchEvent(const char* event, size_t length);
  // Pushes the configured network to the supplicant: 1 when it was
  // enabled, 0 when a step failed (the network then stays disabled).
  int configureNetwork();

  // The interface the task serves and its control socket's name.
  NetInterface& interface() { return nif_; }
  const char* interfaceName() const;
  int wlan() const { return wlan_; }
  WpaCtrl& control() { return ctrl_; }
  const char* networkId() const { return networkId_; }
  bool configured() const { return configured_; }
  bool adHoc() const { return adHoc_; }

  // Attaches and registers the handlers on an open, connected control
  // socket (the steps after connecting, without the loop).
  void attach();
  // Reads and dispatches what waits on the socket (one datagram) and the
  // events kept by requests; the number of events dispatched.
  int serveEvents();

 private:
  struct Handler {
    Handler* next;
    std::string prefix;
    WlanEventCallback callback;
    void* user;
  };
  NetInterface& nif_;
  int wlan_;
  WpaCtrl ctrl_;
  Handler* handlers_ = nullptr;
  char networkId_[16] = {};
  std::string ssid_;
  bool configured_ = false;
  bool adHoc_ = false;
};

// The event handlers.
void onScanResults(WlanTask* task, const char* event, size_t length, void* user);
void onWlanConnected(WlanTask* task, const char* event, size_t length, void* user);
void onWlanDisconnected(WlanTask* task, const char* event, size_t length, void* user);
void onWpsCredReceived(WlanTask* task, const char* event, size_t length, void* user);
void onWpsEnded(WlanTask* task, const char* event, size_t length, void* user);

// The SSID of a "BSS" reply ("" without one), at most 99 characters.
std::string ssidOfBssReply(const char* reply, size_t length);
// The BSSID of a "CTRL-EVENT-CONNECTED" event ("" without one).
std::string bssidOfConnectedEvent(const char* event, size_t length);

// Shows the WLAN LED through the installed handler.
void showWlanLed(int mode);

// "WpaCfg": configures task's network 3 s after its start.
class WpaCfgTask : public Task {
 public:
  explicit WpaCfgTask(WlanTask* wlan);
  void run() override;

 private:
  WlanTask* wlan_;
  bool skip_ = false;
};

// "WpaWps": a WPS exchange in push-button mode (or with the PIN).
class WpaWpsTask : public Task {
 public:
  WpaWpsTask(bool pushButton, unsigned pin);
  void run() override;
  // Asks the supplicant of wlan0 for the exchange: true when it took it.
  bool startWps();

 private:
  bool pushButton_;
  unsigned pin_;
};

// Starters; true when the task was started.
bool startWlanTask(NetInterface& nif, int wlan);
// "WpaCfg" for the last "WLan" started.
bool startWpaCfgTask();
bool startWpaWpsTask(bool pushButton);

// Tests: the delay of "WpaCfg" and the pause between connection tries in
// ms (negative restores 3000 and 1000).
void setWlanDelaysForTesting(int configDelayMs, int retryMs);

#endif
