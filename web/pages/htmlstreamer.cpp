#include "web/pages/htmlstreamer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/text/gettext.h"
#include "web/http/httprequest.h"

HtmlStreamer::HtmlStreamer(const char* taskName, int32_t streamerFlags) : Task(taskName), flags(streamerFlags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "%s:%d pipe failed: %s\n", "htmlstrm", __LINE__, std::strerror(errno));
    return;
  }
  readFd = fds[0];
  writeFd = fds[1];
  // Writes wait for room with a bounded poll, never in the write itself.
  // A new pipe end has no other status flag to keep.
  ::fcntl(writeFd, F_SETFL, O_NONBLOCK);
}

HtmlStreamer::~HtmlStreamer() {
  if (writeFd >= 0) ::close(writeFd);
}

void HtmlStreamer::setLanguage(const char* code) {
  std::snprintf(language_, sizeof language_, "%s", code != nullptr ? code : "");
}

void HtmlStreamer::run() {
  // A reader that has gone makes writes fail with EPIPE, not end the process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  if (language_[0] != '\0') setThreadMessageLanguage(language_);
  if (content != nullptr) content(*this);
  if (writeFd >= 0) {
    while (::close(writeFd) != 0 && errno == EINTR) {
    }
    writeFd = -1;
  }
}

int HtmlStreamer::write(const char* data, int length) {
  if (flags == 2) return 0;
  if (writeFd < 0) return -1;
  // The write is tried first: the pipe mostly has room, and waits only
  // follow a full pipe.
  bool full = false;
  while (length > 0) {
    if (full) {
      pollfd room = {writeFd, POLLOUT, 0};
      const int ready = ::poll(&room, 1, writeWaitMs_);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      full = false;
    }
    const ssize_t n = ::write(writeFd, data, static_cast<size_t>(length));
    if (n < 0) {
      if (errno == EAGAIN) full = true;
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    totalBytes += static_cast<int32_t>(n);
    data += n;
    length -= static_cast<int>(n);
  }
  return 0;
}

int HtmlStreamer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text_, sizeof text_, format, args);
  va_end(args);
  if (n < 0) return -1;
  if (n > static_cast<int>(sizeof text_) - 1) n = static_cast<int>(sizeof text_) - 1;
  return write(text_, n);
}

HtmlPathStreamer::HtmlPathStreamer(const char* taskName, const char* text) : HtmlStreamer(taskName, 1) {
  if (text != nullptr) path_ = ::strdup(text);
}

HtmlPathStreamer::~HtmlPathStreamer() { std::free(path_); }

int startProducer(HttpRequest& request, HtmlStreamer* streamer) {
  if (streamer == nullptr) return -1;
  if (streamer->readFd < 0) {
    delete streamer;
    return -1;
  }
  streamer->setLanguage(request.language());
  // The read end belongs to the request from now on: the producer may end
  // (and be deleted) before this returns.
  const int readFd = streamer->readFd;
  if (streamer->start(kStreamerStack) < 0) {
    ::close(readFd);
    streamer->readFd = -1;
    delete streamer;
    return -1;
  }
  return (readFd << 8) | kAnswerPipe;
}
