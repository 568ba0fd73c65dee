// The downloads: the parameter listings and the certificate and picture
// files, each written by a producer. Under "/bin/" an attachment named
// "<default name>_<suffix>", under "/txt/" plain text to read in the browser.
#include <cstring>

#include "params/identity/productparams.h"
#include "runtime/text/gettext.h"
#include "web/http/httprequest.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"
#include "web/pages/streamcontent.h"
#include "web/pages/waitpage.h"

namespace {

struct Download {
  const char* fileName;  // prefix of the row's file name
  const char* source;    // appliance path
  HtmlStreamer::Content content;
  const char* suffix;    // of the attachment name
};

const Download kDownloads[] = {
    {"parameters", "/etc/params.dat", writeParameterListing, "parameters.txt"},
    {"hidden", "/etc/params.dat", writeHiddenParameterListing, "hidden.txt"},
    {"cert_req.pem", "/flash/cert_req.pem", streamFileContent, "certreq.csr"},
    {"cert_self.pem", "/flash/cert_srv.pem", streamFileContent, "certssc.crt"},
    {"cert_forg.pem", "/flash/cert_fsrv.pem", streamFileContent, "certca.pem"},
    {"cpu.bmp", "/tmp/tmp.bmp", streamFileContent, "cpuUsage.bmp"},
};

}  // namespace

int serveDownload(HttpRequest& request) {
  const PageTable* table = pageTable;
  const char* fileName = nullptr;
  const char* path = "";
  if (table != nullptr && table->chkPageNo(request.pageIndex)) {
    fileName = table->row(request.pageIndex).fileName;
    path = table->row(request.pageIndex).path;
  }
  const Download* chosen = nullptr;
  if (fileName != nullptr && *fileName != '\0') {
    for (const Download& row : kDownloads) {
      if (std::strncmp(fileName, row.fileName, std::strlen(row.fileName)) == 0) {
        chosen = &row;
        break;
      }
    }
  }
  if (chosen == nullptr) return answerWithWaitPage(request, getmuText("Invalid request."));

  request.attachmentName.clear();
  if (std::strncmp(path, "/bin/", 5) == 0) {
    request.contentType = "application/octet-stream";
    request.attachmentName = productParams().default_name;
    request.attachmentName.append("_").append(chosen->suffix);
  } else {
    request.contentType = "text/plain";
  }
  HtmlPathStreamer* streamer = new HtmlPathStreamer("GetFileStream", chosen->source);
  streamer->content = chosen->content;
  return startProducer(request, streamer);
}
