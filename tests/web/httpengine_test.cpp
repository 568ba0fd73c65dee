// The request engine over real loopback connections: request lines and
// versions, head limits, keep-alive and pipelining, bodies, status pages,
// and the time limits that free a task from idle, slow or stalled clients.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task/uptime.h"
#include "web/http/httprequest.h"
#include "web/support/param_guard.h"
#include "web/support/web_fixture.h"

using namespace webtest;
using namespace std::chrono_literals;

namespace {

// In each case the request is sent whole and the answer read back. An empty answerStart means the
// connection must give no bytes at all.
struct RawCase {
  const char* name;
  std::string request;
  std::string answerStart;  // the answer begins with this ("" : nothing at all is answered)
  std::string contains;     // and holds this ("" : no check)
  std::string absent;       // and never holds this ("" : no check)
};

// The fixed part is start plus the 11 bytes of "X-Pad: \r\n\r\n". For the 26-byte request line
// "GET /index.html HTTP/1.0\r\n" and a total of 8192, fixed is 37 and the pad is 8155 bytes. total
// must be at least fixed.
std::string padHead(const std::string& start, size_t total) {
  // start + "X-Pad: ...\r\n\r\n" of exactly total bytes.
  const size_t fixed = start.size() + std::string("X-Pad: \r\n\r\n").size();
  return start + "X-Pad: " + std::string(total - fixed, 'p') + "\r\n\r\n";
}

// The path is "/" plus length-5 letters plus ".txt", so it has exactly length characters. For 2048
// that is 2043 'u's. length must be at least 5.
std::string urlOfLength(size_t length) { return "/" + std::string(length - 5, 'u') + ".txt"; }

// Every rejected request is expected to start with this status line.
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\n";
// Request lines of POSTs from the device's own pages.
const std::string kFormPost = std::string("POST /form.cgi HTTP/1.0\r\n") + kOwnOrigin;
const std::string kFormPost11 = std::string("POST /form.cgi HTTP/1.1\r\n") + kOwnOrigin;
const std::string kUploadPost = std::string("POST /upload.cgi HTTP/1.0\r\n") + kOwnOrigin;

// The limits are placed at their edges. A 8192-byte head is answered and one of 8193 bytes gets
// nothing. A 2048-character URL reaches the 404 page and one of 2049 gets 400. The expected bodies
// show /form.cgi answering "a=<value>;b=<value>", with "(null)" for a field not given. The
// boundary cases show that "boundary=" outside a multipart Content-Type leaves the body
// url-encoded.
std::vector<RawCase> rawCases() {
  return {
      {"http09 file answer has no headers", "GET /task.cgi\r\n", "HTTP_1", "", "HTTP/1.1"},
      {"http09 pipe answer has no headers", "GET /pipe.cgi\r\n", "piped\n", "", "HTTP/1.1"},
      {"http09 template answer keeps its headers", "GET /index.html\r\n", "HTTP/1.1 200 OK\r\n", "index page", ""},
      {"HEAD without version", "HEAD /index.html\r\n", kBadRequest, "", "<HTML>"},
      {"HTTP/1.2", "GET /index.html HTTP/1.2\r\n\r\n", kBadRequest, "", ""},
      {"HTTP/2.0", "GET /index.html HTTP/2.0\r\n\r\n", kBadRequest, "", ""},
      {"garbage version", "GET /index.html HTTQ/1.0\r\n\r\n", kBadRequest, "", ""},
      {"PUT", "PUT /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n", "POST to non-script", ""},
      {"lower-case get", "get /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n", "", ""},
      {"header line without colon", "GET /index.html HTTP/1.0\r\nNoColonHere\r\n\r\n", "", "", ""},
      {"head of 8192 bytes", padHead("GET /index.html HTTP/1.0\r\n", 8192), "HTTP/1.1 200 OK\r\n", "", ""},
      {"head of 8193 bytes", padHead("GET /index.html HTTP/1.0\r\n", 8193), "", "", ""},
      {"URL of 2048 characters", "GET " + urlOfLength(2048) + " HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "", ""},
      {"URL of 2049 characters", "GET " + urlOfLength(2049) + " HTTP/1.0\r\n\r\n", kBadRequest, "", ""},
      {"HTTP/1.1 without Connection", "GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Connection: close\r\n",
       "Keep-Alive"},
      {"POST without Content-Length", kFormPost + "\r\na=1", kBadRequest, "Connection: close", ""},
      {"url-encoded body too large", kFormPost + "Content-Length: 8150\r\n\r\na=1", kBadRequest, "", ""},
      {"Content-Length with letters", kFormPost + "Content-Length: 3x\r\n\r\na=1", kBadRequest, "", ""},
      {"negative Content-Length", kFormPost + "Content-Length: -3\r\n\r\na=1", kBadRequest, "", ""},
      {"Content-Length beyond int32", kFormPost + "Content-Length: 4294967299\r\n\r\na=1", kBadRequest, "",
       ""},
      {"url-encoded body", kFormPost + "Content-Length: 9\r\n\r\nb=2&a=x+y", "HTTP/1.1 200 OK\r\n",
       "a=x y;b=2", ""},
      {"query string, anchored names, both hex cases", "GET /form.cgi?ba=0&a=%2f&b=%2F HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "a=/;b=/", ""},
      {"404 echo cut at '<'", "GET /nothere<script>.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       "The requested URL /nothere was not found on this server.", "<script>"},
      {"HEAD of a missing page", "HEAD /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "", "<HTML>"},
      {"handler failure", "GET /fail.cgi HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Server Error\r\n", "internal error", ""},
      {"producer pipe", "GET /pipe.cgi HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "Connection: close\r\n", "Content-Length"},
      {"undecodable path", "GET /index%2.html HTTP/1.0\r\n\r\n", kBadRequest, "", ""},
      {"short Authorization value", "GET /index.html HTTP/1.0\r\nAuthorization: Bas\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", ""},
      {"template page headers", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "Cache-Control: no-cache\r\nX-Frame-Options: deny\r\nContent-Length: 24\r\n", ""},
      {"HEAD of a page", "HEAD /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 24\r\n",
       "index page"},
      {"HEAD of a producer", "HEAD /pipe.cgi HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "", "piped"},
      {"boundary= in the User-Agent", kFormPost + "User-Agent: x boundary=zz\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 200 OK\r\n", "a=1;b=(null)", ""},
      {"boundary= in a Cookie", kFormPost + "Cookie: k=boundary=zz\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 200 OK\r\n", "a=1;b=(null)", ""},
      {"boundary= in a url-encoded Content-Type",
       kFormPost + "Content-Type: application/x-www-form-urlencoded; boundary=zz\r\n"
       "Content-Length: 3\r\n\r\na=1",
       "HTTP/1.1 200 OK\r\n", "a=1;b=(null)", ""},
      {"climbing path stays inside", "GET /../../index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "index page", ""},
  };
}

// Only the listener is added to the base fixture; each test then talks to it over loopback.
class HttpEngine : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    startListener();
  }
};

// For each case the answer must start with answerStart and may have to contain or lack a string.
// Failure output is cut to the first 200 or 400 bytes to keep it readable.
TEST_F(HttpEngine, AnswersRawRequests) {
  for (const RawCase& c : rawCases()) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(c.request);
    if (c.answerStart.empty()) {
      EXPECT_EQ(answer, "");
      continue;
    }
    EXPECT_EQ(answer.compare(0, c.answerStart.size(), c.answerStart), 0) << answer.substr(0, 200);
    if (!c.contains.empty()) {
      EXPECT_NE(answer.find(c.contains), std::string::npos) << answer.substr(0, 400);
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(answer.find(c.absent), std::string::npos) << answer.substr(0, 400);
    }
  }
}

// Sixteen requests go over one socket. The first expects HTTP_1 as its body and each later one
// HTTP_2. Keep-Alive max counts down from 15 after the first answer to 1 after the fifteenth, and
// the sixteenth answer carries Connection: close. readUntil waits for the body right after the end
// of the head, so a header line that merely contains the name does not count.
TEST_F(HttpEngine, KeptAliveConnectionCarriesFifteenRequestsInSuccessorTasks) {
  const int fd = connectClient();
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= 16; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sendAll(fd, "GET /task.cgi HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    const std::string body = i == 1 ? "HTTP_1" : "HTTP_2";
    const std::string answer = readUntil(fd, "\r\n\r\n" + body);
    ASSERT_NE(answer.find(body), std::string::npos) << answer;
    if (i < 16)
      EXPECT_NE(answer.find("Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=" + std::to_string(16 - i) + "\r\n"),
                std::string::npos)
          << answer;
    else
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  // After the sixteenth answer the server closes.
  EXPECT_EQ(readAll(fd, 3000), "");
  ::close(fd);
}

// Both requests go out in one send. The second asks for Connection: close, so readAll ends when
// the server closes. Comparing offsets shows the answers came in request order.
TEST_F(HttpEngine, PipelinedRequestsAreAnsweredInOrder) {
  const int fd = connectClient();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd,
                      "GET /task.cgi HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                      "GET /form.cgi?a=second HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const std::string answer = readAll(fd);
  const size_t first = answer.find("\r\n\r\nHTTP_1");
  const size_t second = answer.find("\r\n\r\na=second;b=(null)");
  EXPECT_NE(first, std::string::npos) << answer;
  EXPECT_NE(second, std::string::npos) << answer;
  EXPECT_LT(first, second);
  ::close(fd);
}

// The 7-byte body "a=1&b=2" is followed at once by the next request line. The echoed "a=1;b=2"
// must be followed directly by the second status line. That shows exactly Content-Length bytes
// were taken as body and the next request was parsed from its "G".
TEST_F(HttpEngine, PipelinedRequestAfterAFormBodyStartsAtItsOwnFirstByte) {
  const int fd = connectClient();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd,
                      kFormPost11 + "Connection: keep-alive\r\nContent-Length: 7\r\n\r\na=1&b=2"
                      "GET /task.cgi HTTP/1.1\r\n\r\n"));
  const std::string answer = readAll(fd);
  EXPECT_NE(answer.find("\r\n\r\na=1;b=2HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nHTTP_2"), std::string::npos) << answer;
  ::close(fd);
}

// An upload that cannot be stored whole never reaches its handler.
TEST_F(HttpEngine, UploadThatCannotBeStoredGivesTheServerErrorPage) {
  // With a 1000-byte file-size limit the 5000-byte upload cannot be stored whole. SIGXFSZ is
  // ignored because its default action ends the process; ignored, the write fails with EFBIG
  // instead.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1000;  // files of this process stop growing here
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string file(5000, 'f');
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" + file +
                           "\r\n--XyZ--\r\n";
  const std::string answer =
      exchange(kUploadPost + "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  // The limit and the signal are put back before the expectations, so a failed check does not
  // leave them changed for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 Server Error\r\n", 0), 0u) << answer.substr(0, 300);
  // The upload handler's answer contains "fd " (see the "fd 0 size 1000" checks below), so its
  // absence shows the handler never ran.
  EXPECT_EQ(answer.find("fd "), std::string::npos) << "the handler saw a partial file";
}

// A request that changes the device is taken only when its Origin, or
// without one its Referer, names the host it was addressed to.
TEST_F(HttpEngine, ChangesComeOnlyFromTheDevicesOwnPages) {
  // Together the cases pin the rules. Origin outranks Referer, and either must name the host
  // itself, not just start with it or contain it. With a Host header, the origin must match that
  // host; case, scheme and port are ignored. A GET with action=set counts as a change, while a
  // plain reading GET needs neither header.
  const std::string form = "Content-Length: 3\r\n\r\na=1";
  struct Case {
    const char* name;
    std::string request;
    bool taken;
  } cases[] = {
      {"POST without Origin or Referer", "POST /form.cgi HTTP/1.0\r\n" + form, false},
      {"POST from a foreign origin", "POST /form.cgi HTTP/1.0\r\nOrigin: http://evil.example\r\n" + form, false},
      {"POST from an opaque origin", "POST /form.cgi HTTP/1.0\r\nOrigin: null\r\n" + form, false},
      {"POST from a host that only begins with the address",
       "POST /form.cgi HTTP/1.0\r\nOrigin: http://127.0.0.1.evil.example\r\n" + form, false},
      {"POST referred by a foreign page naming the address",
       "POST /form.cgi HTTP/1.0\r\nReferer: http://evil.example/?u=http://127.0.0.1/\r\n" + form, false},
      {"POST referred with the address as user name",
       "POST /form.cgi HTTP/1.0\r\nReferer: http://127.0.0.1@evil.example/\r\n" + form, false},
      {"POST whose foreign Origin outweighs an own Referer",
       "POST /form.cgi HTTP/1.0\r\nOrigin: http://evil.example\r\nReferer: http://127.0.0.1/\r\n" + form, false},
      {"POST addressed to another host",
       "POST /form.cgi HTTP/1.1\r\nHost: device.example\r\nOrigin: http://127.0.0.1\r\n" + form, false},
      {"GET that sets, without Referer", "GET /form.cgi?action=set&a=1 HTTP/1.0\r\n\r\n", false},
      {"GET that sets, from a foreign page",
       "GET /form.cgi?action=set&a=1 HTTP/1.0\r\nReferer: http://evil.example/x.html\r\n\r\n", false},
      {"GET that only reads", "GET /form.cgi?a=1 HTTP/1.0\r\n\r\n", true},
      {"POST from its own origin with a port",
       "POST /form.cgi HTTP/1.0\r\nOrigin: http://127.0.0.1:8080\r\n" + form, true},
      {"POST referred by its own page",
       "POST /form.cgi HTTP/1.0\r\nReferer: http://127.0.0.1/network/ipv4.html\r\n" + form, true},
      {"POST to the named host",
       "POST /form.cgi HTTP/1.1\r\nHost: Device.example:80\r\nOrigin: https://device.EXAMPLE\r\n" + form, true},
      {"GET that sets, referred by its own page",
       "GET /form.cgi?action=set&a=1 HTTP/1.0\r\nReferer: http://127.0.0.1/form.html\r\n\r\n", true},
  };
  // A taken request must reach the handler and get its echo; a refused one must get 403 with no
  // echo anywhere in the answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(c.request);
    if (c.taken) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
      EXPECT_EQ(bodyOf(answer).rfind("a=1;", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer.substr(0, 200);
      EXPECT_EQ(answer.find("a=1;"), std::string::npos) << "the handler ran";
    }
  }
}

// The catch-all row serves files of the content tree only: no spelling of
// a path, and no link inside the tree, reaches a file outside it.
TEST_F(HttpEngine, NoPathReachesAFileOutsideTheContentTree) {
  // Two secrets are placed outside the tree, plus a file link and a directory link inside the tree
  // that point out to them. Every spelling below must give 404 and no byte of either secret.
  std::filesystem::create_directories(dir_ + "/etc");
  std::ofstream(dir_ + "/etc/params.dat") << "admin_pwd = secret\n";
  std::ofstream(dir_ + "/outside.txt") << "secret outside\n";
  std::filesystem::create_symlink(dir_ + "/etc/params.dat", dir_ + "/romfs/templates/linked.txt");
  std::filesystem::create_directories(dir_ + "/romfs/templates/sub");
  std::filesystem::create_directory_symlink(dir_ + "/etc", dir_ + "/romfs/templates/sub/etc");
  const char* const paths[] = {
      "/._xx./._xx./etc/params.dat",
      "/._qq./._qq./etc/params.dat",
      "/_qq../_zz../etc/params.dat",
      "/%2e_xx%2e/%2E_xx%2E/etc/params.dat",
      "/._xx.%2f._xx.%2fetc/params.dat",
      "/._xx._xx./._xx._xx./etc/params.dat",
      "/._xx./._xx./._xx./._xx./etc/params.dat",
      "/._xx./._xx./outside.txt",
      "/._xx./._xx./outside.html",
      "/linked.txt",
      "/sub/etc/params.dat",
      "/sub/etc/params_zz.dat",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const std::string answer = exchange(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("secret"), std::string::npos);
  }
  // A file of the tree is still served.
  writeTemplate("sub/plain.txt", "inside\n");
  // The request for sub/plain_zz.txt gets the file written as sub/plain.txt. So the 404s above do
  // not come from a tree that serves nothing.
  EXPECT_EQ(bodyOf(exchange("GET /sub/plain_zz.txt HTTP/1.0\r\n\r\n")), "inside\n");
}

// Only the head and the part header are built. Content-Length also counts fileSize bytes of file
// and the 11-byte closing "\r\n--XyZ--\r\n", which the caller sends to finish the upload.
std::string uploadHead(const std::string& path, const std::string& origin, size_t fileSize) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  return "POST " + path + " HTTP/1.0\r\n" + origin +
         "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
         std::to_string(part.size() + fileSize + 11) + "\r\n\r\n" + part;
}

// An upload is stored only for a row that takes one, from the device's own
// pages and a caller the row lets in; any other is answered before a byte
// of its body was sent (so nothing of it reached a temporary file).
TEST_F(HttpEngine, UploadsAreRefusedUnreadUnlessTheRowTakesThemFromAnAllowedCaller) {
  // For every case below, sessKeys is set to "on" through the guard.
  ParamGuard params;
  params.set("sessKeys", "on");
  struct Case {
    const char* name;
    std::string head;
    const char* answerStart;
  } cases[] = {
      {"row without uploads", uploadHead("/form.cgi", kOwnOrigin, 7900000), "HTTP/1.1 400 Bad Request\r\n"},
      {"page without handler", uploadHead("/index.html", kOwnOrigin, 7900000), "HTTP/1.1 400 Bad Request\r\n"},
      {"foreign origin", uploadHead("/upload.cgi", "Origin: http://evil.example\r\n", 7900000),
       "HTTP/1.1 403 Forbidden\r\n"},
      {"caller below the row's level", uploadHead("/adminupload.cgi", kOwnOrigin, 7900000),
       "HTTP/1.1 302 Moved Temporarily\r\n"},
  };
  // Only the head of a 7,900,000-byte upload is sent. readAll returns only when the server closes,
  // so getting any answer shows the request was settled without waiting for its body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.head));
    const std::string answer = readAll(fd);
    EXPECT_EQ(answer.rfind(c.answerStart, 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("fd "), std::string::npos) << "the handler ran";
    ::close(fd);
  }
}

// Each held connection sends its head and 4 bytes of file, then stops, so each upload is in the
// middle of being stored. The count is polled for up to 3000 times 10 ms.
TEST_F(HttpEngine, UploadsBeingStoredAreBoundedInNumber) {
  std::vector<int> held;
  for (int i = 0; i < kHttpUploadsAtOnce; ++i) {
    const int fd = connectClient();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, uploadHead("/upload.cgi", kOwnOrigin, 1000) + "part"));
    held.push_back(fd);
  }
  // The held ones are stored (their requests wait for the rest); one more
  // is refused at once.
  for (int i = 0; i < 3000 && httpUploadsBeingStored() < kHttpUploadsAtOnce; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(httpUploadsBeingStored(), kHttpUploadsAtOnce);
  const std::string refused = exchange(uploadHead("/upload.cgi", kOwnOrigin, 1000));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused.substr(0, 200);
  // Finished uploads give their places back.
  const std::string rest = std::string(996, 'r') + "\r\n--XyZ--\r\n";
  for (int fd : held) {
    ASSERT_TRUE(sendAll(fd, rest));
    EXPECT_NE(readAll(fd).find("fd 0 size 1000"), std::string::npos);
    ::close(fd);
  }
  // After the held uploads finished, a fresh one must be stored whole again, which its size and
  // digest show.
  const std::string file(1000, 'z');
  const std::string answer = exchange(uploadHead("/upload.cgi", kOwnOrigin, 1000) + file + "\r\n--XyZ--\r\n");
  EXPECT_NE(answer.find("fd 0 size 1000 digest " + digestOf(file)), std::string::npos) << answer;
}

// This replaces thread creation for tasks. Only the task named HTTP_2 is refused, with EAGAIN, the
// code pthread_create gives when resources run out; every other task starts normally.
int refuseSuccessors(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*), void* task) {
  if (std::strcmp(static_cast<Task*>(task)->name, "HTTP_2") == 0) return EAGAIN;
  return pthread_create(thread, attr, entry, task);
}

// No successor task can start, so after the first answer the server has to close the keep-alive
// connection itself; readAll returns only then. The creator is put back right after, before any
// check can end the test.
TEST_F(HttpEngine, ConnectionClosesWhenNoSuccessorCanStart) {
  setTaskThreadCreatorForTesting(refuseSuccessors);
  const int fd = connectClient();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /task.cgi HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
  const std::string answer = readAll(fd);  // ends only when the server closes
  setTaskThreadCreatorForTesting(nullptr);
  EXPECT_NE(answer.find("\r\n\r\nHTTP_1"), std::string::npos) << answer;
  EXPECT_TRUE(waitForRequestsToEnd());
  ::close(fd);
}

// Time limits. Each case brings a request into a wait, moves the program
// clock to just before the limit (the request must still be there), then
// past it: the request must end, closing the connection and releasing the
// task and its descriptors.
class HttpEngineTimeouts : public HttpEngine {
 protected:
  // This value is handed to connectClient as the client's receive buffer;
  // ReaderThatTakesNothingIsDropped sets it to 4096 so the server's writes back up sooner.
  int receiveBuffer_ = 0;
  // limitCs is in centiseconds on the program clock. The clock is first moved to 200 cs (2 s)
  // short of the limit and the request must still be waiting. Then it moves on in steps of 300 cs,
  // up to 20 times, until the request ends. The descriptor count must return to its value before
  // the connection.
  void run(const char* name, const std::function<void(int fd)>& prepare, int64_t limitCs) {
    SCOPED_TRACE(name);
    const int before = openDescriptors();
    const int fd = connectClient(receiveBuffer_);
    ASSERT_GE(fd, 0);
    prepare(fd);
    // The pause lets the server's task reach its wait before the task count is taken.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(countTasks("HTTP_"), 1) << "the request should be waiting";
    // The real time spent here (well under 2 s) counts on the clock too.
    shiftUptimeForTesting(limitCs - 200);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(countTasks("HTTP_"), 1) << "ended before its limit";
    // Past it; again after each look, since on a loaded machine the request
    // may take its deadline only after a move.
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i) {
      shiftUptimeForTesting(300);
      ended = waitForRequestsToEnd(1000);
    }
    EXPECT_TRUE(ended) << "still waiting after its limit";
    // The server closed its end.
    char scrap[65536];
    bool closed = false;
    // recv without blocking is polled up to 2000 times, with 1 ms apart on EAGAIN. Closed means 0,
    // an orderly close, or any error other than EAGAIN, such as a reset. Any data is discarded.
    for (int i = 0; i < 2000 && !closed; ++i) {
      const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
      closed = n == 0 || (n < 0 && errno != EAGAIN);
      if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(closed);
    ::close(fd);
    // The client socket is already closed here, so a count above before would mean the server kept
    // a socket or a temporary file open.
    EXPECT_EQ(openDescriptorsSettledAt(before), before);
  }
};

// Each wait has its own limit. The idle keep-alive case reads the first answer and then sends
// nothing more. Both stalled bodies send only part of their declared Content-Length: 3 of 100
// bytes, and 1000 file bytes of a 100000-byte body.
TEST_F(HttpEngineTimeouts, IdleOrSlowClientsAreDropped) {
  run("no byte at all", [](int) {}, kHttpHeadCs);
  run("slow head", [](int fd) { sendAll(fd, "GET /index.html HTTP/1.0\r\nHost: x\r\n"); }, kHttpHeadCs);
  run("idle keep-alive",
      [](int fd) {
        sendAll(fd, "GET /task.cgi HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
        readUntil(fd, "HTTP_1");
      },
      kHttpKeepAliveIdleCs);
  run("stalled url-encoded body",
      [](int fd) { sendAll(fd, kFormPost + "Content-Length: 100\r\n\r\na=1"); }, kHttpBodyStallCs);
  run("stalled upload",
      [](int fd) {
        sendAll(fd,
                kUploadPost + "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                "Content-Length: 100000\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
                "filename=\"a.bin\"\r\n\r\n" + std::string(1000, 'd'));
      },
      kHttpBodyStallCs);
}

// A client that keeps sending (or taking) a byte now and then never stalls,
// yet its request ends at the overall limit on the program clock.
TEST_F(HttpEngineTimeouts, TricklingClientsEndAtTheOverallLimit) {
  // The 8 MiB file is far larger than the socket buffers, so the answer case keeps the server
  // writing for many steps.
  writeTemplate("big.bin", std::string(8 << 20, 'b'));
  struct Case {
    const char* name;
    std::string head;
    int64_t limitCs;
    bool reads;  // the client takes the answer a little at a time
  } cases[] = {
      {"head a byte at a time", "GET /index.html HTTP/1.0\r\nX-Slow: ", kHttpHeadCs, false},
      {"form body a byte at a time", kFormPost + "Content-Length: 8000\r\n\r\na=", kHttpHeadCs, false},
      {"upload a byte at a time",
       kUploadPost + "Content-Type: multipart/form-data; boundary=XyZ\r\n"
       "Content-Length: 100000\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n",
       kHttpUploadCs, false},
      {"answer taken a little at a time", "GET /big.bin HTTP/1.0\r\n\r\n", kHttpAnswerCs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectClient(4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.head));
    // Each step moves the clock by less than any stall limit and makes
    // progress; the overall limit is passed after a bounded number of steps.
    const int64_t step = kHttpBodyStallCs / 2;
    bool ended = false;
    for (int i = 0; i < 2 * static_cast<int>(c.limitCs / step) + 10 && !ended; ++i) {
      shiftUptimeForTesting(step);
      if (c.reads) {
        char scrap[512];
        const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        ended = n == 0 || (n < 0 && errno != EAGAIN);
      } else {
        // A failed send means the server has closed its end, which ends the request from the
        // client's side.
        ended = !sendAll(fd, "x");
      }
      // The ended flag is also set when the server's task has finished, even if the socket has not
      // shown it yet.
      if (!ended) ended = waitForRequestsToEnd(100);
    }
    EXPECT_TRUE(ended) << "the request outlived its overall limit";
    // Every task must be gone before the next case starts, so countTasks-based checks in later
    // tests start from zero.
    EXPECT_TRUE(waitForRequestsToEnd());
    ::close(fd);
  }
}

// The client never reads. The server fills the 4096-byte receive buffer and its own send buffer,
// then waits to write, so only the write-stall limit can end the request.
TEST_F(HttpEngineTimeouts, ReaderThatTakesNothingIsDropped) {
  receiveBuffer_ = 4096;
  writeTemplate("big.bin", std::string(8 << 20, 'b'));
  run("reader that takes nothing",
      [](int fd) {
        sendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
        std::this_thread::sleep_for(300ms);  // the server fills the socket and waits
      },
      kHttpWriteStallCs);
}

}  // namespace
