/*
 * Runs a key generation with a request or self-signed certificate as a background task, then reads
 * the result into the record. startCertGenerator launches it only from the validated state with an
 * existing record.
 */
#include "maint/cert/certgentask.h"

#include "maint/cert/certgen.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certread.h"
#include "maint/cert/certstore.h"

CertGeneratorTask::CertGeneratorTask(CertInfo* record, int kind)
    : Task("CertGenerator"), record_(record), kind_(kind) {}

void CertGeneratorTask::run() {
  generateKeyAndCert(record_, kind_);
  // Any kind other than a request is read back as the device's own certificate.
  readCertAttributes(kind_ == CERT_REQUEST ? CERT_REQUEST : CERT_OWN, nullptr, -1);
}

int startCertGenerator() {
  CertStoreLock lock;
  CertInfo* record = existingCertInfo();
  if (certGenerationState.load() != CERT_GEN_VALIDATED || record == nullptr) return -1;
  auto* task = new CertGeneratorTask(record, certKind.load());
  const int id = task->start(20480);
  if (id < 0) delete task;
  return id;
}

bool isCertGenerationDone() { return certGenerationState.load() == CERT_GEN_DONE; }
