/*
 * Moves key pairs into and out of PKCS#12 bundles with OpenSSL. Import parses a bundle read from a
 * descriptor and requires a key and certificate that match. It then stages both as PEM files that
 * replace the imported pair under the store lock, and only after that mirrors them to the card.
 * Export loads the server pair and encodes it as DER into a buffer. Both paths first make sure the
 * providers are loaded, and both clear the OpenSSL error queue before returning.
 */
#include "maint/cert/pkcs12.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "maint/cert/certstore.h"
#include "maint/cert/serverpair.h"
#include "maint/cert/pemfile.h"
#include "maint/cert/slotmirror.h"
#include "maint/cert/stagedfile.h"
#include "params/identity/productparams.h"
#include "runtime/bytes/bytebuffer.h"

namespace {

int writeKey(BIO* bio, const EVP_PKEY* key) {
  // No cipher is given, so the key PEM is written unencrypted.
  return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
}

// Stages both files; renames them (certificate, then key) only when both
// are written.
bool replaceImportedPair(EVP_PKEY* key, X509* cert) {
  const char* keyPath = certFilePath(CERT_IMPORTED_KEY);
  const char* certPath = certFilePath(CERT_IMPORTED);
  CertStoreLock lock;
  StagedFile keyFile(keyPath, certFileMode(CERT_IMPORTED_KEY));
  StagedFile certFile(certPath, certFileMode(CERT_IMPORTED));
  // A failure while writing either file returns before any commit, so the destructors remove both
  // staged files and neither target changes.
  if (keyFile.fd() < 0 || !writePem<EVP_PKEY>(keyFile, key, writeKey)) {
    std::fprintf(stderr, "Error opening file %s\n", keyPath);
    return false;
  }
  if (certFile.fd() < 0 || !writePem<X509>(certFile, cert, PEM_write_bio_X509)) {
    std::fprintf(stderr, "Error opening file %s\n", certPath);
    return false;
  }
  if (!certFile.commit() || !keyFile.commit()) {
    std::fprintf(stderr, "Error opening file %s\n", certPath);
    return false;
  }
  mirrorFileToSlot1(keyPath);
  mirrorFileToSlot1(certPath);
  return true;
}

}  // namespace

// The providers stay loaded for the life of the process; held here so they
// stay reachable after the library's own clean-up at exit.
static OSSL_PROVIDER* defaultProvider = nullptr;
static OSSL_PROVIDER* legacyProvider = nullptr;

void loadCryptoProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Loading legacy explicitly would hide the implicit default: load both.
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    // The legacy provider is only tried once the default provider has loaded.
    legacyProvider = defaultProvider != nullptr ? OSSL_PROVIDER_load(nullptr, "legacy") : nullptr;
    if (defaultProvider == nullptr || legacyProvider == nullptr)
      std::fprintf(stderr, "loadCryptoProviders: legacy provider not loaded, old PKCS#12 files will not read\n");
    ERR_clear_error();
  });
}

bool importPkcs12(int fd, const char* password) {
  loadCryptoProviders();
  // Rewinds, so a descriptor that was already read from still yields the bundle from its first
  // byte.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "Error illegal file:%d\n", fd);
    return false;
  }
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "Error open file:%d %m\n", fd);
    ::close(fd);
    return false;
  }
  PKCS12* bundle = d2i_PKCS12_fp(file, nullptr);
  // Closing the stream also closes fd.
  std::fclose(file);
  if (bundle == nullptr) {
    std::fprintf(stderr, "Error reading PKCS#12 file\n");
    ERR_print_errors_fp(stderr);
    return false;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  bool ok = false;
  // A null password is passed as the empty string.
  if (PKCS12_parse(bundle, password ? password : "", &key, &cert, &cas) != 1) {
    std::fprintf(stderr, "Error parsing PKCS#12 file\n");
    ERR_print_errors_fp(stderr);
  } else if (key == nullptr || cert == nullptr) {
    std::fprintf(stderr, "Error PKCS#12 file without %s\n", key == nullptr ? "private key" : "certificate");
  } else if (X509_check_private_key(cert, key) != 1) {
    std::fprintf(stderr, "Error PKCS#12 key does not match its certificate\n");
  } else {
    ok = replaceImportedPair(key, cert);
  }
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  // Any CA certificates in the bundle are not stored; they are only freed.
  sk_X509_pop_free(cas, X509_free);
  PKCS12_free(bundle);
  return ok;
}

bool exportPkcs12(const char* password, ByteBuffer& out) {
  // Emptied first, so a failure leaves no stale content in out.
  out.release();
  loadCryptoProviders();
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  if (!loadServerKeyAndCert(&key, &cert)) return false;
  // Leaves room for the default name plus "_PKCS12.p12" and its terminator; snprintf cuts a longer
  // name.
  char name[ProductParams::kTextSize + 16];
  std::snprintf(name, sizeof name, "%s_PKCS12.p12", productParams().default_name);
  // The zeros select the library's default algorithms, iteration counts and key type.
  PKCS12* bundle = PKCS12_create(password, name, key, cert, nullptr, 0, 0, 0, 0, 0);
  bool ok = false;
  if (bundle != nullptr) {
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the buffer itself; it is freed below whether or not the
    // copy happened.
    const int n = i2d_PKCS12(bundle, &der);
    if (n > 0 && out.reserve(n)) {
      std::memcpy(out.base, der, static_cast<size_t>(n));
      out.length = n;
      ok = true;
    }
    OPENSSL_free(der);
    PKCS12_free(bundle);
  }
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  return ok;
}
