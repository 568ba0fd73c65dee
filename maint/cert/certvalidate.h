// Checks of the attributes of a key and certificate generation.
#ifndef MAINT_CERT_CERTVALIDATE_H
#define MAINT_CERT_CERTVALIDATE_H

struct CertInfo;

// A calendar date from 2000-01-01 to 9999-12-31.
bool isValidCertDate(int year, int month, int day);

// Checks the record for a generation of kind (6 a request, else a
// self-signed certificate): cn, on, ln and ctry set; what a certificate
// name can carry (a two-letter country, texts within the X.520 upper
// bounds); for a certificate valid start and end dates, the end not before
// the start. certKind becomes kind; on success the state becomes 2 and the
// validation time is noted. Takes the store lock.
bool validateCertRequest(CertInfo* record, int kind);

#endif
