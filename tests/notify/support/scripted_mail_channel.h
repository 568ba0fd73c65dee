// A POP3 connection of scripted chunks: each read hands out the next chunk;
// a command records its line and reads its reply the same way.
#ifndef TESTS_NOTIFY_SUPPORT_SCRIPTED_MAIL_CHANNEL_H
#define TESTS_NOTIFY_SUPPORT_SCRIPTED_MAIL_CHANNEL_H

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "notify/mail/mailchannel.h"
#include "runtime/bytes/bytebuffer.h"

class ScriptedMailChannel : public MailChannel {
 public:
  // The text in chunks of at most size bytes (0: one chunk).
  void add(const std::string& text, size_t size = 0) {
    if (size == 0) size = text.size();
    for (size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
  }
  bool readChunk(ByteBuffer& chunk, int64_t) override {
    if (chunks.empty()) return false;
    const std::string next = chunks.front();
    chunks.pop_front();
    if (!chunk.reserve(static_cast<int32_t>(next.size()) + 1)) return false;
    std::memcpy(chunk.base, next.data(), next.size());
    chunk.length = static_cast<int32_t>(next.size());
    ++reads;
    return true;
  }
  int command(const char* line, const char* prefix, ByteBuffer* reply) override {
    if (line != nullptr) sent.push_back(line);
    ByteBuffer own;
    ByteBuffer& r = reply != nullptr ? *reply : own;
    // Like the real session: the reply is read up to its first line end.
    std::string text;
    while (text.find('\n') == std::string::npos) {
      if (!readChunk(r, 0)) {
        if (text.empty()) return MAIL_REPLY_NONE;
        break;
      }
      text.append(r.base, static_cast<size_t>(r.length));
    }
    if (!r.reserve(static_cast<int32_t>(text.size()) + 1)) return MAIL_REPLY_NONE;
    std::memcpy(r.base, text.data(), text.size());
    r.length = static_cast<int32_t>(text.size());
    if (prefix == nullptr) return MAIL_REPLY_REFUSED;
    const size_t n = std::strlen(prefix);
    return static_cast<size_t>(r.length) >= n && std::memcmp(r.base, prefix, n) == 0 ? 0 : MAIL_REPLY_REFUSED;
  }

  std::deque<std::string> chunks;
  std::vector<std::string> sent;
  int reads = 0;
};

#endif
