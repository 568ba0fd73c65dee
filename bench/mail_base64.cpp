// Base64 decoding of a mail attachment as the mail reader does it: an
// 8 MiB attachment's text (76-character lines) decoded in 1 KiB chunks by
// Base64Decoder::decodeChunk, against OpenSSL's EVP_DecodeUpdate on the
// same chunks, in the same run. Prints MiB/s of both and the ratio
// (decoder speed / OpenSSL speed); both outputs are compared.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "notify/mail/base64decoder.h"
#include "runtime/bytes/bytebuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

// 8u << 20 is 8,388,608 bytes, which is 8 MiB.
constexpr size_t kAttachment = 8u << 20;
constexpr size_t kChunk = 1024;
constexpr int kRounds = 5;

// Each 57 input bytes encode to 76 characters, and EVP_EncodeBlock adds a terminating NUL, which
// fits in 80. The final block here holds 8,388,608 − 57·147,168 = 32 bytes, which become 44 padded
// characters; every line ends in CRLF.
std::string encodeWithLines(const std::vector<unsigned char>& data) {
  std::string text;
  std::vector<unsigned char> line(80);
  for (size_t at = 0; at < data.size(); at += 57) {
    const int n = EVP_EncodeBlock(line.data(), data.data() + at, static_cast<int>(std::min<size_t>(57, data.size() - at)));
    text.append(reinterpret_cast<char*>(line.data()), static_cast<size_t>(n));
    text += "\r\n";
  }
  return text;
}

// The decoder is built anew on each call, so no state carries over between rounds. Chunks of 1024
// characters split lines of 78 (1024 = 13·78 + 10), so partial groups must carry across
// decodeChunk calls. The decoded bytes are read back from the same chunk's base and length.
double ours(const std::string& text, std::string* out) {
  Base64Decoder decoder;
  ByteBuffer chunk;
  chunk.reserve(kChunk);
  out->clear();
  // The clock starts after setup, so only copying, decoding and appending are timed.
  const auto start = Clock::now();
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const size_t n = std::min(kChunk, text.size() - at);
    chunk.rewind();
    std::memcpy(chunk.base, text.data() + at, n);
    chunk.length = static_cast<int32_t>(n);
    decoder.decodeChunk(chunk);
    out->append(chunk.base, static_cast<size_t>(chunk.length));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double openssl(const std::string& text, std::string* out) {
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(context);
  std::vector<unsigned char> buffer(kChunk);
  out->clear();
  const auto start = Clock::now();
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const size_t n = std::min(kChunk, text.size() - at);
    int written = 0;
    EVP_DecodeUpdate(context, buffer.data(), &written, reinterpret_cast<const unsigned char*>(text.data() + at),
                     static_cast<int>(n));
    out->append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(written));
  }
  int written = 0;
  // EVP_DecodeFinal flushes whatever remains after the last chunk, and this step falls inside the
  // timed span; the context is freed only after the time is taken.
  EVP_DecodeFinal(context, buffer.data(), &written);
  out->append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(written));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EVP_ENCODE_CTX_free(context);
  return seconds;
}

}  // namespace

int main() {
  std::vector<unsigned char> data(kAttachment);
  // The fixed seed gives the same data every run; the cast keeps the low 8 bits of each 32-bit
  // draw.
  std::mt19937 random(7);
  for (unsigned char& b : data) b = static_cast<unsigned char>(random());
  const std::string text = encodeWithLines(data);
  const std::string expected(data.begin(), data.end());
  double bestOurs = 1e9, bestOpenssl = 1e9;
  std::string a, b;
  for (int round = 0; round < kRounds; ++round) {
    bestOurs = std::min(bestOurs, ours(text, &a));
    bestOpenssl = std::min(bestOpenssl, openssl(text, &b));
    // Both outputs are checked every round, and a mismatch on either side exits with status 1
    // before any speed is printed.
    if (a != expected || b != expected) {
      std::fprintf(stderr, "mail_base64: decoded bytes differ\n");
      return 1;
    }
  }
  const double mib = static_cast<double>(kAttachment) / (1 << 20);
  // The ratio is OpenSSL time over decoder time, which equals decoder speed over OpenSSL speed: 20
  // ms against 10 ms prints 0.50.
  std::printf("Base64Decoder     %8.1f MiB/s\nEVP_DecodeUpdate  %8.1f MiB/s\nratio %.2f (goal >= 0.5)\n", mib / bestOurs,
              mib / bestOpenssl, bestOpenssl / bestOurs);
  return 0;
}
