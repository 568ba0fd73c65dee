/*
 * Composes outgoing mail text in a ByteBuffer given by base, length and capacity. readMailSettings
 * takes a snapshot of the mail parameters, and mailSenderAddress derives the sender from it.
 * formatMailHeader then writes the header lines, and buildMailBody reserves room once and appends
 * the MIME body. The append helpers never grow the buffer; they return false instead of writing
 * past capacity. DataStuffer rewrites the text for DATA in chunks, carrying its line state from
 * one convert call to the next, and its finish call closes a trailing CR.
 */
#include "notify/mail/mailcompose.h"

#include <locale.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "notify/mail/mailtext.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "params/types/param.h"
#include "params/types/stringparam.h"
#include "runtime/bytes/bytebuffer.h"
#include "runtime/text/base64.h"

// The same string names the multipart boundary and delimits each part. Base64 text has no '-', so
// the encoded attachment cannot form a delimiter line.
const char kMailBoundary[] = "------------000706060801030302000901";

namespace {

std::atomic<SmimeWriter> installedSmimeWriter{nullptr};

// String parameters give their raw text and all others their display text. A missing or unset
// parameter gives an empty string, which mailSenderAddress skips.
std::string textOf(const char* key) {
  Param* p = paramStore.find(key);
  if (p == nullptr || !p->hasValue()) return std::string();
  if (p->paramClass() == ParamClass::String) return static_cast<StringParam*>(p)->getText();
  return p->displayText();
}

bool onOf(const char* key) {
  Param* p = paramStore.find(key);
  return p != nullptr && p->isOn();
}

int intOf(const char* key, int fallback) {
  IntParam* p = paramStore.findInt(key);
  return p != nullptr ? p->value() : fallback;
}

// Copies only when the whole text fits; otherwise out is left unchanged. For example, capacity 100
// with length 95 rejects a 6-byte text.
bool append(ByteBuffer& out, const char* text, int32_t length) {
  if (length < 0 || out.capacity - out.length < length) return false;
  std::memcpy(out.base + out.length, text, static_cast<size_t>(length));
  out.length += length;
  return true;
}

bool appendText(ByteBuffer& out, const char* text) {
  return append(out, text, static_cast<int32_t>(std::strlen(text)));
}

// appendf that reports a cut text as failure.
template <typename... Args>
bool appendFormat(ByteBuffer& out, const char* format, Args... args) {
  // snprintf returns the uncut length, so n >= room means the text or its NUL did not fit; room 10
  // and a 10-character text fail. The NUL after a fitting text is not counted in length.
  const int room = out.capacity - out.length;
  const int n = std::snprintf(out.base + out.length, static_cast<size_t>(room), format, args...);
  if (n < 0 || n >= room) return false;
  out.length += n;
  return true;
}

// Characters of the Base64 text of length bytes with its line breaks.
int64_t base64TextSize(int64_t length) {
  // Four characters per started group of 3 bytes, 2 more per full 80 characters, and 2 at the end.
  // For example, 3000 bytes give 4000 + 100 + 2 = 4102.
  const int64_t characters = (length + 2) / 3 * 4;
  return characters + characters / 80 * 2 + 2;
}

}  // namespace

MailSettings readMailSettings() {
  MailSettings s;
  s.smtpServer = textOf("smtp_srv");
  s.smtpUser = textOf("smtp_usr");
  s.smtpPassword = textOf("smtp_pwd");
  s.smtpSender = textOf("smtp_sender");
  // The fallbacks equal the MailSettings defaults, so missing parameters leave the same values as
  // a default-built struct.
  s.smtpPort = intOf("smtp_port", 25);
  s.smtpTls = onOf("smtp_ssl");
  s.smtpAuth = onOf("smtp_auth");
  s.smtpSign = onOf("smtp_sign");
  s.pop3On = onOf("pop3");
  s.pop3Server = textOf("pop3_srv");
  s.pop3User = textOf("pop3_usr");
  s.pop3Password = textOf("pop3_pwd");
  s.pop3Port = intOf("pop3_port", 110);
  s.pop3Security = intOf("pop3_sec", 0);
  s.dnsDomain = textOf("dns_domain");
  s.ip4Address = textOf("ip_addr");
  s.systemName = textOf("sys_name");
  s.productName = productParams().product_name;
  s.managementVlan = onOf("ip4vlan_mgmt");
  s.managementVlanId = intOf("ip4vlan_mgmt_id", 1);
  return s;
}

