/*
 * Turns mail text into an S/MIME message. makeMessage builds a PKCS#7 structure, either enveloped
 * for the recipient certificate or a detached signature made with the server pair.
 * writeSmimeMessage then writes it, together with the original content, to a file or a memory
 * buffer. The parameters smtp_encrypt and smtp_attpkey choose the mode and whether the signer
 * certificate is included; a missing parameter counts as off.
 */
#include "maint/cert/smime.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "maint/cert/certstore.h"
#include "maint/cert/pkcs12.h"
#include "maint/cert/serverpair.h"
#include "params/store/paramstore.h"
#include "params/types/intparam.h"
#include "runtime/bytes/bytebuffer.h"
#include "runtime/file/paths.h"

namespace {

bool isOn(const char* key) {
  IntParam* p = paramStore.findInt(key);
  return p != nullptr && p->value() != 0;
}

X509* readMailRecipient() {
  FILE* file = std::fopen(mapPath(certFilePath(CERT_MAIL)).c_str(), "rb");
  if (file == nullptr) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return cert;
}

PKCS7* makeMessage(BIO* in, bool encrypt, bool attachSigner) {
  constexpr int kText = PKCS7_TEXT | PKCS7_CRLFEOL;
  if (encrypt) {
    X509* recipient = readMailRecipient();
    if (recipient == nullptr) return nullptr;
    STACK_OF(X509)* recipients = sk_X509_new_null();
    PKCS7* p7 = nullptr;
    // Once pushed, the stack owns the certificate. recipient is set to null so X509_free below
    // does not free it a second time; pop_free releases it together with the stack.
    if (recipients != nullptr && sk_X509_push(recipients, recipient) > 0) {
      // The content is encrypted with triple DES in CBC mode.
      p7 = PKCS7_encrypt(recipients, in, EVP_des_ede3_cbc(), kText);  // 0x801
      recipient = nullptr;
    }
    X509_free(recipient);
    sk_X509_pop_free(recipients, X509_free);
    return p7;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!loadServerKeyAndCert(&key, &cert)) return nullptr;
  // The signer's certificate is left out at signing: the flag has no
  // effect on the writing.
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, in, kText | PKCS7_DETACHED | (attachSigner ? 0 : PKCS7_NOCERTS));  // 0x841
  EVP_PKEY_free(key);
  X509_free(cert);
  return p7;
}

}  // namespace

bool writeSmimeMessage(const char* inPath, const ByteBuffer* input, ByteBuffer* output, const char* outPath) {
  loadCryptoProviders();
  BIO* in = nullptr;
  // On each side, a file path takes precedence over a buffer.
  if (inPath != nullptr)
    in = BIO_new_file(mapPath(inPath).c_str(), "rb");
  else if (input != nullptr && input->base != nullptr && input->length >= 0)
    in = BIO_new_mem_buf(input->base, input->length);
  BIO* out = nullptr;
  if (outPath != nullptr)
    out = BIO_new_file(mapPath(outPath).c_str(), "wb");
  else if (output != nullptr)
    out = BIO_new(BIO_s_mem());
  bool ok = false;
  if (in != nullptr && out != nullptr) {
    const bool encrypt = isOn("smtp_encrypt");
    const bool attachSigner = isOn("smtp_attpkey");
    PKCS7* p7 = makeMessage(in, encrypt, attachSigner);
    int flags = PKCS7_TEXT | PKCS7_CRLFEOL | (encrypt ? 0 : PKCS7_DETACHED);
    if (!attachSigner) flags |= PKCS7_NOCERTS;
    // makeMessage has read the input to its end; BIO_reset rewinds it so SMIME_write_PKCS7 can
    // read the content again when it writes it out.
    ok = p7 != nullptr && BIO_reset(in) >= 0 && SMIME_write_PKCS7(out, p7, in, flags) == 1 && BIO_flush(out) == 1;
    PKCS7_free(p7);
    if (ok && outPath == nullptr) {
      // The whole message or nothing: a cut message would go out broken.
      const size_t pending = BIO_ctrl_pending(out);
      // Reserves one byte more than the message for the terminating NUL; the cap keeps pending + 1
      // within int32_t.
      ok = pending < 0x7fffffff && output->reserve(static_cast<int32_t>(pending) + 1) &&
           BIO_read(out, output->base, static_cast<int>(pending)) == static_cast<int>(pending);
      if (ok) {
        output->length = static_cast<int32_t>(pending);
        output->base[pending] = '\0';
      } else {
        output->rewind();
      }
    }
  }
  if (!ok) ERR_print_errors_fp(stderr);
  ERR_clear_error();
  BIO_free(in);
  BIO_free(out);
  return ok;
}
