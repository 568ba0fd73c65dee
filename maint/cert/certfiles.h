// The file operations of the certificate pages: import, delete, reload.
#ifndef MAINT_CERT_CERTFILES_H
#define MAINT_CERT_CERTFILES_H

struct ByteBuffer;
struct CertInfo;

// Largest upload accepted by importCertFile.
constexpr long kCertImportMaximum = 20480;

// True when the mapped path holds what a file of the index must hold: a
// private key (0 to 2), a request (6) or a certificate (the rest).
bool holdsCertFileContent(int index, const char* mappedPath);

// Imports the upload fd as the file of index (9: a CA certificate of the
// store, named after its subject hash). The upload is staged beside the
// target, checked and only then renamed over it, and mirrored to the card
// afterwards: a refused upload (over 20480 bytes, or not of the index's
// kind) changes nothing. For index 9 true when stored; for a key true when
// stored; otherwise the record is re-read from the new file and the result
// of that read is returned.
bool importCertFile(CertInfo* record, int index, int fd);

// Deletes the file of index (0 to 9) or, for index 9 with a non-empty
// path, that path; also its card copy while the card is mirrored.
void deleteCertFile(int index, const char* path);

// Whether the file of index opens; for the certificates and the request
// (index 2 and above) whether it reads into a fresh record.
bool reloadCertFile(int index);

// The file of index as the buffer's content; false when it cannot be read.
bool readCertFileIntoBuffer(int index, ByteBuffer& buffer);

#endif
