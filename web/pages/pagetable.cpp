/*
 * Answers questions about the rows of a page table by index: findRow maps a URL path to a row,
 * chkPageNo and the row tests check bounds, kinds and fixed path lists, and callHandler runs a
 * row's handler. currentPath and setRefreshTarget read the row back from request.pageIndex. The
 * virtual checkAccess and showRedirector give a behaviour without sessions that a derived table
 * can replace. currentRow_ is shared by all requests and is written only by findRow.
 */
#include "web/pages/pagetable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/paths.h"
#include "web/http/httprequest.h"

PageTable* pageTable = nullptr;

namespace {

bool sessionKeysOn() {
  Param* keys = paramStore.find("sessKeys");
  return keys != nullptr && keys->isOn();
}

}  // namespace

PageTable::PageTable(PageRow* rows, int32_t count, const char* skinDir)
    : skinDir_(skinDir), rows_(rows), count_(rows != nullptr && count > 0 ? count : 0) {
  for (int32_t i = 0; i < count_; ++i) {
    const char* slash = std::strrchr(rows_[i].path, '/');
    // fileName points into path itself: "/network/ipv4.html" gives "ipv4.html", and a path without
    // '/' is used whole.
    rows_[i].fileName = slash != nullptr ? slash + 1 : rows_[i].path;
  }
}

PageTable::~PageTable() = default;

int32_t PageTable::findRow(const char* path) {
  // Null-path and empty-table lookups leave currentRow_ as it was.
  if (path == nullptr || count_ == 0) return -1;
  for (int32_t i = 0; i < count_; ++i) {
    if (std::strcmp(rows_[i].path, path) == 0) {
      currentRow_.store(i, std::memory_order_relaxed);
      return i;
    }
  }
  currentRow_.store(-1, std::memory_order_relaxed);
  const size_t length = std::strlen(path);
  // Misses return -1 for "/missing.html" (13 long, ends in ".html") and 0 for "/logo.png" or a
  // bare ".html", which is only 5 long.
  if (length >= 6 && std::strcmp(path + length - 5, ".html") == 0) return -1;
  return 0;
}

int PageTable::chkPageNo(int32_t row) const {
  if (row >= 0 && row < count_) return 1;
  // Every failed check prints this line, including the ones made inside isRawFile,
  // isScriptTemplate, callHandler and currentPath.
  std::fprintf(stderr, "%s ERROR illegal pageIDX !! 0 <= %d < %d\n", "chkPageNo", row, count_);
  return 0;
}

int PageTable::isRawFile(int32_t row) const { return chkPageNo(row) && rows_[row].kind == PAGE_RAW ? 1 : 0; }

int PageTable::isScriptTemplate(int32_t row) const {
  return chkPageNo(row) && rows_[row].kind == PAGE_SCRIPT_TEMPLATE ? 1 : 0;
}

int PageTable::rowActs(int32_t row) const {
  static const char* const kActingPages[] = {
      "/maintenance/restart.cgi",     "/maintenance/reset.cgi",       "/maintenance/setparams.cgi",
      "/security/certgen.cgi",        "/security/certreq.cgi",        "/security/certcastore.cgi",
      "/security/certmstore.cgi",     "/security/certdstore.cgi",     "/security/certpstore.cgi",
      "/info/cleancerts",
  };
  // Checks bounds itself, so an out-of-range row gives 0 without the chkPageNo diagnostic.
  if (row < 0 || row >= count_ || rows_[row].path == nullptr) return 0;
  for (const char* path : kActingPages)
    if (std::strcmp(rows_[row].path, path) == 0) return 1;
  return 0;
}

int PageTable::rowTakesUpload(int32_t row) const {
  static const char* const kUploadPages[] = {
      "/maintenance/setparams.cgi", "/maintenance/update.html",  "/maintenance/updater.html",
      "/maintenance/updatecheck.html",
      "/security/certcastore.cgi",  "/security/certmstore.cgi",  "/security/certdstore.cgi",
      "/security/certpstore.cgi",
  };
  if (row < 0 || row >= count_ || rows_[row].path == nullptr) return 0;
  for (const char* path : kUploadPages)
    if (std::strcmp(rows_[row].path, path) == 0) return 1;
  return 0;
}

int PageTable::callHandler(int32_t row, HttpRequest& request) const {
  if (!chkPageNo(row)) return 0;
  if (rows_[row].handler == nullptr) return 1;
  return rows_[row].handler(request);
}

const char* PageTable::currentPath(const HttpRequest& request, int* directoryLength) const {
  const int32_t row = request.pageIndex;
  if (!chkPageNo(row)) {
    if (directoryLength != nullptr) *directoryLength = 0;
    return "";
  }
  const char* path = rows_[row].path;
  const char* slash = std::strrchr(path, '/');
  if (directoryLength != nullptr) *directoryLength = slash != nullptr ? static_cast<int>(slash - path) : 0;
  return path;
}

void PageTable::setRefreshTarget(HttpRequest& request) const {
  const int32_t row = request.pageIndex;
  // Row 0, the catch-all, is never a refresh target; it and invalid rows fall back to
  // "/index.html".
  request.refreshTarget = row > 0 && row < count_ ? rows_[row].path : "/index.html";
}

int PageTable::checkAccess(int32_t row, HttpRequest& request) {
  if (!sessionKeysOn()) {
    Param* name = paramStore.find("admin_name");
    // The display text of a translated parameter comes from the catalogue.
    const std::string text = name != nullptr ? name->displayText() : std::string();
    request.setVariable("SessUsr", text.c_str());
    request.setVariable("SessAdm", "1");
    return 1;
  }
  // With keys on the base knows no sessions, so only LEVEL_OPEN and LEVEL_OPEN_SESSION rows pass.
  if (chkPageNo(row) && rows_[row].level <= LEVEL_OPEN_SESSION) return 1;
  request.setVariable("ErrMsg", "Illegal request.You are not logged in.");
  return 0;
}

int PageTable::showRedirector(HttpRequest& request, int toHttps) {
  request.refreshTarget = "/start.html";
  // toHttps picks a delay of -3 instead of 1; the refresh target is always the start page.
  request.refreshDelay = toHttps ? -3 : 1;
  // Opens the redirector template file itself and hands its descriptor back with BUFFER_READ in
  // the low 8 bits; a file that cannot be opened gives -1.
  const int fd = ::open(mapPath("/romfs/templates/redirector.html").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  request.contentType = "text/html";
  request.attachmentName.clear();
  return (fd << 8) | BUFFER_READ;
}
