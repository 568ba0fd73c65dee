// The certificate pages that show and delete: the four certificate views,
// the certificate overview with the CA store, and the CA view.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maint/cert/certfiles.h"
#include "maint/cert/certinfo.h"
#include "maint/cert/certread.h"
#include "maint/cert/certstore.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"
#include "runtime/text/gettext.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/waitpage.h"

namespace {

constexpr char kRootLink[] = "/flash/cert_root.pem";

// A CA of the store is named by exactly eight hexadecimal digits: any other
// text (a path, a shorter or longer name) names no file.
bool isCaHash(const char* text) {
  if (text == nullptr || std::strlen(text) != 8) return false;
  return isCaStoreName((std::string(text) + ".0").c_str());
}

std::string caFilePath(const char* hash) { return std::string("/flash/") + hash + ".0"; }

int showCertFile(int index) { return readCertAttributes(index, nullptr, -1) ? 1 : -1; }

// The first of the delete fields of the form acts. False when the request
// must end with the error page.
bool applyDeletes(HttpRequest& request) {
  if (request.getFormValue("delete_cert") != nullptr) {
    deleteCertFile(CERT_OWN, nullptr);
    deleteCertFile(CERT_OWN_KEY, nullptr);
    // Over TLS the page was served with the pair just deleted.
    return request.connection == nullptr || request.connection->session == nullptr;
  }
  if (request.getFormValue("delete_forg") != nullptr) {
    deleteCertFile(CERT_IMPORTED, nullptr);
    deleteCertFile(CERT_IMPORTED_KEY, nullptr);
    return true;
  }
  if (request.getFormValue("delete_mime") != nullptr) {
    deleteCertFile(CERT_MAIL, nullptr);
    return true;
  }
  if (const char* hash = request.getFormValue("delete_ca")) {
    if (!isCaHash(hash)) {
      std::fprintf(stderr, "certificate page: delete_ca names no CA file, nothing deleted\n");
      return true;
    }
    const std::string path = caFilePath(hash);
    if (isSymlinkTo(mapPath(kRootLink).c_str(), mapPath(path).c_str())) deleteCertFile(CERT_ROOT_LINK, nullptr);
    deleteCertFile(CERT_CA, path.c_str());
    return true;
  }
  if (request.getFormValue("delete_requ") != nullptr) {
    deleteCertFile(CERT_REQUEST, nullptr);
    // The imported key was made with the request while no certificate
    // signed for it has been taken in.
    struct stat st;
    if (::stat(mapPath("/flash/cert_fsrv.pem").c_str(), &st) != 0 || st.st_size == 0)
      deleteCertFile(CERT_IMPORTED_KEY, nullptr);
  }
  return true;
}

struct CaEntry {
  std::string name;
  bool directory;
};

// The CA store's files: directories first, then by name.
std::vector<CaEntry> caStoreEntries() {
  std::vector<CaEntry> entries;
  const std::string directory = mapPath("/flash");
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strlen(entry->d_name) != 10 || std::strcmp(entry->d_name + 8, ".0") != 0) continue;
      struct stat st;
      const bool isDir = ::stat((directory + "/" + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      entries.push_back({entry->d_name, isDir});
    }
    ::closedir(dir);
  }
  std::sort(entries.begin(), entries.end(), [](const CaEntry& a, const CaEntry& b) {
    return a.directory != b.directory ? a.directory : a.name < b.name;
  });
  return entries;
}

void listCaStore(HttpRequest& request) {
  struct stat st;
  const std::string link = mapPath(kRootLink);
  const bool rootChosen = ::stat(link.c_str(), &st) == 0 && st.st_size > 512;
  bool rootMarked = false;
  int n = 0;
  for (const CaEntry& entry : caStoreEntries()) {
    const std::string path = "/flash/" + entry.name;
    std::string cn, issuerCn;
    unsigned long subject = 0, issuer = 0;
    {
      CertStoreLock lock;
      if (!readCertAttributes(CERT_CA, path.c_str(), -1)) {
        // A page view never deletes: the file may be of a kind this reader
        // does not know, or unreadable for a moment. Only delete_ca deletes.
        std::fprintf(stderr, "certificate page: %s is no readable certificate, not listed\n", entry.name.c_str());
        continue;
      }
      cn = certAttributeText(CA_CN);
      issuerCn = certAttributeText(CA_I_CN);
      subject = certSubjectHash.load();
      issuer = certIssuerHash.load();
    }
    ++n;
    if (subject == issuer) {
      if (rootChosen && !rootMarked && isSymlinkTo(link.c_str(), mapPath(path).c_str())) {
        rootMarked = true;
        const char* lang = request.language();
        char markup[96];
        std::snprintf(markup, sizeof markup, "<a href=\"./authentication%s%s.html\"> EAP </a>", *lang ? "_" : "", lang);
        request.setMarkupVariable(("CAcertRoot_" + std::to_string(n)).c_str(), markup);
      } else {
        request.setMarkupVariable(("CAcertRoot_" + std::to_string(n)).c_str(), "&radic;");
      }
    }
    request.setIndexedVariable("CAcertCN_", n, cn.c_str());
    request.printfIndexedVariable("CAcertOHash_", n, "%08lx", subject);
    request.setIndexedVariable("CAcertIss_", n, issuerCn.c_str());
    request.printfIndexedVariable("CAcertIHash_", n, "%08lx", issuer);
  }
  request.printfVariable("CAcerts#", "%d", n);
}

}  // namespace

int handleShowRequest(HttpRequest&) { return showCertFile(CERT_REQUEST); }
int handleShowMimeCert(HttpRequest&) { return showCertFile(CERT_MAIL); }
int handleShowForeignCert(HttpRequest&) { return showCertFile(CERT_IMPORTED); }
int handleShowCert(HttpRequest&) { return showCertFile(CERT_OWN); }

int handleCertificatePage(HttpRequest& request) {
  getCertInfo();
  const bool ok = applyDeletes(request);
  releaseCertInfo();
  if (!ok) return 0;
  listCaStore(request);
  return 1;
}

int handleShowCa(HttpRequest& request) {
  const char* name = request.getFormValue("name");
  const char* number = request.getFormValue("no");
  const int no = number != nullptr ? std::atoi(number) : 0;
  bool readable = false;
  bool selfSigned = false;
  if (isCaHash(name) && no > 0) {
    const std::string path = caFilePath(name);
    struct stat st;
    if (::stat(mapPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 100) {
      CertStoreLock lock;
      readable = readCertAttributes(CERT_CA, path.c_str(), -1);
      selfSigned = readable && certSubjectHash.load() == certIssuerHash.load();
    }
  }
  if (!readable) {
    request.refreshTarget = "/security/certificate.html";
    return answerWithWaitPage(request, getmuText("Unable to open certificate"));
  }
  request.setVariable("CAcertOHash", name);
  if (selfSigned) request.setVariable("CaCertRoot", "1");
  char title[128];
  const char* format = selfSigned ? getmuText("CA certificate %d (root certificate)") : getmuText("CA certificate %d");
  std::snprintf(title, sizeof title, format, no);
  request.setVariable("CaCertiNo", title);
  return 1;
}
