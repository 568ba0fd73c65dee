/*
 * Keeps "/flash/cert_root.pem" as a symbolic link into the hashed CA store, and restores the
 * certificate files from a directory. installRootCaCert checks the link and reads it with
 * readCertAttributes to learn its subject hash. A regular file is then moved into the store, and
 * linkRootCaCert points the link at it. File operations use mapped paths, while the table and
 * store names stay appliance paths.
 */
#include "maint/cert/rootca.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "maint/cert/certinfo.h"
#include "maint/cert/certread.h"
#include "maint/cert/certstore.h"
#include "maint/cert/slotmirror.h"
#include "maint/cert/stagedfile.h"
#include "runtime/file/paths.h"

namespace {

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

int installRootCaCert() {
  const char* link = certFilePath(CERT_ROOT_LINK);
  const std::string mapped = mapPath(link);
  struct stat st;
  if (::lstat(mapped.c_str(), &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // stat follows the link; failing means its target is gone, so the dangling link is removed.
    if (::stat(mapped.c_str(), &target) != 0) {
      ::unlink(mapped.c_str());
      return 0;
    }
  }
  CertStoreLock lock;
  releaseCertInfo();
  if (!readCertAttributes(CERT_ROOT_LINK, nullptr, -1)) {
    std::fprintf(stderr, "installRootCaCert: %s is no readable certificate, deleted\n", link);
    ::unlink(mapped.c_str());
    return 0;
  }
  // A link that reads is already in place and stays as it is; only a regular file moves into the
  // store.
  if (!S_ISREG(st.st_mode)) return 1;
  // certSubjectHash comes from the read above; e.g. hash 0x1a2b3c4d moves the file to
  // "/flash/1a2b3c4d.0".
  const std::string store = caStorePath(certSubjectHash.load());
  const std::string mappedStore = mapPath(store);
  if (::rename(mapped.c_str(), mappedStore.c_str()) != 0) {
    std::perror("installRootCaCert");
    return 0;
  }
  ::chmod(mappedStore.c_str(), certFileMode(CERT_CA));
  return linkRootCaCert(store.c_str()) ? 1 : 0;
}

bool linkRootCaCert(const char* path) {
  if (path == nullptr) return false;
  const char* name = baseName(path);
  if (!isCaStoreName(name)) return false;
  struct stat st;
  // lstat rejects a store name that is itself a link, so the root link is only pointed at a
  // regular store file.
  if (::lstat(mapPath(std::string("/flash/") + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const char* link = certFilePath(CERT_ROOT_LINK);
  const std::string mapped = mapPath(link);
  const std::string temporary = mapped + ".new";
  ::unlink(temporary.c_str());
  if (::symlink(name, temporary.c_str()) != 0) return false;
  if (::rename(temporary.c_str(), mapped.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  mirrorFileToSlot1(link);
  return true;
}

int restoreCertFilesFromDir(const char* directory) {
  if (directory == nullptr) return 1;
  static const int kRestored[] = {CERT_IMPORTED_KEY, CERT_REQUEST_KEY, CERT_IMPORTED, CERT_ISSUED,
                                  CERT_REQUEST,      CERT_MAIL,        CERT_ROOT_LINK};
  const std::string source = mapPath(directory);
  CertStoreLock lock;
  for (int index : kRestored) {
    const char* fixed = certFilePath(index);
    const std::string from = source + "/" + baseName(fixed);
    struct stat st;
    // stat follows links, so a root link in the source arrives as a regular file holding its
    // target's contents.
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!copyIntoPlace(from.c_str(), fixed, certFileMode(index))) {
      std::fprintf(stderr, "restoreCertFilesFromDir: %s not restored\n", fixed);
      ::unlink(mapPath(fixed).c_str());
    }
  }
  glob_t found;
  const std::string pattern = source + "/????????.0";
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const char* name = baseName(found.gl_pathv[i]);
      // The glob's '?' also matches non-hex characters; isCaStoreName keeps only names of eight
      // hex digits.
      if (!isCaStoreName(name)) continue;
      const std::string fixed = std::string("/flash/") + name;
      if (!copyIntoPlace(found.gl_pathv[i], fixed.c_str(), certFileMode(CERT_CA)))
        ::unlink(mapPath(fixed).c_str());
    }
  }
  globfree(&found);
  return 1;
}