// The first non-empty candidate is split at its first '@'. "x@y" gives local "x" and domain "y".
// "x@" or "x" give local "x" and take the domain from smtpServer, pop3Server or ip4Address, in
// that order.
void mailSenderAddress(const MailSettings& settings, std::string* local, std::string* domain) {
  const std::string* sender = nullptr;
  for (const std::string* candidate :
       {&settings.smtpSender, &settings.pop3User, &settings.smtpUser, &settings.systemName}) {
    if (!candidate->empty()) {
      sender = candidate;
      break;
    }
  }
  const std::string address = sender != nullptr ? *sender : std::string("anonymous");
  const size_t at = address.find('@');
  *local = address.substr(0, at);
  if (at != std::string::npos && at + 1 < address.size())
    *domain = address.substr(at + 1);
  else if (!settings.smtpServer.empty())
    *domain = settings.smtpServer;
  else if (!settings.pop3Server.empty())
    *domain = settings.pop3Server;
  else
    *domain = settings.ip4Address;
}

bool formatMailHeader(ByteBuffer& out, const char* const* recipients, const char* subject, const std::string& local,
                      const std::string& domain, const std::string& ip4Address, time_t now, bool autoReply) {
  if (!appendText(out, "To:")) return false;
  // Recipients after the first are joined with a comma and a folded line, at most
  // kMailRecipientsMax of them.
  for (int i = 0; recipients != nullptr && recipients[i] != nullptr && i < kMailRecipientsMax; ++i) {
    if (i > 0 && !appendText(out, ",\r\n ")) return false;
    if (!appendText(out, recipients[i])) return false;
  }
  const std::string& host = domain.empty() ? ip4Address : domain;
  if (!appendFormat(out, "\r\nFrom: %s <%s@%s>\r\n", local.c_str(), local.c_str(), host.c_str())) return false;
  // The subject is cut to 511 bytes and its control characters blanked, so a CR or LF in it cannot
  // start another header line.
  char cleanSubject[512];
  std::snprintf(cleanSubject, sizeof cleanSubject, "%s", subject != nullptr ? subject : "");
  blankControlCharacters(cleanSubject);
  if (!appendFormat(out, "Subject: %s\r\n", cleanSubject)) return false;
  if (autoReply && !appendText(out, "Auto-Submitted: auto-replied\r\n")) return false;
  // Day and month names come from the C locale whatever the process locale is. When newlocale or
  // localtime_r fails, the Date line is still written with an empty value.
  char date[65] = "";
  tm local_time{};
  locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c != static_cast<locale_t>(0)) {
    if (localtime_r(&now, &local_time) != nullptr)
      strftime_l(date, sizeof date, "%a, %d %b %Y %X %z (%Z)", &local_time, c);
    freelocale(c);
  }
  return appendFormat(out, "Date: %s\r\n", date);
}

void setSmimeWriter(SmimeWriter writer) { installedSmimeWriter.store(writer); }
SmimeWriter smimeWriter() { return installedSmimeWriter.load(); }

