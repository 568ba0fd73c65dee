// The response side: the header buffer and its flushing, the header lines
// of every answer, and the fixed status pages. Writes never wait: what the
// socket does not take stays pending, and the request's step waits for
// room (bounded) before it tries again.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "web/http/httprequest.h"
#include "web/http/httptext.h"

namespace {

// Used as the leading part of the redirect's extra headers in sendStatus302; the fixed status
// pages spell the same text inline.
constexpr char kContentTypeHtml[] = "Content-Type: text/html; charset=UTF-8\r\n";

// Builds the status page body, with the title shown both in TITLE and H1, e.g. "404 Not Found"
// appears twice, followed by the text paragraph.
std::string statusBody(const char* title, const char* text) {
  std::string body = "<HTML><HEAD><TITLE>";
  body.append(title).append("</TITLE></HEAD>\n<BODY><H1>").append(title).append("</H1>\n");
  body.append(text).append("\n</BODY></HTML>\n");
  return body;
}

// Header values a handler gives must not end the line early.
std::string oneLine(const std::string& text) {
  // Drops every CR and LF rather than replacing them, so "a\r\nb" becomes "ab".
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

// Returns the new pending header length, or -1 after marking the request DEAD when the text would
// not fit in kHttpOutputSize. Null, empty or DEAD input leaves the buffer as it is.
int HttpRequest::appendHeader(const char* text) {
  if (text == nullptr || *text == '\0' || state == DEAD) return headerLen_;
  const size_t length = std::strlen(text);
  if (headerLen_ + length > static_cast<size_t>(kHttpOutputSize)) {
    state = DEAD;
    return -1;
  }
  // Only the first append to an empty buffer resets the write-progress mark, so later appends to
  // the same header do not extend the stall limit.
  if (headerLen_ == 0) noteWriteProgress();  // the stall limit counts from here
  std::memcpy(outputBuffer_ + headerLen_, text, length);
  headerLen_ += static_cast<int32_t>(length);
  return headerLen_;
}

// Returns 0 when nothing is left, the still-pending length while the socket has taken only part,
// or -2 once the connection is DEAD.
int HttpRequest::flushHeaders() {
  if (state == DEAD) return -2;
  if (headerLen_ <= headerSent_) {
    headerLen_ = headerSent_ = 0;
    return 0;
  }
  // Sends from headerSent_ onward; e.g. with headerLen_ 100 and headerSent_ 0, a write taking 60
  // leaves headerSent_ 60, and the call returns 100 so the caller knows bytes remain.
  const int n = writeNow(outputBuffer_ + headerSent_, headerLen_ - headerSent_);
  if (n < 0) {
    headerSent_ = headerLen_ = 0;
    state = DEAD;
    return -2;
  }
  headerSent_ += n;
  if (headerSent_ >= headerLen_) headerSent_ = headerLen_ = 0;
  return headerLen_;
}

int HttpRequest::flushBody() {
  // With no template output there is nothing to send, and this is reported like a failed
  // connection.
  if (state == DEAD || templateOutput_ == nullptr) return -2;
  if (templateLen_ <= templateSent_) {
    templateLen_ = templateSent_ = 0;
    return 0;
  }
  int64_t left = templateLen_ - templateSent_;
  // Caps one write at 1 GiB so the remaining count fits the int that writeNow takes.
  if (left > (1 << 30)) left = 1 << 30;
  const int n = writeNow(templateOutput_ + templateSent_, static_cast<int>(left));
  if (n < 0) {
    templateSent_ = templateLen_ = 0;
    state = DEAD;
    return -2;
  }
  templateSent_ += n;
  // bodyDone counts only body bytes actually taken by the socket, across all calls.
  bodyDone += n;
  if (templateSent_ >= templateLen_) templateSent_ = templateLen_ = 0;
  // Returns 1 while body bytes remain, 0 when the body is fully sent.
  return templateLen_ > 0 ? 1 : 0;
}

void HttpRequest::writeContentType() {
  std::string line = "Content-Type: ";
  // An explicit contentType wins; otherwise the type follows from the request path.
  line.append(contentType != nullptr ? contentType : mimeTypeForPath(requestPath));
  if (!attachmentName.empty()) {
    // The charset text below then ends the disposition line; browsers
    // have always read it that way.
    line.append("\r\nContent-disposition: attachment; filename=").append(oneLine(attachmentName));
    attachmentName.clear();
  }
  line.append("; charset=UTF-8\r\n");
  appendHeader(line.c_str());
}

void HttpRequest::writeContentLength(int64_t length) {
  char line[48];
  std::snprintf(line, sizeof line, "Content-Length: %lld\r\n", static_cast<long long>(length));
  appendHeader(line);
}

void HttpRequest::writeLastModified() {
  char date[40];
  formatHttpDate(fileMtime, date, sizeof date);
  std::string line = std::string("Last-Modified: ") + date + "\r\n";
  appendHeader(line.c_str());
}

void HttpRequest::writeConnectionHeader() {
  // Keep-alive is offered only when connectionMode is 2, requests remain on this connection and
  // the status is below 500. Otherwise the connection is announced as closing.
  if (requestsLeft > 0 && connectionMode == 2 && status < 500) {
    char line[80];
    // The timeout converts centiseconds to seconds; e.g. a value of 1500 would be shown as
    // timeout=15.
    std::snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n",
                  static_cast<int>(kHttpKeepAliveIdleCs / 100), requestsLeft);
    appendHeader(line);
  } else {
    appendHeader("Connection: close\r\n");
  }
}

void HttpRequest::writeSetCookie() {
  if (setCookie.empty()) return;
  appendHeader(("Set-Cookie:" + oneLine(setCookie) + "\r\n").c_str());
}

void HttpRequest::writeCommonHeaders() {
  char date[40];
  formatHttpDate(time(nullptr), date, sizeof date);
  // The Date header uses the current time; the Connection header follows, so the status must
  // already be set.
  appendHeader((std::string("Date: ") + date + "\r\nServer: ORV HTTP Server\r\n").c_str());
  writeConnectionHeader();
  appendHeader("Accept-Charset: UTF-8\r\n");
}

void HttpRequest::sendFileHeaders() {
  status = 200;
  // HTTP/0.9 answers carry no header lines at all, only the status is recorded.
  if (http09) return;
  appendHeader("HTTP/1.1 200 OK\r\n");
  writeCommonHeaders();
  // Content-Length is left out when the length is zero or unknown.
  if (bodyLength > 0) writeContentLength(bodyLength);
  writeLastModified();
  writeContentType();
  appendHeader("\r\n");
}

// Returns 1 when headers or body still wait for socket room, and 0 when all is sent or the
// connection failed.
int HttpRequest::sendTemplateOutput() {
  if (templateOutput_ == nullptr) return 0;
  bodyLength = templateLen_;
  status = 200;
  fileMtime = time(nullptr);
  appendHeader("HTTP/1.1 200 OK\r\n");
  writeCommonHeaders();
  appendHeader("Cache-Control: no-cache\r\nX-Frame-Options: deny\r\n");
  if (templateLen_ > 0) writeContentLength(templateLen_);
  writeLastModified();
  writeContentType();
  appendHeader("Pragma: No-cache\r\n\r\n");
  if (flushHeaders() == -2) return 0;
  // The body is not started until every header byte is out, so the two buffers never interleave on
  // the wire.
  if (headerLen_ != 0) return 1;
  // HEAD gets the headers with the real Content-Length but no body.
  if (method == HTTP_HEAD) return 0;
  return flushBody() > 0 ? 1 : 0;
}

// Setting connectionMode to 1 makes writeConnectionHeader emit "Connection: close" for every
// status page. extraHeaders must end with the blank line, because the body is appended straight
// into the same header buffer and sent by the single flush.
void HttpRequest::buildStatusPage(int code, const char* statusLine, const char* extraHeaders, const std::string& body) {
  connectionMode = 1;
  status = code;
  if (!http09) {
    appendHeader(statusLine);
    writeCommonHeaders();
    appendHeader(extraHeaders);
  }
  if (method != HTTP_HEAD) appendHeader(body.c_str());
  flushHeaders();
}

void HttpRequest::sendStatus302(const char* location, const char* extraLine) {
  // A null location falls back to "/". The same one-line value is used for both the Location
  // header and the link in the page.
  const std::string where = oneLine(location != nullptr ? location : "/");
  std::string headers = kContentTypeHtml;
  headers.append("Location: ").append(where);
  // An optional extra header line goes after Location, and the blank line closes the header block
  // in either case.
  if (extraLine != nullptr && *extraLine != '\0') headers.append("\r\n").append(oneLine(extraLine));
  headers.append("\r\n\r\n");
  const std::string body = "<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 Moved</H1>"
                           "The document has moved\n<A HREF=\"" + where + "\">here</A>.\n</BODY></HTML>\n";
  buildStatusPage(302, "HTTP/1.1 302 Moved Temporarily\r\n", headers.c_str(), body);
}

void HttpRequest::sendStatus400() {
  buildStatusPage(400, "HTTP/1.1 400 Bad Request\r\n", "Content-Type: text/html; charset=UTF-8\r\n\r\n",
                  statusBody("400 Bad Request", "Your client has issued a malformed or illegal request."));
}

void HttpRequest::sendStatus403() {
  buildStatusPage(403, "HTTP/1.1 403 Forbidden\r\n", "Content-Type: text/html; charset=UTF-8\r\n\r\n",
                  statusBody("403 Forbidden", "Changes are accepted only from the device's own pages."));
}

void HttpRequest::sendStatus404() {
  char echo[kHttpMaxUrl + 1];
  // Copies the path truncated to kHttpMaxUrl characters before it is echoed into the page.
  std::snprintf(echo, sizeof echo, "%s", requestPath);
  cutUrlForEcho(echo);
  const std::string text = std::string("The requested URL ") + echo + " was not found on this server.";
  buildStatusPage(404, "HTTP/1.1 404 Not Found\r\n", "Content-Type: text/html; charset=UTF-8\r\n\r\n",
                  statusBody("404 Not Found", text.c_str()));
}

void HttpRequest::sendStatus500() {
  buildStatusPage(500, "HTTP/1.1 500 Server Error\r\n", "Content-Type: text/html; charset=UTF-8\r\n\r\n",
                  statusBody("500 Server Error",
                             "The server encountered an internal error and could not complete your request."));
}

void HttpRequest::sendStatus503() {
  buildStatusPage(503, "HTTP/1.1 503 Service Unavailable\r\n", "Content-Type: text/html; charset=UTF-8\r\n\r\n",
                  statusBody("503 Service Unavailable", "The server is busy. Please try again later."));
}

void HttpRequest::sendStatus501() {
  buildStatusPage(501, "HTTP/1.1 501 Not Implemented\r\n", "Content-Type: text/html; charset=UTF-8\r\n\r\n",
                  statusBody("501 Not Implemented", "POST to non-script is not supported."));
}
