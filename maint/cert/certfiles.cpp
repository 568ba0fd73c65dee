/*
 * File operations for the certificate pages: checking, importing, deleting, reloading and reading
 * the files that certFilePath names per index. Import runs under the store lock. It stages the
 * upload beside its target, checks it parses as the kind the index needs, and commits it. It then
 * mirrors the file to the card and rereads the cached attributes through releaseCertInfo and
 * readCertAttributes.
 */
#include "maint/cert/certfiles.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "maint/cert/certinfo.h"
#include "maint/cert/certread.h"
#include "maint/cert/certstore.h"
#include "maint/cert/slotmirror.h"
#include "maint/cert/stagedfile.h"
#include "runtime/bytes/bytebuffer.h"
#include "runtime/file/paths.h"

namespace {

constexpr long kCertBufferSize = 4096;

// The upload is rewound first because the CA path has already handed fd to readCertAttributes.
// Fails on a read error or when the staged file did not open.
bool copyUpload(int fd, StagedFile& staged) {
  if (staged.fd() < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  char block[256];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!staged.write(block, static_cast<size_t>(n))) {
      std::perror("CertRdWrite");
      return false;
    }
  }
}

}  // namespace

bool holdsCertFileContent(int index, const char* mappedPath) {
  FILE* file = std::fopen(mappedPath, "rb");
  if (file == nullptr) return false;
  bool ok = false;
  // Only the first PEM object of the expected kind is parsed. The OpenSSL error queue is cleared
  // so a failed parse leaves no error for later callers.
  if (isCertKeyIndex(index)) {
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    ok = key != nullptr;
    EVP_PKEY_free(key);
  } else if (index == CERT_REQUEST) {
    X509_REQ* request = PEM_read_X509_REQ(file, nullptr, nullptr, nullptr);
    ok = request != nullptr;
    X509_REQ_free(request);
  } else {
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    ok = cert != nullptr;
    X509_free(cert);
  }
  ERR_clear_error();
  std::fclose(file);
  return ok;
}

bool importCertFile(CertInfo* record, int index, int fd) {
  (void)record;
  if (index < 0 || index >= CERT_FILE_COUNT || fd < 0) return false;
  struct stat st;
  // The size is checked through fstat before anything is touched.
  if (::fstat(fd, &st) != 0 || st.st_size > kCertImportMaximum) return false;

  CertStoreLock lock;
  std::string target;
  if (index == CERT_CA) {
    releaseCertInfo();
    // For a CA the store name comes from certSubjectHash as it stands after the upload was read,
    // so that read must come before the path is built.
    if (!readCertAttributes(CERT_CA, nullptr, fd)) return false;
    target = caStorePath(certSubjectHash.load());
  } else {
    target = certFilePath(index);
  }
  {
    StagedFile staged(target.c_str(), certFileMode(index));
    // The staged copy must be complete and hold the right content before commit; any failing step
    // returns before the target is replaced.
    if (!copyUpload(fd, staged) || !staged.finish()) return false;
    if (!holdsCertFileContent(index, staged.path().c_str())) return false;
    if (!staged.commit()) return false;
  }
  mirrorFileToSlot1(target.c_str());
  // CA and key imports leave the cached record as it was.
  if (index == CERT_CA || isCertKeyIndex(index)) return true;
  releaseCertInfo();
  return readCertAttributes(index, nullptr, -1);
}

void deleteCertFile(int index, const char* path) {
  std::string target;
  if (index == CERT_CA && path != nullptr && *path != '\0')
    target = path;
  else if (const char* fixed = certFilePath(index))
    target = fixed;
  else
    return;
  ::unlink(mapPath(target).c_str());
  // The card holds the same names below its root: "/flash/x" as "/var/slot1/x".
  if (slot1MirrorActive() && target.compare(0, 7, "/flash/") == 0)
    ::unlink(mapPath("/var/slot1" + target.substr(6)).c_str());
}

bool reloadCertFile(int index) {
  const char* fixed = certFilePath(index);
  if (fixed == nullptr) return false;
  bool opened = false;
  const int fd = ::open(mapPath(fixed).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char block[kCertBufferSize];
    // One read of at most 4096 bytes only tests that the file is readable; the content is
    // discarded.
    opened = ::read(fd, block, sizeof block) >= 0;
    ::close(fd);
  }
  releaseCertInfo();
  // Above CERT_IMPORTED_KEY the result is that of rereading the attributes, not of the open.
  if (index > CERT_IMPORTED_KEY) return readCertAttributes(index, nullptr, -1);
  return opened;
}

bool readCertFileIntoBuffer(int index, ByteBuffer& buffer) {
  const char* fixed = certFilePath(index);
  if (fixed == nullptr) return false;
  const int fd = ::open(mapPath(fixed).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0 && st.st_size < 0x1000000 &&
            buffer.reserve(static_cast<int32_t>(st.st_size) + 1);
  // Reads append at buffer.length until it reaches the file size; the extra reserved byte holds
  // the NUL. A read that ends early still returns true with the bytes so far.
  while (ok && buffer.length < st.st_size) {
    const ssize_t n = ::read(fd, buffer.base + buffer.length, static_cast<size_t>(st.st_size - buffer.length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.length += static_cast<int32_t>(n);
  }
  ::close(fd);
  if (ok) buffer.base[buffer.length] = '\0';
  return ok;
}
