/*
 * Chooses which pair to load by file size alone, then parses both PEM files under the store lock.
 * The caller receives either two objects to free or none.
 */
#include "maint/cert/serverpair.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>

#include "maint/cert/certstore.h"
#include "runtime/file/paths.h"

namespace {

bool nonEmpty(int index) {
  struct stat st;
  return ::stat(mapPath(certFilePath(index)).c_str(), &st) == 0 && st.st_size > 0;
}

template <typename T, typename Reader>
T* readPem(int index, Reader reader) {
  FILE* file = std::fopen(mapPath(certFilePath(index)).c_str(), "rb");
  if (file == nullptr) return nullptr;
  T* value = reader(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return value;
}

}  // namespace

bool loadServerKeyAndCert(EVP_PKEY** key, X509** cert) {
  if (key == nullptr || cert == nullptr) return false;
  *key = nullptr;
  *cert = nullptr;
  int keyIndex, certIndex;
  // The choice rests on size, not content: when the imported files exist but do not parse, the
  // call fails without trying the own pair.
  if (nonEmpty(CERT_IMPORTED_KEY) && nonEmpty(CERT_IMPORTED)) {
    keyIndex = CERT_IMPORTED_KEY;
    certIndex = CERT_IMPORTED;
  } else if (nonEmpty(CERT_OWN_KEY) && nonEmpty(CERT_OWN)) {
    keyIndex = CERT_OWN_KEY;
    certIndex = CERT_OWN;
  } else {
    return false;
  }
  CertStoreLock lock;
  EVP_PKEY* k = readPem<EVP_PKEY>(keyIndex, PEM_read_PrivateKey);
  X509* c = readPem<X509>(certIndex, PEM_read_X509);
  // Clears errors left by a failed read so they do not appear in later reports.
  ERR_clear_error();
  if (k == nullptr || c == nullptr) {
    EVP_PKEY_free(k);
    X509_free(c);
    return false;
  }
  *key = k;
  *cert = c;
  return true;
}
