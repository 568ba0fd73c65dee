// From a read request to its answer: language, page row and file, the
// access check, the handler, and the answer states (files, producer pipes,
// template pages).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "params/identity/productparams.h"
#include "params/store/paramquery.h"
#include "params/store/paramstore.h"
#include "params/types/p3list.h"
#include "params/types/param.h"
#include "runtime/file/fileutil.h"
#include "runtime/file/paths.h"
#include "runtime/socket/fdflags.h"
#include "runtime/task/uptime.h"
#include "runtime/text/gettext.h"
#include "runtime/tls/tlsconnection.h"
#include "web/http/httprequest.h"
#include "web/http/httptext.h"
#include "web/http/webstats.h"
#include "web/pages/pagetable.h"
#include "web/templates/pagetemplate.h"

namespace {

// Both ports stay -1 until setWebListenPorts stores them, so a page rendered before that shows
// "-1" in its HttpPort and HttpsPort variables.
std::atomic<int> listenHttpPort{-1};
std::atomic<int> listenHttpsPort{-1};

// The last save of a language chosen by URL, and whether one waits.
constexpr int64_t kNeverSaved = INT64_MIN;
// The uptime, in centiseconds, of the last language save. kNeverSaved makes the first pending save
// due at once, however early in uptime it comes.
std::atomic<int64_t> languageSavedCs{kNeverSaved};
std::atomic<bool> languageSavePending{false};

// Extensions tried, in this order, for a missing page name or a directory's index file; the first
// one that exists wins. So "/a.php" finds "/a.html" before "/a.htm".
const char* const kExtensions[] = {"html", "htm", "mlc", "php", "cgi"};

// The test extractLanguageFromPath uses: a code counts as a language only when the "language" list
// has it as a key. Without the list, no path carries a language.
bool isLanguageKey(const char* code) {
  P3List* language = paramStore.findList("language");
  return language != nullptr && language->findKey(code) != NO_INDEX;
}

// -1 missing, 0 a file (or anything else), 1 a directory.
int pathKind(const std::string& appliancePath) {
  struct stat st;
  if (::stat(mapPath(appliancePath).c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}
bool exists(const std::string& appliancePath) { return pathKind(appliancePath) >= 0; }

// The real path of an appliance path ("" when it cannot be resolved).
std::string realPathOf(const std::string& appliancePath) {
  // realpath with a null buffer allocates the result, which is freed here. Symlinks and ".." are
  // resolved, so liesUnder compares canonical paths.
  char* resolved = ::realpath(mapPath(appliancePath).c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string path(resolved);
  std::free(resolved);
  return path;
}

// The character after the prefix must be '/': "/romfs/templatesX/a" does not lie under
// "/romfs/templates", and neither does the directory itself. An empty directory (one realPathOf
// could not resolve) contains nothing.
bool liesUnder(const std::string& path, const std::string& directory) {
  return !directory.empty() && path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

// Opens a page's file for reading when its real path lies inside the
// content tree (the templates or the skin directory): -1 otherwise.
int openContentFile(const std::string& appliancePath, const char* skin) {
  // The file is opened by its resolved path, not the path it was asked by. A link pointing out of
  // the templates and skin trees therefore fails the check, and an unresolvable path gives -1.
  const std::string real = realPathOf(appliancePath);
  if (real.empty()) return -1;
  bool inside = liesUnder(real, realPathOf("/romfs/templates"));
  if (!inside && skin != nullptr && *skin != '\0') inside = liesUnder(real, realPathOf(std::string("/romfs/") + skin));
  if (!inside) return -1;
  return ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

void setWebListenPorts(int httpPort, int httpsPort) {
  listenHttpPort.store(httpPort);
  listenHttpsPort.store(httpsPort);
}

// ---- Language ----

int HttpRequest::selectLanguage() {
  char code[3];
  // Cleared first, so that without a path language and without the list langCode stays empty and
  // redirectTo adds no "_xx" suffix.
  langCode[0] = '\0';
  languageFromPath_ = extractLanguageFromPath(requestPath, code, isLanguageKey) != 0;
  P3List* language = paramStore.findList("language");
  if (languageFromPath_)
    std::memcpy(langCode, code, 3);
  else if (language != nullptr)
    std::snprintf(langCode, sizeof langCode, "%s", language->currentKey());
  const char* locale = "";
  if (language != nullptr && langCode[0] != '\0') {
    const int32_t row = language->findKey(langCode);
    // A key not found, out of range or without extra text leaves the locale "", and that is what
    // setThreadMessageLanguage receives.
    if (row != NO_INDEX && row >= 0 && row < language->rowCount() && language->rows()[row].extra != nullptr)
      locale = language->rows()[row].extra;
  }
  // Translations on this task follow the request's own language.
  setThreadMessageLanguage(locale);
  return languageFromPath_ ? 1 : 0;
}

bool HttpRequest::callerIsAdministrator() const {
  // Administrator means this request passed the access check, and either session keys are off or
  // the session level is at least 3.
  if (!accessGranted_) return false;
  return !paramIsOn("sessKeys") || sessionLevel >= 3;
}

void HttpRequest::applyLanguageChoice() {
  // A language chosen by URL becomes the device's language only when an
  // administrator asked for it, and only when it differs. It applies at
  // once; the parameter file follows at most once a minute, so switching
  // pages between languages cannot wear out the flash.
  if (!languageFromPath_ || !callerIsAdministrator()) return;
  P3List* language = paramStore.findList("language");
  if (language == nullptr || std::strcmp(language->currentKey(), langCode) == 0) return;
  if (language->set(langCode) == 0) return;
  languageSavePending.store(true);
  saveLanguageChoiceIfDue();
}

void saveLanguageChoiceIfDue() {
  // Nothing is done unless a URL language choice is waiting. A save that is not yet due leaves the
  // flag set, so a later call from any request performs it.
  if (!languageSavePending.load()) return;
  const int64_t now = uptimeCs();
  int64_t last = languageSavedCs.load();
  if (last != kNeverSaved && now - last < kLanguageSaveIntervalCs) return;
  // When two tasks find a save due at the same moment, only the one whose exchange succeeds
  // commits. The other returns with the flag still set.
  if (!languageSavedCs.compare_exchange_strong(last, now)) return;
  // The flag is cleared before the commit: a choice made while the save runs sets it again and is
  // saved at the next due call.
  languageSavePending.store(false);
  paramStore.commitAndSave();
}

bool languageSaveWaiting() { return languageSavePending.load(); }

void forgetLanguageSaveForTesting() {
  languageSavePending.store(false);
  languageSavedCs.store(kNeverSaved);
}

// ---- Page row and file ----

int HttpRequest::resolvePagePath() {
  // Every failing return leaves filePath empty, and answerWithResult turns an empty path into 404.
  filePath.clear();
  if (pageTable == nullptr) {
    pageIndex = -1;
    return -1;
  }
  pageIndex = pageTable->findRow(requestPath);
  std::string path;  // the page's path under the templates
  // Only a table row of index 1 or more is taken directly. Anything else is looked up in the
  // templates tree, and the table is searched again with the path found there.
  if (pageIndex >= 1) {
    path = pageTable->row(pageIndex).path;
  } else {
    path = requestPath;
    const std::string base = "/romfs/templates";
    std::string candidate = base + path;
    const int kind = pathKind(candidate);
    // A missing path is rewritten only when its last component has an extension. A missing
    // "/a.php" becomes "/a.html" if that exists; a missing "/a" stays as it is.
    if (kind < 0) {
      const size_t slash = candidate.rfind('/');
      const size_t dot = candidate.rfind('.');
      if (dot != std::string::npos && dot > slash) {
        bool found = false;
        for (const char* extension : kExtensions) {
          const std::string tried = candidate.substr(0, dot + 1) + extension;
          if (exists(tried)) {
            candidate = tried;
            found = true;
            break;
          }
        }
        if (!found) return -1;
      }
    } else if (kind == 1) {
      // "/network" and "/network/" both give "/romfs/templates/network/index.", so no double slash
      // appears before the extensions are tried.
      const std::string directory = candidate + (candidate.back() == '/' ? "index." : "/index.");
      bool found = false;
      for (const char* extension : kExtensions) {
        if (exists(directory + extension)) {
          candidate = directory + extension;
          found = true;
          break;
        }
      }
      if (!found) return -1;
    }
    // The base is stripped and the row is searched by the found path, so a request for "/a.php"
    // served by "/a.html" gets the row of "/a.html".
    path = candidate.substr(base.size());
    pageIndex = pageTable->findRow(path.c_str());
  }
  const char* skin = pageTable->skinDir();
  // A copy of the page in the skin directory takes precedence over the template of the same path.
  if (skin != nullptr && *skin != '\0') {
    const std::string skinned = std::string("/romfs/") + skin + path;
    if (exists(skinned)) {
      filePath = skinned;
      return pageIndex;
    }
  }
  filePath = "/romfs/templates" + path;
  return pageIndex;
}

void HttpRequest::setStandardVariables() {
  int directoryLength = 0;
  const char* path = pageTable != nullptr ? pageTable->currentPath(*this, &directoryLength) : "";
  // "/network/ipv4.html" gives "network"; top-level pages give "".
  if (directoryLength + 1 > 2)
    setVariable("SubDir", path + 1, directoryLength - 1);
  else
    setVariable("SubDir", "");
  const char* slash = std::strrchr(path, '/');
  setVariable("FileName", slash != nullptr ? slash + 1 : path);
  setVariable("Host", hostHeader != nullptr ? hostHeader : "");
  printfVariable("HttpPort", "%d", listenHttpPort.load());
  printfVariable("HttpsPort", "%d", listenHttpsPort.load());
  P3List* test = paramStore.findList("protection_test");
  if (test != nullptr && test->equals("test"))
    setVariable("HeadInfo", getmuText("Port access control: test mode active until device restart."));
}

// ---- Dispatch ----

int HttpRequest::dispatchPage() {
  if (pageTable == nullptr || pageIndex < 0) return endWithStatus(&HttpRequest::sendStatus404);
  int result;
  // When plain HTTP is not allowed, a connection without a session is sent to the redirector page
  // instead of its page, as long as either certificate file exists.
  if (!paramIsOn("http_allowed") && connection != nullptr && connection->session == nullptr &&
      (exists("/flash/cert_pkey.pem") || exists("/flash/cert_fsrv.pem"))) {
    result = pageTable->showRedirector(*this, 1);
  } else {
    // A state-changing request that does not come from the device's own pages is refused with 403,
    // before the variables are set, access is checked or any handler runs.
    if (changesState() && !comesFromOwnPages()) return endWithStatus(&HttpRequest::sendStatus403);
    if (!pageTable->isRawFile(pageIndex)) setStandardVariables();
    // A failed check has already sent the 302 to the index page, so the request ends as handled
    // unless that write killed it.
    if (!passAccessCheck()) return state == DEAD ? failRequest() : 1;
    applyLanguageChoice();
    result = pageTable->callHandler(pageIndex, *this);
  }
  if (redirected_) {
    // A result above 255 carries a descriptor in its upper bits, and the redirect answers instead
    // of it, so it is closed. For example (7<<8)|PIPE_READ closes fd 7.
    if (result > 255) ::close(result >> 8);
    return state == DEAD ? failRequest() : 1;
  }
  return answerWithResult(result);
}

bool HttpRequest::passAccessCheck() {
  if (accessGranted_) return true;
  if (!pageTable->checkAccess(pageIndex, *this)) {
    redirectTo("/index.html", nullptr);
    return false;
  }
  accessGranted_ = true;
  return true;
}

int HttpRequest::answerWithResult(int result) {
  lastProgressCs_ = uptimeCs();
  answerStartCs_ = lastProgressCs_;
  if (result <= 0) return endWithStatus(&HttpRequest::sendStatus500);
  if (result == kAnswerRowFile) {
    struct stat st;
    // The row's own file is opened only inside the content trees. A missing file or one that is
    // not a regular file becomes 404.
    fd = filePath.empty() ? -1 : openContentFile(filePath, pageTable->skinDir());
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) return endWithStatus(&HttpRequest::sendStatus404);
    bodyLength = st.st_size;
    fileMtime = st.st_mtime;
    // HEAD requests and empty files get the headers only and finish here. Raw files send their
    // headers now and stream in FILE_READ; other pages stay in BUFFER_READ with the file open.
    if (method != HTTP_HEAD && st.st_size > 0) {
      outStart_ = outEnd_ = 0;
      if (pageTable->isRawFile(pageIndex)) {
        sendFileHeaders();
        readState_ = state = FILE_READ;
        takeHeadersIntoOutput();
      } else {
        state = BUFFER_READ;
      }
      return state == DEAD ? failRequest() : 1;
    }
    sendFileHeaders();
    ::close(fd);
    fd = -1;
    return state == DEAD ? failRequest() : finish();
  }

  // The low byte is the next state and the rest is a descriptor. For example, result 0x305 means
  // state 5 with fd 3.
  const int next = result & 0xFF;
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (result > 255) {
    fd = result >> 8;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      // A pipe or other non-regular source has no known length: bodyLength becomes 0 and
      // connectionMode is set to 1 below.
      bodyLength = S_ISREG(st.st_mode) ? st.st_size : 0;
      fileMtime = st.st_mtime;
    }
  }
  if (next == DONE || next == DEAD) {
    state = next;
    return next == DONE ? 1 : failRequest();
  }
  // Any state other than DONE or DEAD needs a descriptor and must be one of the three reading
  // states; anything else is answered with 500.
  if (fd < 0 || (next != BUFFER_READ && next != FILE_READ && next != PIPE_READ))
    return endWithStatus(&HttpRequest::sendStatus500);
  state = next;
  if (next == BUFFER_READ) return 1;
  if (bodyLength == 0) connectionMode = 1;
  // A pipe is made non-blocking, so readAnswerSource sees EAGAIN and waits instead of stopping the
  // task on a silent producer.
  if (next == PIPE_READ) setNonBlockingFd(fd, 1);
  sendFileHeaders();
  if (state == DEAD) return failRequest();
  readState_ = next;
  if (method == HTTP_HEAD) return finish();
  takeHeadersIntoOutput();
  return 1;
}

void HttpRequest::redirectTo(const char* page, const char* extraLine) {
  if (page == nullptr) page = "/index.html";
  if (*page == '/') ++page;
  const char* slash = std::strrchr(page, '/');
  const char* dot = std::strrchr(page, '.');
  // A dot before the last slash belongs to a directory name, not an extension: "dir.x/page" gets
  // its suffix at the end.
  if (dot != nullptr && slash != nullptr && dot < slash) dot = nullptr;
  std::string location = "/";
  location.append(page, dot != nullptr ? static_cast<size_t>(dot - page) : std::strlen(page));
  // The language is inserted before the extension: "/index.html" with langCode "de" becomes
  // "/index_de.html".
  if (langCode[0] != '\0') location.append("_").append(langCode);
  if (dot != nullptr) location.append(dot);
  sendStatus302(location.c_str(), extraLine);
  redirected_ = true;
  // DONE makes the caller end the request after the 302, unless writing it already made the
  // request DEAD.
  if (state != DEAD) state = DONE;
}

// ---- Answer states ----

void HttpRequest::takeHeadersIntoOutput() {
  // The header block is already in the output buffer: it becomes the first
  // bytes of the answer, so a small file leaves in one write.
  outStart_ = headerSent_;
  outEnd_ = headerLen_;
  headerSent_ = headerLen_ = 0;
}

int HttpRequest::readAnswerSource() {
  if (fd < 0) return failRequest();
  // The output buffer is full, so it is written before anything more is read.
  if (outEnd_ >= kHttpOutputSize) {
    state = FILE_WRITE;
    return 1;
  }
  int room = kHttpOutputSize - outEnd_;
  // Files are read at most 7300 bytes at a time, while pipes may fill the whole remaining room.
  if (state == FILE_READ && room > 7300) room = 7300;
  const ssize_t n = ::read(fd, outputBuffer_ + outEnd_, static_cast<size_t>(room));
  if (n > 0) {
    outEnd_ += static_cast<int32_t>(n);
    sourceRead_ += n;
    // A file whose announced size has been read needs no read for its end.
    state = state == FILE_READ && bodyLength > 0 && sourceRead_ >= bodyLength ? FILE_DONE : FILE_WRITE;
    return 1;
  }
  if (n == 0) {
    state = FILE_DONE;
    return 1;
  }
  if (errno == EAGAIN || errno == EINTR) {
    if (outEnd_ > outStart_) {
      state = FILE_WRITE;
      return 1;
    }
    // A producer that writes nothing for too long ends the answer.
    if (uptimeCs() - lastProgressCs_ > kHttpBodyStallCs) return failRequest();
    wait(25, fd);
    return 1;
  }
  std::perror("pipe read");
  return failRequest();
}

int HttpRequest::sendBuffered() {
  if (outEnd_ > outStart_) {
    const int n = writeNow(outputBuffer_ + outStart_, outEnd_ - outStart_);
    if (n < 0) {
      std::fprintf(stderr, "Error, unexpected (%d)!!\n", n);
      return failRequest();
    }
    // 0 means the socket takes nothing now: the request waits for write room, or fails if it
    // cannot.
    if (n == 0) return awaitWriteRoom() ? 1 : failRequest();
    outStart_ += n;
    bodyDone += n;
    if (readState_ == PIPE_READ) lastProgressCs_ = uptimeCs();
    return 1;
  }
  // The buffer has drained: FILE_WRITE goes back to the state that reads, and FILE_DONE finishes
  // the answer.
  outStart_ = outEnd_ = 0;
  if (state == FILE_WRITE) {
    state = readState_;
    return 1;
  }
  return finish();
}

int HttpRequest::renderTemplate() {
  if (fd < 0 || templateOutput_ != nullptr) return finish();
  // The output budget is the body plus 56 KiB; above 6 ports it is the body plus 10 KiB per port,
  // less 4 KiB. For 20 ports that is body + 200704 bytes.
  int64_t size = bodyLength + 57344;
  const uint32_t ports = productParams().usb_ports_phy;
  if (ports > 6) size = bodyLength + static_cast<int64_t>(ports) * 10240 - 4096;
  FILE* stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    ::close(fd);
    fd = -1;
    return failRequest();
  }
  // The stream now owns the descriptor and fclose closes it, so fd is cleared to keep it from
  // being closed a second time.
  fd = -1;
  // Only the bytes the expansion writes are ever sent: the room a page
  // may use (over 200 KiB on a 20-port model) is not cleared first.
  templateOutput_ = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (templateOutput_ == nullptr) {
    std::fclose(stream);
    return failRequest();
  }
  const bool script = pageTable != nullptr && pageIndex >= 0 && pageTable->isScriptTemplate(pageIndex);
  // Expansion may use size-1024 bytes. A negative result is treated as empty output.
  templateLen_ = expandPageTemplate(*this, stream, templateOutput_, size - 1024, script);
  std::fclose(stream);
  if (templateLen_ < 0) templateLen_ = 0;
  noteTemplateOutput(templateLen_, size, pageIndex);
  state = BUFFER_WRITE;
  return 1;
}

int HttpRequest::writeTemplate() {
  if (templateOutput_ == nullptr) return finish();
  // The first call only builds and queues the headers, and later calls send the body. A HEAD
  // request finishes once the headers have gone.
  if (!templateHeadersBuilt_) {
    templateHeadersBuilt_ = true;
    sendTemplateOutput();
    return state == DEAD ? failRequest() : 1;
  }
  if (method == HTTP_HEAD) return finish();
  const int64_t before = templateSent_;
  const int pending = flushBody();
  // flushBody returns -2 on failure and 0 when all is sent. When nothing was sent since the last
  // call, the request waits for write room.
  if (pending == -2) return failRequest();
  if (pending == 0) return finish();
  if (templateSent_ == before && !awaitWriteRoom()) return failRequest();
  return 1;
}
