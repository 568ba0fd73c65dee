// The certificate pages that act: key and certificate generation, the
// uploads (PKCS#12, CA, S/MIME, the certificate signed for the request),
// the clean-up of every certificate file, and the factory reset.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maint/cert/certfiles.h"
#include "maint/cert/certgentask.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certstore.h"
#include "maint/cert/certvalidate.h"
#include "maint/cert/pkcs12.h"
#include "maint/cert/slotmirror.h"
#include "params/store/paramstore.h"
#include "runtime/file/filecopy.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"
#include "runtime/text/gettext.h"
#include "runtime/tls/tlscontext.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"
#include "web/pages/sessionpagetable.h"
#include "web/pages/waitpage.h"

namespace {

// The key sizes the pages offer. Anything else would tie the store lock
// for hours or make a useless key.
bool isOfferedKeySize(const char* text, int* bits) {
  if (text == nullptr) {
    *bits = 2048;
    return true;
  }
  for (int offered : {2048, 3072, 4096}) {
    if (std::strcmp(text, std::to_string(offered).c_str()) == 0) {
      *bits = offered;
      return true;
    }
  }
  return false;
}

const char* currentPagePath(const HttpRequest& request) {
  return pageTable != nullptr ? pageTable->currentPath(request, nullptr) : "";
}

// Fills the record from the form's "self_<attribute>" fields. For a
// generation (fresh) the record is cleared first: it still holds the
// certificate read last, whose values must not slip into the new name.
// False when a value does not fit.
bool applyGenerationForm(HttpRequest& request, CertInfo* record, bool fresh) {
  CertStoreLock lock;
  if (fresh) record->clearAttributes();
  bool fits = true;
  for (int i = 0; i < CERT_ATTRIBUTE_COUNT; ++i) {
    const std::string field = std::string("self_") + certAttributeName(i);
    const char* value = request.getFormValue(field.c_str());
    if (value == nullptr) continue;
    if (record->setAttribute(i, value, -1, 0, nullptr, false) != 0) fits = false;
  }
  return fits;
}

int uploadFailed(HttpRequest& request) {
  request.refreshTarget = "/security/certificate.html";
  request.refreshDelay = 4;
  // The message carries a line break of its own.
  request.setMarkupVariable("DisplayMsg",
                            getmuText("The certificate could not be installed. The cause is unknown.<br>It may have an incorrect format. Make sure that it is encoded in Base64."));
  return answerWithWaitPage(request, nullptr);
}

// The password of a PKCS#12 upload: the form's last field, which the
// upload file ends with.
std::string uploadPassword(int fd) {
  char line[65];
  if (!readLastLine(fd, line, 64)) return std::string();
  std::string password(line);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

int storePkcs12(HttpRequest& request) {
  const std::string password = uploadPassword(request.uploadFd);
  // The import closes the upload.
  const int fd = request.uploadFd;
  request.uploadFd = -1;
  if (!importPkcs12(fd, password.c_str())) return uploadFailed(request);
  if (checkCertificatePair(TLS_PAIR_IMPORTED) != 1) {
    deleteCertFile(CERT_IMPORTED_KEY, nullptr);
    deleteCertFile(CERT_IMPORTED, nullptr);
    return uploadFailed(request);
  }
  if (!reloadCertFile(CERT_IMPORTED)) return uploadFailed(request);
  return show_page(request, "/security/showforg.html");
}

// The certificate a CA signed for the device's request becomes the
// imported pair with the request's key.
int storeIssuedCert(HttpRequest& request, CertInfo* record) {
  if (!importCertFile(record, CERT_ISSUED, request.uploadFd)) return uploadFailed(request);
  if (checkCertificatePair(TLS_PAIR_REQUEST) != 1) {
    deleteCertFile(CERT_ISSUED, nullptr);
    return uploadFailed(request);
  }
  const std::string key = mapPath("/flash/cert_fpkey.pem");
  const std::string staged = key + ".new";
  if (!copyFile(mapPath("/flash/cert_rpriv.pem").c_str(), staged.c_str(), nullptr) || ::chmod(staged.c_str(), 0600) != 0) {
    ::unlink(staged.c_str());
    return uploadFailed(request);
  }
  // Certificate and key take their places right after one another.
  if (::rename(mapPath("/flash/cert_rcert.pem").c_str(), mapPath("/flash/cert_fsrv.pem").c_str()) != 0 ||
      ::rename(staged.c_str(), key.c_str()) != 0) {
    ::unlink(staged.c_str());
    return uploadFailed(request);
  }
  mirrorFileToSlot1("/flash/cert_fpkey.pem");
  mirrorFileToSlot1("/flash/cert_fsrv.pem");
  if (!reloadCertFile(CERT_IMPORTED)) return uploadFailed(request);
  return show_page(request, "/security/showforg.html");
}

}  // namespace

int handleCertGenerate(HttpRequest& request) {
  CertInfo* record = getCertInfo();
  const char* bitsText = request.getFormValue("RSAbits");
  const int state = certGenerationState.load();
  if (state != CERT_GEN_IDLE && state != CERT_GEN_DONE) {
    request.refreshTarget = currentPagePath(request);
    request.refreshDelay = 2;
    return answerWithWaitPage(request, getmuText("The certificate is being generated."));
  }
  int kind;
  const char* back;
  if (request.getFormValue("sub_cert") != nullptr) {
    kind = CERT_OWN;
    back = "/security/sscert.html";
  } else if (request.getFormValue("sub_req") != nullptr) {
    kind = CERT_REQUEST;
    back = "/security/rqcert.html";
  } else {
    // No generation: the view of the record (after a generation: what it
    // made, read back by the generator).
    applyGenerationForm(request, record, false);
    return show_page(request, request.isPage("/security/certreq.cgi") ? "/security/showrequ.html"
                                                                       : "/security/showcert.html");
  }
  const bool fits = applyGenerationForm(request, record, true);
  int bits = 0;
  if (!fits || !isOfferedKeySize(bitsText, &bits) || !validateCertRequest(record, kind)) {
    request.refreshTarget = back;
    request.refreshDelay = 2;
    return answerWithWaitPage(request, getmuText("One ore more required fields have not been completed or have been completed incorrectly."));
  }
  {
    CertStoreLock lock;
    record->keyBits = bits;
  }
  if (startCertGenerator() < 0) {
    certGenerationState = CERT_GEN_IDLE;
    return -1;
  }
  request.refreshTarget = currentPagePath(request);
  request.refreshDelay = 2;
  return answerWithWaitPage(request, getmuText("Starting to generate a new certificate."));
}

int handleCertStore(HttpRequest& request) {
  CertInfo* record = getCertInfo();
  if (request.uploadFd < 0 || record == nullptr) return uploadFailed(request);
  ::lseek(request.uploadFd, 0, SEEK_SET);
  if (request.isPage("/security/certpstore.cgi")) return storePkcs12(request);
  if (request.isPage("/security/certcastore.cgi")) {
    if (!importCertFile(record, CERT_CA, request.uploadFd)) return uploadFailed(request);
    request.printfVariable("CAcertOHash", "%08lx", certSubjectHash.load());
    if (certSubjectHash.load() == certIssuerHash.load()) request.setVariable("CaCertRoot", "1");
    return show_page(request, "/security/showca.html");
  }
  if (request.isPage("/security/certmstore.cgi")) {
    if (!importCertFile(record, CERT_MAIL, request.uploadFd)) return uploadFailed(request);
    return show_page(request, "/security/showmime.html");
  }
  if (request.isPage("/security/certdstore.cgi")) return storeIssuedCert(request, record);
  return uploadFailed(request);
}

int handleCleanCerts(HttpRequest& request) {
  for (int index = CERT_OWN_KEY; index < CERT_FILE_COUNT; ++index) deleteCertFile(index, nullptr);
  return show_page(request, "/info/index.html");
}

int handleFactoryReset(HttpRequest& request) {
  deleteParamFiles();
  return requestRestart(request);
}
