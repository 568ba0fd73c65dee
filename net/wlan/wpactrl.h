// The supplicant's control protocol: text requests over a Unix datagram
// socket connected to the supplicant's per-interface socket
// "/var/wifi/<interface>". Every client has its own socket, bound to an
// address the kernel chooses, so replies never go to another client.
#ifndef NET_WLAN_WPACTRL_H
#define NET_WLAN_WPACTRL_H

#include <deque>
#include <string>

// The supplicant answers in at most this many bytes; replies and events
// are read whole into buffers of this size (and one byte for the zero).
constexpr int kWpaReplySize = 4096;
// Longest SET_NETWORK line: the prefix, the network id and the longest
// value a parameter may hold (auth_wpa_addon: 256), quoted, with room.
constexpr int kWpaSetNetworkLine = 512;

// Results of wpaCtrlRequest.
constexpr int WPA_CTRL_NOT_SENT = -1;  // not writable, or the write was short
constexpr int WPA_CTRL_NO_REPLY = -2;  // no reply in time

class WpaCtrl {
 public:
  WpaCtrl() = default;
  ~WpaCtrl();
  WpaCtrl(const WpaCtrl&) = delete;
  WpaCtrl& operator=(const WpaCtrl&) = delete;

  // Makes the socket (bound to an automatic address); false on failure.
  bool open();
  // Connects to the control socket of the interface, up to tries attempts
  // delayMs apart; false when none succeeded.
  bool connect(const char* interfaceName, int tries, int delayMs);
  // open and connect in one; false when either fails (the socket is closed).
  bool openAndConnect(const char* interfaceName, int tries, int delayMs);
  void close();
  int fd() const { return fd_; }

  // While attached, events ("<n>...") that come in while a request waits
  // for its reply are kept here in order for the event loop.
  void setKeepEvents(bool keep) { keepEvents_ = keep; }
  bool takeEvent(std::string& event);

 private:
  friend int wpaCtrlRequest(WpaCtrl&, const char*, char*, int);
  int fd_ = -1;
  bool keepEvents_ = false;
  std::deque<std::string> events_;
};

// Sends request (without its terminating zero) and reads the reply into
// reply (replySize bytes, always terminated; at most kWpaReplySize are
// read). The reply length, WPA_CTRL_NOT_SENT or WPA_CTRL_NO_REPLY.
// Waits at most 100 cs for room and 400 cs for the reply.
int wpaCtrlRequest(WpaCtrl& ctrl, const char* request, char* reply, int replySize);
// A request that must be answered exactly "OK\n": 0, else -1.
int wpaCtrlCommand(WpaCtrl& ctrl, const char* command);
// "SET_NETWORK <id> " followed by the formatted text, as a command: 0, or
// -1 when it was refused, not answered, or does not fit into one line
// (then it is not sent and the reason goes to standard error).
int wpaSetNetwork(WpaCtrl& ctrl, const char* networkId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The mapped path of the interface's control socket.
std::string wpaCtrlPath(const char* interfaceName);

// Tests: the waits for room and for the reply in 1/100 s (negative
// restores 100 and 400).
void setWpaCtrlWaitsForTesting(int writeCs, int replyCs);

#endif
