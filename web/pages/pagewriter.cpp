/*
 * Gathers a page's text in pending_ and passes it to the HtmlStreamer once 4096 bytes have built
 * up, at endPage and in the destructor, beside the escaping helpers used for outside texts. Every
 * content call ends in write, and every send goes through flush. A failed streamer write sets
 * failed_ for good, after which write, printf and flush return false and send nothing.
 */
#include "web/pages/pagewriter.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "web/pages/htmlstreamer.h"

namespace {

constexpr size_t kPiece = 4096;

}  // namespace

std::string htmlEscaped(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  return out;
}

std::string linkEncoded(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (text == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    const unsigned char c = *p;
    // The loop stops before the terminating 0, which strchr would otherwise match; "a b" becomes
    // "a%20b", space being 0x20 with high nibble 2 and low nibble 0.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-._~/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

PageWriter::PageWriter(HtmlStreamer& streamer) : streamer_(streamer) { pending_.reserve(2 * kPiece); }

PageWriter::~PageWriter() { flush(); }

bool PageWriter::flush() {
  if (failed_) return false;
  size_t done = 0;
  while (done < pending_.size()) {
    // Hands the buffer over in slices of at most 1 MiB; any nonzero result from the streamer marks
    // the writer failed, and the unsent rest is discarded by the clear below.
    const size_t n = pending_.size() - done < (1u << 20) ? pending_.size() - done : (1u << 20);
    if (streamer_.write(pending_.data() + done, static_cast<int>(n)) != 0) {
      failed_ = true;
      break;
    }
    done += n;
  }
  pending_.clear();
  return !failed_;
}

bool PageWriter::write(const char* data, size_t length) {
  if (failed_) return false;
  pending_.append(data, length);
  // Data is only buffered until 4096 bytes have gathered; a single larger write is flushed at
  // once.
  if (pending_.size() >= kPiece) return flush();
  return true;
}

bool PageWriter::put(const char* text) { return text == nullptr || write(text, std::strlen(text)); }

bool PageWriter::printf(const char* format, ...) {
  if (failed_) return false;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // An encoding error writes nothing and does not mark the writer failed.
  if (n < 0) return true;
  if (static_cast<size_t>(n) < sizeof buffer) return write(buffer, static_cast<size_t>(n));
  // Output of 1024 bytes or more is formatted a second time into a string of exactly n + 1 bytes.
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&longer[0], longer.size(), format, args);
  va_end(args);
  return write(longer.data(), static_cast<size_t>(n));
}

bool PageWriter::text(const char* value) { return put(htmlEscaped(value)); }

bool PageWriter::beginPage(const char* title) {
  const char* lang = streamer_.language();
  // A streamer without a language gets lang="en".
  if (lang == nullptr || *lang == '\0') lang = "en";
  printf("<!DOCTYPE html>\n<html lang=\"%s\">\n<head>\n<meta charset=\"utf-8\">\n<title>", htmlEscaped(lang).c_str());
  text(title);
  return put("</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
             "<link rel=\"icon\" type=\"image/png\" href=\"/pics/icon.png\">\n</head>\n<body class=\"info\">\n");
}

bool PageWriter::endPage() {
  put("</body>\n</html>\n");
  return flush();
}
