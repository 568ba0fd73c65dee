// The certificate files of the flash file system, the hashed CA store and
// the store lock.
//
// Every key pair, the signing request, imported certificates and trusted
// CA certificates are PEM files in "/flash" (mapped with mapPath). CA
// certificates of the store are named after their subject name hash
// ("/flash/%08lx.0").
#ifndef MAINT_CERT_CERTSTORE_H
#define MAINT_CERT_CERTSTORE_H

#include <atomic>
#include <string>

// Indexes of the certificate file table.
enum CertFileIndex {
  CERT_OWN_KEY = 0,        // "/flash/cert_pkey.pem"
  CERT_IMPORTED_KEY = 1,   // "/flash/cert_fpkey.pem"
  CERT_REQUEST_KEY = 2,    // "/flash/cert_rpriv.pem"
  CERT_OWN = 3,            // "/flash/cert_srv.pem", self-signed
  CERT_IMPORTED = 4,       // "/flash/cert_fsrv.pem"
  CERT_ISSUED = 5,         // "/flash/cert_rcert.pem", issued for the request
  CERT_REQUEST = 6,        // "/flash/cert_req.pem"
  CERT_MAIL = 7,           // "/flash/cert_mime.pem", S/MIME recipient
  CERT_ROOT_LINK = 8,      // "/flash/cert_root.pem", link into the CA store
  CERT_CA = 9,             // "/flash/cert.tmp": a CA file of the store
  CERT_FILE_COUNT = 10,
};

// Generation states.
enum CertGenerationStateValue {
  CERT_GEN_IDLE = 0,
  CERT_GEN_VALIDATED = 2,
  CERT_GEN_RUNNING = 3,
  CERT_GEN_DONE = 4,
};

extern std::atomic<int> certGenerationState;            // CertGenerationStateValue
extern std::atomic<int> certKind;                       // index last read or validated; 6 a request
extern std::atomic<unsigned long> certSubjectHash;      // of the certificate last read
extern std::atomic<unsigned long> certIssuerHash;

// The appliance path of the table index; null outside 0..9.
const char* certFilePath(int index);

// True for the key files (indexes 0 to 2).
bool isCertKeyIndex(int index);

// The file mode of a file of the index: 0600 for keys, else 0644.
unsigned certFileMode(int index);

// The appliance path "/flash/%08lx.0" of a CA store file.
std::string caStorePath(unsigned long subjectHash);

// True for a name of the CA store: eight hexadecimal digits and ".0".
bool isCaStoreName(const char* name);

// The store lock (recursive). lockCertStore waits until it holds it: a
// task waits 20 cs at a time in Task::wait (serving its messages), any
// other thread sleeps 2 ms between attempts. unlockCertStore prints
// "unlock unlock cert::mtx failed?!:<error>" and returns false when the
// caller does not hold it.
bool lockCertStore();
bool unlockCertStore();

// Holds the store lock for a scope.
class CertStoreLock {
 public:
  CertStoreLock() { lockCertStore(); }
  ~CertStoreLock() { unlockCertStore(); }
  CertStoreLock(const CertStoreLock&) = delete;
  CertStoreLock& operator=(const CertStoreLock&) = delete;
};

#endif
