// Reading a certificate or request file into the attribute record.
#ifndef MAINT_CERT_CERTREAD_H
#define MAINT_CERT_CERTREAD_H

// Reads the certificate (or, for index 6, the request) of path, or of the
// table path of index when path is null, or of fd when fd >= 0 (the
// descriptor stays open), into the record under the store lock. certKind
// becomes index. True when the file held a certificate or request; a
// hostile file never writes past the record: texts that do not fit are not
// stored.
bool readCertAttributes(int index, const char* path, int fd);

#endif
