// "CertGenerator": the background task that makes a key with a request or
// a self-signed certificate, then reads the result into the record.
#ifndef MAINT_CERT_CERTGENTASK_H
#define MAINT_CERT_CERTGENTASK_H

#include "runtime/task/task.h"

struct CertInfo;

class CertGeneratorTask : public Task {
 public:
  CertGeneratorTask(CertInfo* record, int kind);
  void run() override;

 private:
  CertInfo* record_;
  int kind_;  // taken at the start: pages may read other files meanwhile
};

// Starts "CertGenerator" (stack 20480) for the record once a generation
// has been validated (state 2); the task id, else -1.
int startCertGenerator();

// The last generation has finished (state 4).
bool isCertGenerationDone();

#endif
