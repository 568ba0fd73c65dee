// Producers: tasks that write a page into a pipe while the request task
// sends what arrives.
//
// A handler sets the request's content type (and attachment name), creates
// a streamer, gives it a content function and hands it to startProducer,
// whose result it returns: the read end of the pipe as a producer answer
// ((fd << 8) | 10). The producer writes the page, closes the write end and
// ends; the request sees the end of the pipe. When the request ends first
// (client gone), the producer's next write fails and it stops.
#ifndef WEB_PAGES_HTMLSTREAMER_H
#define WEB_PAGES_HTMLSTREAMER_H

#include <cstdint>

#include "runtime/task/task.h"

class HttpRequest;

// Stack of a producer task.
constexpr int32_t kStreamerStack = 20480;
// Size of the work buffer of HtmlStreamer::printf (longer output is cut).
constexpr int kStreamerTextSize = 4096;
// A write waits at most this long for room in the pipe.
constexpr int kStreamerWriteWaitMs = 60000;

class HtmlStreamer : public Task {
 public:
  using Content = void (*)(HtmlStreamer& streamer);

  // flags: 0 or 1 for a writing producer. A pipe that cannot be made
  // leaves both ends -1 (reported on standard error).
  HtmlStreamer(const char* taskName, int32_t flags);
  ~HtmlStreamer() override;

  // Runs the content function (in the language the producer was given),
  // then closes the write end.
  void run() override;

  // Writes all length bytes: 0, or -1 when the pipe stayed full for the
  // write wait, or broke (the reader has gone).
  int write(const char* data, int length);
  // Formats into the work buffer (cut at kStreamerTextSize - 1 bytes) and
  // writes it; write's result.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The text a path producer was made with; null for the others.
  virtual const char* path() const { return nullptr; }

  // The translations the content writes follow this language ("de"; ""
  // the process language). Copied; set before the start.
  void setLanguage(const char* code);
  // That language ("" when none was given).
  const char* language() const { return language_; }
  // Shortens the write wait (tests).
  void setWriteWaitMs(int ms) { writeWaitMs_ = ms; }

  int32_t totalBytes = 0;
  int32_t readFd = -1;   // handed to the request, which closes it
  int32_t writeFd = -1;  // closed by run
  int32_t flags;
  Content content = nullptr;

 private:
  int writeWaitMs_ = kStreamerWriteWaitMs;
  char language_[8] = {0};
  char text_[kStreamerTextSize];
};

// A producer with a text of its own (a path or a query string).
class HtmlPathStreamer : public HtmlStreamer {
 public:
  // text: copied; null gives a producer without path.
  HtmlPathStreamer(const char* taskName, const char* text);
  ~HtmlPathStreamer() override;
  const char* path() const override { return path_; }

 private:
  char* path_ = nullptr;
};

// Starts streamer (content set) with the producer stack in the request's
// language and returns the producer answer for the request. A streamer
// without pipe or whose task does not start is deleted; the result is
// then -1 (the error page).
int startProducer(HttpRequest& request, HtmlStreamer* streamer);

#endif
