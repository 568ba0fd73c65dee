/*
 * Builds the APOP digest line from a POP3 greeting: it finds the time stamp, hashes it together
 * with the password using MD5 through OpenSSL's EVP interface, and writes the result as lower-case
 * hex followed by CR LF.
 */
#include "notify/mail/apop.h"

#include <openssl/evp.h>

#include <cstring>

bool apopDigest(char* out, const char* greeting, const char* password) {
  if (out == nullptr || greeting == nullptr) return false;
  const char* close = std::strrchr(greeting, '>');
  if (close == nullptr) return false;
  const char* open = nullptr;
  // Scans backwards from the last '>' so that open becomes the nearest '<' before it; the stamp
  // includes both brackets.
  for (const char* p = close; p >= greeting; --p)
    if (*p == '<') {
      open = p;
      break;
    }
  if (open == nullptr) return false;
  const size_t stampLength = static_cast<size_t>(close - open + 1);
  if (stampLength < 8) return false;
  // A null password is hashed as an empty one.
  if (password == nullptr) password = "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, open, stampLength) == 1 &&
                    EVP_DigestUpdate(context, password, std::strlen(password)) == 1 &&
                    EVP_DigestFinal_ex(context, digest, &digestLength) == 1 && digestLength == 16;
  // The context is freed on both paths, including when any digest step failed.
  EVP_MD_CTX_free(context);
  if (!done) return false;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < 16; ++i) {
    // High nibble first: the byte 0x3f becomes "3f".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  // Copies CR, LF and the terminator, which is why out needs 35 bytes.
  std::memcpy(out + 32, "\r\n", 3);
  return true;
}
