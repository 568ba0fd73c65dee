// The key pair that signs S/MIME mail and goes into a PKCS#12 export.
#ifndef MAINT_CERT_SERVERPAIR_H
#define MAINT_CERT_SERVERPAIR_H

#include <openssl/types.h>

// The imported pair when both its files are non-empty, else the own pair
// when both of its are; the caller frees both. False (nothing to free)
// when neither is complete or a file does not read.
bool loadServerKeyAndCert(EVP_PKEY** key, X509** cert);

#endif
