// One connection's bytes, then the end of input, through a socket pair into
// the request engine with a few page rows (files, a form handler, an upload
// handler, a producer pipe, settings forms and the parameter-file upload,
// the certificate pages and downloads);
// kept-alive successors serve what follows.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/support/inputsocket.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"
#include "runtime/socket/connection.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"

namespace {

// Writes the text to an anonymous temporary file and rewinds it so the engine reads the body from
// its start. Returns the descriptor shifted left by 8 bits with kAnswerFile in the low byte, so
// descriptor 7 gives 7 << 8 = 1792 ORed with kAnswerFile. Returns -1 when the file cannot be
// opened, written or rewound, and closes it on the last two failures.
int answerText(const std::string& text) {
  const int fd = openAnonymousTempFile();
  if (fd < 0) return -1;
  if (::write(fd, text.data(), text.size()) < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return (fd << 8) | kAnswerFile;
}

// Answers with a and b joined, using "-" for each one that is null. A missing "a" also sets the
// template variable A to an empty string.
int formHandler(HttpRequest& request) {
  const char* a = request.getFormValue("a");
  const char* b = request.getFormValue("b", a);
  request.setVariable("A", a != nullptr ? a : "");
  return answerText(std::string(a != nullptr ? a : "-") + (b != nullptr ? b : "-"));
}

// Counts the uploaded bytes by reading until end of file or an error, then answers the count
// followed by the upload's file name. Without an upload descriptor the count stays 0.
int uploadHandler(HttpRequest& request) {
  char chunk[4096];
  size_t total = 0;
  if (request.uploadFd >= 0)
    for (ssize_t n; (n = ::read(request.uploadFd, chunk, sizeof chunk)) > 0;) total += static_cast<size_t>(n);
  return answerText(std::to_string(total) + request.uploadFileName);
}

// The write end is closed after the five bytes, so the engine reading the returned end sees
// "piped" and then end of file. A failed write only leaves the body empty. The read end is encoded
// like answerText's result, but with kAnswerPipe.
int pipeHandler(HttpRequest&) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  if (::write(fds[1], "piped", 5) < 0) {
  }
  ::close(fds[1]);
  return (fds[0] << 8) | kAnswerPipe;
}

int redirectHandler(HttpRequest& request) {
  request.redirectTo("/index.html", "Set-Cookie: x=y");
  return 1;
}

// The "soSimple" row has no handler; the rows with handleCertGenerate and handleCertStore share a
// handler across several paths.
PageRow rows[] = {
    {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
    {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
    {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
    {"/form.cgi", 0, PAGE_RAW, 0, formHandler, nullptr},
    {"/upload.cgi", 0, PAGE_RAW, 0, uploadHandler, nullptr},
    {"/pipe.cgi", 0, PAGE_RAW, 0, pipeHandler, nullptr},
    {"/go.cgi", 0, PAGE_RAW, 0, redirectHandler, nullptr},
    // Settings handlers: forms into the parameters, the parameter-file upload.
    {"/device/description.html", 3, PAGE_TEMPLATE, 1, handleDescriptionPage, nullptr},
    {"/network/ipv4.html", 3, PAGE_TEMPLATE, 1, handleIpv4Page, nullptr},
    {"/security/authentication.html", 3, PAGE_TEMPLATE, 1, handleAuthenticationPage, nullptr},
    {"/maintenance/setparams.cgi", 3, PAGE_TEMPLATE, 1, handleSetParams, nullptr},
    // Certificate pages: deletes and the CA list, the CA view, generation
    // forms, the uploads; downloads through producers.
    {"/security/certificate.html", 3, PAGE_TEMPLATE, 1, handleCertificatePage, nullptr},
    {"/security/showca.html", 3, PAGE_TEMPLATE, 1, handleShowCa, nullptr},
    {"/security/showrequ.html", 3, PAGE_TEMPLATE, 1, handleShowRequest, nullptr},
    {"/security/certgen.cgi", 3, PAGE_TEMPLATE, 1, handleCertGenerate, nullptr},
    {"/security/certreq.cgi", 3, PAGE_TEMPLATE, 1, handleCertGenerate, nullptr},
    {"/security/certcastore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
    {"/security/certmstore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
    {"/security/certdstore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
    {"/security/certpstore.cgi", 3, PAGE_TEMPLATE, 1, handleCertStore, nullptr},
    {"/txt/parameters.txt", 3, PAGE_RAW, 1, serveDownload, nullptr},
    {"/bin/cert_req.pem", 3, PAGE_RAW, 1, serveDownload, nullptr},
};

// The rows' table: "/upload.cgi" takes uploads beside the program's own.
class FuzzPageTable : public PageTable {
 public:
  FuzzPageTable() : PageTable(rows, sizeof rows / sizeof rows[0], nullptr) {}
  // The base table's answer comes first. The range check comes before row() is called, so a
  // negative or too-large row gives 0 instead of an access outside the table.
  int rowTakesUpload(int32_t row) const override {
    if (PageTable::rowTakesUpload(row)) return 1;
    return row >= 0 && row < rowCount() && std::strcmp(this->row(row).path, "/upload.cgi") == 0 ? 1 : 0;
  }
};

// Built once by the static in the fuzz entry, so the scratch tree and page table persist across
// every input. The table member is constructed before this body runs, so pageTable points at a
// finished object.
struct Setting {
  Setting() {
    char pattern[] = "/tmp/fuzz_http.XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/tmp");
    std::filesystem::create_directories(root + "/romfs/templates/dir");
    std::ofstream(root + "/romfs/templates/index.html") << "<html>index</html>\n";
    std::ofstream(root + "/romfs/templates/start.html") << "<html>start</html>\n";
    std::ofstream(root + "/romfs/templates/dir/index.htm") << "dir index\n";
    std::ofstream(root + "/romfs/templates/a.css") << "body{}\n";
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/flash");
    std::filesystem::create_directories(root + "/romfs/templates/device");
    std::ofstream(root + "/romfs/templates/device/description.html") << "{?HeadInfo}{?ErrMsg}{sys_name}\n";
    std::ofstream(root + "/romfs/templates/wait4.html") << "{?DisplayMsg}{MetaAutoRefresh}\n";
    std::filesystem::create_directories(root + "/romfs/templates/security");
    std::ofstream(root + "/romfs/templates/security/certificate.html")
        << "{certself_state}{[CAcerts+1]{CAcertRoot_}{CAcertCN_}{CAcertOHash_}}\n";
    std::ofstream(root + "/romfs/templates/security/showca.html") << "{CaCertiNo}{certca_cn}{certca_i_cn}\n";
    std::ofstream(root + "/romfs/templates/security/showrequ.html") << "{certrequ_cn}{certrequ_text}\n";
    std::ofstream(root + "/etc/params.dat") << "sys_name = fuzz\n";
    // Each template and the parameter file are written before the root is registered.
    setDataRoot(pattern);
    pageTable = &table;
  }
  FuzzPageTable table;
};

// Discards everything the engine has written to the client end without blocking, so a full socket
// buffer cannot stall the engine's next send.
void drain(int fd) {
  char scrap[65536];
  while (::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setting setting;
  // Inputs above 64 KiB are skipped.
  if (size > 65536) return 0;
  int fds[2];
  if (!openFuzzSocketPair(fds)) return 0;
  sendWholeInput(fds[1], data, size);

  // No real TLS handshake is done: the connection's fields are set by hand so it acts as a
  // connected Unix stream socket on the server end of the pair.
  TlsConnection* server = new TlsConnection(nullptr, nullptr, -1);
  server->fd = fds[0];
  server->family = CONN_FAMILY_UNIX;
  server->type = SOCK_STREAM;
  server->state = CONN_STATE_CONNECTED;
  HttpRequest* request = new HttpRequest(server);
  // Each request is stepped until step() returns false, draining output between steps. A successor
  // is built only for a kept-alive connection (mode 2) with a status below 500 and requests left.
  // continueFrom must run before the old request is deleted, because it reads from that request.
  while (request != nullptr) {
    while (request->step()) drain(fds[1]);
    drain(fds[1]);
    HttpRequest* next = nullptr;
    if (request->connectionMode == 2 && request->status < 500 && request->requestsLeft > 0)
      next = HttpRequest::continueFrom(*request);
    delete request;
    request = next;
  }
  ::close(fds[1]);
  return 0;
}
