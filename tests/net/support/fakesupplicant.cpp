/*
 * Serves a Unix datagram socket at the mapped /var/wifi/<interface> path on a thread of its own,
 * so WLAN code under test can exchange control requests with it. The constructor binds the socket
 * and then starts serve, which polls every 20 ms, records each datagram, remembers the sender of
 * "ATTACH" as the target for later events, and replies "OK\n" unless the responder rewrites or
 * withholds the reply. The mutex covers the request list, the responder and the write of the
 * attached address between that thread and the test's calls; the destructor stops and joins the
 * thread before closing and unlinking.
 */
#include "net/support/fakesupplicant.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "runtime/file/paths.h"

// The path is unlinked before binding, because bind fails on an existing file left by an earlier
// run. On a bind failure fd_ becomes -1 and serve's loop ends at once, so every request from the
// code under test then goes unanswered.
FakeSupplicant::FakeSupplicant(const char* interfaceName) {
  path_ = mapPath(std::string("/var/wifi/") + interfaceName);
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The thread starts last, after fd_ and path_ are set, because serve reads fd_ from its first
  // iteration.
  thread_ = std::thread([this] { serve(); });
}

// The stop flag is seen within one 20 ms poll, so join returns soon after any responder call in
// progress finishes. Only then is the socket closed, so serve never uses a closed descriptor.
FakeSupplicant::~FakeSupplicant() {
  stop_.store(true);
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

void FakeSupplicant::setResponder(Responder responder) {
  std::lock_guard<std::mutex> g(mutex_);
  responder_ = std::move(responder);
}

std::vector<std::string> FakeSupplicant::requests() {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}

// Checks in 10 ms steps for roughly timeoutMs, then once more, so a request that arrives during
// the last sleep still counts.
bool FakeSupplicant::waitForRequests(size_t count, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return requests().size() >= count;
}

// Gives false until some client has sent "ATTACH", and true only when the whole text went out in
// one datagram.
bool FakeSupplicant::sendEvent(const std::string& text) {
  const socklen_t length = attachedLength_.load();
  if (length == 0) return false;
  return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&attachedPeer_), length) ==
         static_cast<ssize_t>(text.size());
}

// The request is recorded and the ATTACH sender is saved before the responder runs, so a responder
// that returns false still leaves the request in requests(). The reply is sent outside the lock.
void FakeSupplicant::serve() {
  char buffer[8192];
  while (!stop_.load() && fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t got =
        ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    // A failed receive, such as a poll wakeup with no datagram left for MSG_DONTWAIT, is skipped
    // and nothing is recorded.
    if (got < 0) continue;
    const std::string request(buffer, static_cast<size_t>(got));
    std::string reply = "OK\n";
    bool answer = true;
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(request);
      if (request == "ATTACH") {
        attachedPeer_ = peer;
        attachedLength_.store(peerLength);
      }
      if (responder_) answer = responder_(request, reply);
    }
    if (answer)
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peerLength);
  }
}
