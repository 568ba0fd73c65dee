// A scratch data root with "/flash" and a work directory where openssl(1)
// makes keys, requests and certificates for the certificate store tests.
#ifndef TESTS_MAINT_SUPPORT_CERT_FIXTURE_H
#define TESTS_MAINT_SUPPORT_CERT_FIXTURE_H

#include <string>

#include "support/scratch_root.h"

class CertFixture : public ScratchRoot {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the shell command in the work directory; true on exit status 0.
  bool inWork(const std::string& command) const;
  // The command's standard output, run in the work directory.
  std::string outputInWork(const std::string& command) const;
  std::string work(const std::string& name) const { return path("work/" + name); }
  std::string flash(const std::string& name) const { return path("flash/" + name); }

  // A CA "ca.pem"/"ca.key" and "name.pem" signed by it for subject and
  // san ("" for none) valid from start to end ("YYMMDDHHMMSSZ" or
  // "YYYYMMDDHHMMSSZ"), with subject and authority key identifiers.
  bool makeSignedCert(const std::string& name, const std::string& subject, const std::string& san,
                      const std::string& start, const std::string& end);
  // A self-signed "name.pem" with key "name.key".
  bool makeSelfSigned(const std::string& name, const std::string& subject, const std::string& san, int bits = 2048);
  // A request "name.csr" with key "name.key".
  bool makeRequest(const std::string& name, const std::string& subject, const std::string& san, int bits);
  // A DER structure from an asn1parse configuration, written as PEM of type
  // label to "name.pem".
  bool makeFromGenconf(const std::string& name, const std::string& config, const std::string& label);

 private:
  unsigned savedMask_ = 0;
};

#endif
