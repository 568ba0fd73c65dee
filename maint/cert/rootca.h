// The root CA link, its installation at start and the restore of the
// certificate files from a directory (the memory card).
#ifndef MAINT_CERT_ROOTCA_H
#define MAINT_CERT_ROOTCA_H

// At start: a regular "/flash/cert_root.pem" moves into the CA store under
// its subject hash and becomes a link to it; an unreadable one is deleted,
// as is a link whose target is missing. 1 when a usable root is in place.
int installRootCaCert();

// Makes "/flash/cert_root.pem" a link to the CA store file path (an
// appliance path in "/flash" or a bare store name). The link names the
// file within "/flash", so it resolves the same under any data root. The
// old link is replaced in one step. False when path is no store file.
bool linkRootCaCert(const char* path);

// Copies the certificate files found in directory (an appliance path) to
// "/flash": the imported pair, the request pair, the issued certificate,
// the request, the S/MIME certificate, the root link and every CA store
// file. The device's own pair is never restored. Each file gets the mode
// of its kind, whatever the source's. 1.
int restoreCertFilesFromDir(const char* directory);

#endif
