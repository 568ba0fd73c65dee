// The mail server side for the mail fuzz targets: the input served in
// chunks of a fixed size, each command answered by the next chunk (refused
// unless it begins with the expected prefix).
#ifndef FUZZ_SUPPORT_MAILFUZZCHANNEL_H
#define FUZZ_SUPPORT_MAILFUZZCHANNEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "notify/mail/mailchannel.h"
#include "runtime/bytes/bytebuffer.h"

class FuzzChannel : public MailChannel {
 public:
  FuzzChannel(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  // Serves the data again from its start.
  void rewind() { at_ = 0; }
  bool readChunk(ByteBuffer& chunk, int64_t) override {
    if (at_ >= size_) return false;
    const size_t n = size_ - at_ < chunk_ ? size_ - at_ : chunk_;
    if (!chunk.reserve(static_cast<int32_t>(n))) return false;
    std::memcpy(chunk.base, data_ + at_, n);
    chunk.length = static_cast<int32_t>(n);
    at_ += n;
    return true;
  }
  int command(const char*, const char* prefix, ByteBuffer* reply) override {
    ByteBuffer own;
    ByteBuffer& r = reply != nullptr ? *reply : own;
    if (!readChunk(r, 0)) return MAIL_REPLY_NONE;
    const size_t n = prefix != nullptr ? std::strlen(prefix) : 0;
    return static_cast<size_t>(r.length) >= n && std::memcmp(r.base, prefix, n) == 0 ? 0 : MAIL_REPLY_REFUSED;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t at_ = 0;
};

#endif
