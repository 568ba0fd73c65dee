// Writing a producer's page: rows gathered into pieces of about 4 KB
// before they go into the pipe, and the texts from outside (file names,
// device texts, process names, filter texts) made safe for HTML.
#ifndef WEB_PAGES_PAGEWRITER_H
#define WEB_PAGES_PAGEWRITER_H

#include <cstddef>
#include <string>

class HtmlStreamer;

// text with & < > " ' as entities (as the template engine writes values).
std::string htmlEscaped(const char* text);
// text percent-encoded for a query: every byte but letters, digits and
// "-._~/" as %XX.
std::string linkEncoded(const char* text);

class PageWriter {
 public:
  explicit PageWriter(HtmlStreamer& streamer);
  // Sends what is left.
  ~PageWriter();
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // Each returns false once a write into the pipe has failed (the reader
  // has gone); content functions stop then.
  bool write(const char* data, size_t length);
  bool put(const char* text);
  bool put(const std::string& text) { return write(text.data(), text.size()); }
  bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // text escaped for HTML.
  bool text(const char* text);
  bool flush();
  bool failed() const { return failed_; }

  // The head of a diagnostic page in the producer's language (title
  // escaped), with the device's stylesheet, and its end.
  bool beginPage(const char* title);
  bool endPage();

 private:
  HtmlStreamer& streamer_;
  std::string pending_;
  bool failed_ = false;
};

#endif
