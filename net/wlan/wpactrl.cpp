/*
 * Implements the client side of the supplicant's control socket. open makes an automatically bound
 * datagram socket, connect attaches it to the mapped per-interface path, and wpaCtrlRequest waits
 * for room to write, sends the text and waits up to a deadline for the first datagram that is not
 * an event, queueing events when the socket keeps them. wpaCtrlCommand and wpaSetNetwork build on
 * wpaCtrlRequest. The wait limits are atomics so tests can shorten them.
 */
#include "net/wlan/wpactrl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/file/paths.h"

namespace {

// Centiseconds: 100 is 1 s for room to write, 400 is 4 s for the reply.
std::atomic<int> writeWaitCs{100};
std::atomic<int> replyWaitCs{400};

// poll takes milliseconds, hence the factor 10; an interrupted poll restarts with the full
// timeout. True only when a requested event bit is set, so a timeout or an error-only result is
// false.
bool waitFor(int fd, short events, int timeoutCs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutCs * 10);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events);
  }
}

}  // namespace

void setWpaCtrlWaitsForTesting(int writeCs, int replyCs) {
  writeWaitCs.store(writeCs < 0 ? 100 : writeCs);
  replyWaitCs.store(replyCs < 0 ? 400 : replyCs);
}

std::string wpaCtrlPath(const char* interfaceName) {
  return mapPath(std::string("/var/wifi/") + interfaceName);
}

WpaCtrl::~WpaCtrl() { close(); }

bool WpaCtrl::open() {
  // Reopening drops the old socket and its kept events.
  close();
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // Binding only the family asks the kernel for an address of its own
  // choosing: nothing is left in the file system.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(sa_family_t)) != 0) {
    ::close(s);
    return false;
  }
  fd_ = s;
  return true;
}

bool WpaCtrl::connect(const char* interfaceName, int tries, int delayMs) {
  if (fd_ < 0 || interfaceName == nullptr) return false;
  const std::string path = wpaCtrlPath(interfaceName);
  sockaddr_un remote{};
  remote.sun_family = AF_UNIX;
  // The path and its zero must fit sun_path; a longer path fails without any try.
  if (path.size() >= sizeof remote.sun_path) return false;
  std::memcpy(remote.sun_path, path.c_str(), path.size() + 1);
  // With tries of 0 or less nothing is tried; there is no sleep after the last try.
  for (int i = 0; i < tries; ++i) {
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return true;
    if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  return false;
}

bool WpaCtrl::openAndConnect(const char* interfaceName, int tries, int delayMs) {
  if (open() && connect(interfaceName, tries, delayMs)) return true;
  // Leaves fd_ at -1 whichever step failed.
  close();
  return false;
}

void WpaCtrl::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Kept events belong to the closed socket and are dropped with it.
  events_.clear();
}

bool WpaCtrl::takeEvent(std::string& event) {
  if (events_.empty()) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

int wpaCtrlRequest(WpaCtrl& ctrl, const char* request, char* reply, int replySize) {
  // The reply is emptied first, so a caller sees "" after any failure.
  if (reply != nullptr && replySize > 0) reply[0] = 0;
  if (ctrl.fd_ < 0 || request == nullptr) return WPA_CTRL_NOT_SENT;
  if (!waitFor(ctrl.fd_, POLLOUT, writeWaitCs.load())) return WPA_CTRL_NOT_SENT;
  const size_t length = std::strlen(request);
  const ssize_t sent = ::send(ctrl.fd_, request, length, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(length)) return WPA_CTRL_NOT_SENT;

  static thread_local char buffer[kWpaReplySize + 1];
  // Events of an attached socket may come before the reply: they are kept
  // for the event loop and the wait goes on, never beyond its limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyWaitCs.load() * 10);
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remaining time is rounded up to whole centiseconds: 15 ms left gives 2 cs.
    if (left < 0 || !waitFor(ctrl.fd_, POLLIN, static_cast<int>((left + 9) / 10))) return WPA_CTRL_NO_REPLY;
    const ssize_t got = ::recv(ctrl.fd_, buffer, kWpaReplySize, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return WPA_CTRL_NO_REPLY;
    }
    buffer[got] = 0;
    // A datagram starting with '<' is an event; it is dropped when the socket does not keep
    // events.
    if (got > 0 && buffer[0] == '<') {
      if (ctrl.keepEvents_) ctrl.events_.emplace_back(buffer, static_cast<size_t>(got));
      continue;
    }
    if (reply != nullptr && replySize > 0) {
      // At most replySize - 1 bytes are copied, but the received length is returned: with
      // replySize 16 and a 40-byte reply, 15 bytes are copied and 40 returned.
      const int n = static_cast<int>(got) < replySize - 1 ? static_cast<int>(got) : replySize - 1;
      std::memcpy(reply, buffer, static_cast<size_t>(n));
      reply[n] = 0;
    }
    return static_cast<int>(got);
  }
}

int wpaCtrlCommand(WpaCtrl& ctrl, const char* command) {
  char reply[16];
  const int n = wpaCtrlRequest(ctrl, command, reply, sizeof reply);
  // Only exactly 3 bytes "OK\n" count; "FAIL\n" or a failed request give -1.
  return n == 3 && std::memcmp(reply, "OK\n", 3) == 0 ? 0 : -1;
}

int wpaSetNetwork(WpaCtrl& ctrl, const char* networkId, const char* format, ...) {
  char line[kWpaSetNetworkLine];
  const int prefix = std::snprintf(line, sizeof line, "SET_NETWORK %s ", networkId);
  // A network id that fills the line leaves no room for the value.
  if (prefix < 0 || prefix >= static_cast<int>(sizeof line)) return -1;
  va_list args;
  va_start(args, format);
  const int rest = std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
  va_end(args);
  // A truncated line is never sent; the reported size is what the whole line would need.
  if (rest < 0 || prefix + rest >= static_cast<int>(sizeof line)) {
    std::fprintf(stderr, "wpaSetNetwork: line of %d bytes not sent\n", prefix + (rest < 0 ? 0 : rest));
    return -1;
  }
  return wpaCtrlCommand(ctrl, line);
}