bool buildMailBody(ByteBuffer& out, const char* body, int32_t length, const char* attachmentName, bool sign,
                   const std::string& productName) {
  if (body == nullptr || length < 0) length = 0;
  // With sign, the writer's output is the whole body. Without a writer, or when it fails, a short
  // failure text takes its place and the call still returns true if that text fits.
  if (sign) {
    SmimeWriter writer = smimeWriter();
    if (writer != nullptr && writer(body, length, out)) return true;
    if (!out.reserve(512 + static_cast<int32_t>(productName.size()))) return false;
    return appendText(out, "\r\n\r\n  S/MIME failure.\r\n") &&
           appendFormat(out,
                        "\r\n  Check the device configuration. For further information; see: %s User Manual.\r\n",
                        productName.c_str());
  }
  const bool attached = attachmentName != nullptr;
  char name[128] = "";
  // The name is placed between quotes, so control characters, '"' and DEL become '_'. It is also
  // cut to 127 bytes.
  if (attached) {
    std::snprintf(name, sizeof name, "%s", attachmentName);
    for (char* p = name; *p != '\0'; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == '"' || *p == 0x7f) *p = '_';
  }
  // Adds 1152 bytes for the MIME lines and names around the body, so an attachment of 3000 bytes
  // needs 1152 + 4102 = 5254. Sizes above INT32_MAX fail instead of wrapping.
  const int64_t need = 1152 + (attached ? base64TextSize(length) : length);
  if (need > INT32_MAX || !out.reserve(static_cast<int32_t>(need))) return false;
  bool ok = appendText(out, "MIME-Version: 1.0\r\n");
  if (attached)
    ok = ok && appendFormat(out,
                            "Content-Type: multipart/mixed;\r\n boundary=\"%s\"\r\n\r\n"
                            "This is a multi-part message in MIME format.\r\n--%s\r\n",
                            kMailBoundary, kMailBoundary);
  ok = ok && appendText(out, "Content-Type: text/plain;\r\n charset=utf-8\r\n\r\n");
  // Without an attachment the body follows unencoded after the single text/plain header.
  if (!attached) return ok && append(out, body, length);
  ok = ok && appendFormat(out,
                          "--%s\r\nContent-Type: text/plain;\r\n name=%s;\r\n charset=utf-8\r\n"
                          "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline;\r\n"
                          " filename=\"%s\"\r\n\r\n",
                          kMailBoundary, name, name);
  if (!ok) return false;
  // Keeps 64 bytes free for the closing delimiter line appended afterwards.
  const int room = out.capacity - out.length - 64;
  const int written = base64Encode(reinterpret_cast<const unsigned char*>(body), length, out.base + out.length,
                                   room, 0);
  // The room was sized for the whole text: a shorter one was cut.
  if (written < (length + 2) / 3 * 4) return false;
  out.length += written;
  return appendFormat(out, "\r\n--%s--\r\n", kMailBoundary);
}

// A CR waits in afterCr_ until the next character shows whether CR LF follows. CR LF, bare CR and
// bare LF all come out as CR LF, so "a\r\n.b" becomes "a\r\n..b". The worst case is a held CR
// followed by a leading '.', which writes four bytes, so the loop stops once fewer than kExpansion
// bytes are left. The caller then continues from *taken.
int32_t DataStuffer::convert(const char* in, int32_t length, int32_t* taken, char* out, int32_t room) {
  int32_t o = 0;
  int32_t i = 0;
  for (; i < length && room - o >= kExpansion; ++i) {
    const char c = in[i];
    if (afterCr_) {
      afterCr_ = false;
      out[o++] = '\r';
      out[o++] = '\n';
      atLineStart_ = true;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      afterCr_ = true;
      continue;
    }
    if (c == '\n') {
      out[o++] = '\r';
      out[o++] = '\n';
      atLineStart_ = true;
      continue;
    }
    if (atLineStart_ && c == '.') out[o++] = '.';
    atLineStart_ = false;
    out[o++] = c;
  }
  *taken = i;
  return o;
}

// Only a CR held at the end of the input still needs output, written as CR LF; otherwise nothing
// is written.
int32_t DataStuffer::finish(char* out) {
  if (!afterCr_) return 0;
  afterCr_ = false;
  atLineStart_ = true;
  out[0] = '\r';
  out[1] = '\n';
  return 2;
}
