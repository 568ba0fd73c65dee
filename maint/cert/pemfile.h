// PEM output of an OpenSSL object into a staged certificate file.
#ifndef MAINT_CERT_PEMFILE_H
#define MAINT_CERT_PEMFILE_H

#include <openssl/bio.h>

#include "maint/cert/stagedfile.h"

// Writes value with the PEM writer into the file and finishes it; false
// when either fails.
template <typename T>
bool writePem(StagedFile& file, T* value, int (*writer)(BIO*, const T*)) {
  BIO* bio = BIO_new_fd(file.fd(), BIO_NOCLOSE);
  const bool ok = bio != nullptr && writer(bio, value) == 1 && BIO_flush(bio) == 1;
  BIO_free(bio);
  return ok && file.finish();
}

#endif
