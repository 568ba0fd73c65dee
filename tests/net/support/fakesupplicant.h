// A stand-in for the supplicant's control socket: a Unix datagram server
// at the data root's /var/wifi/<interface> that records every request and
// answers from a script (default "OK\n"), on a thread of its own.
#ifndef TESTS_NET_SUPPORT_FAKESUPPLICANT_H
#define TESTS_NET_SUPPORT_FAKESUPPLICANT_H

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSupplicant {
 public:
  // Answers a request; nullopt-like: return false to send nothing.
  using Responder = std::function<bool(const std::string& request, std::string& reply)>;

  explicit FakeSupplicant(const char* interfaceName);
  ~FakeSupplicant();

  void setResponder(Responder responder);
  std::vector<std::string> requests();
  // Sends an unsolicited event to the last client that sent "ATTACH".
  bool sendEvent(const std::string& text);
  // Waits (bounded) until count requests came in.
  bool waitForRequests(size_t count, int timeoutMs = 5000);
  bool attached() const { return attachedLength_.load() > 0; }

 private:
  void serve();
  int fd_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Responder responder_;
  std::vector<std::string> requests_;
  sockaddr_un attachedPeer_{};
  std::atomic<socklen_t> attachedLength_{0};
  std::thread thread_;
};

#endif
