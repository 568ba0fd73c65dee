// PKCS#12 bundles: import as the imported key pair, export of the server
// pair.
#ifndef MAINT_CERT_PKCS12_H
#define MAINT_CERT_PKCS12_H

struct ByteBuffer;

// Loads OpenSSL's default and legacy providers once, so bundles of older
// tools (RC2, 3DES) read as well as current ones.
void loadCryptoProviders();

// Imports the bundle of fd (the stream owns fd from the moment it opens;
// on return fd is closed). The bundle's key and certificate must both be
// present and belong together; only then do they replace the imported
// pair ("/flash/cert_fpkey.pem" 0600, "/flash/cert_fsrv.pem" 0644), and
// only then are they mirrored. Failures print "Error reading PKCS#12
// file", "Error parsing PKCS#12 file" (wrong password), ... and change
// nothing.
bool importPkcs12(int fd, const char* password);

// The server pair (loadServerKeyAndCert) as a DER PKCS#12 bundle with the
// friendly name "<default name>_PKCS12.p12" in out (emptied first).
bool exportPkcs12(const char* password, ByteBuffer& out);

#endif
