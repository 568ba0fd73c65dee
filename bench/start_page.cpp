// The start page of a 20-port model with a device on every port, through
// the web engine with one kept-alive client, against the same rendered
// bytes served as a file by the same engine in the same run (rounds
// alternating, each side keeping its best round).
//
//   bench_start_page [requests per round] [content tree: <build>/romfs]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/engine_listener.h"
#include "bench/loopback_client.h"
#include "params/identity/productparams.h"
#include "params/store/paramstore.h"
#include "params/types/param.h"
#include "runtime/file/paths.h"
#include "runtime/task/task.h"
#include "usbserver/devices/usbdevicetable.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"

namespace {

namespace fs = std::filesystem;

// The engine serves /start.html through handleStartPage as a template. The row count of 2 given to
// PageTable below must match this array's length.
PageRow rows[] = {
    {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
    {"/start.html", 0, PAGE_TEMPLATE, 1, handleStartPage, nullptr},
};

// Reads one answer; its body. *closing: the connection ends after it.
bool readAnswer(int fd, std::string& pending, std::string* body, bool* closing) {
  // The buffer is kept small and reused. Bytes read past one answer stay in pending, so the next
  // call on the same connection starts from them.
  char chunk[16384];
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
  }
  const size_t at = pending.find("Content-Length: ");
  // The match counts only if it lies before the header end. Otherwise the text would be in a body
  // or in a later answer.
  const bool sized = at != std::string::npos && at < headEnd;
  *closing = !sized || pending.find("Connection: close") < headEnd;
  if (sized) {
    // The offset 16 is the length of "Content-Length: ". For example, a head ending at 100 with
    // length 500 needs 604 bytes in pending before the answer is complete.
    const size_t length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
    while (pending.size() < headEnd + 4 + length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
    if (body) body->assign(pending, headEnd + 4, length);
    // Only this answer is removed. Any bytes of a pipelined next answer stay for the following
    // call.
    pending.erase(0, headEnd + 4 + length);
    return true;
  }
  // Without a length, the body runs until the peer closes. The caller then treats the connection
  // as ended, because closing was set.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) pending.append(chunk, static_cast<size_t>(n));
  if (body) body->assign(pending, headEnd + 4, std::string::npos);
  pending.clear();
  return true;
}

struct Round {
  double perSecond = 0;
  int failures = 0;
  // This is the size of the last body received. A failed read can leave the previous body in
  // place.
  size_t bytes = 0;  // of the last body
};

// One client, kept alive as long as the server keeps the connection.
Round runClient(int port, const std::string& path, int requests, std::string* lastBody = nullptr) {
  // Every request asks for keep-alive. A new connection is opened only after the server signals
  // close or an error occurs.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\n\r\n";
  Round round;
  int fd = -1;
  std::string pending, body;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    if (fd < 0) {
      fd = connectLoopback(port);
      // Leftover bytes belong to the old connection, so they are dropped with it.
      pending.clear();
      if (fd < 0) {
        ++round.failures;
        // A failed connect counts as one failed request and is not retried within that iteration.
        continue;
      }
    }
    bool closing = false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !readAnswer(fd, pending, &body, &closing)) {
      ++round.failures;
      // An error forces a reconnect on the next request instead of reusing a socket in an unknown
      // state.
      closing = true;
    }
    if (closing) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  // The rate divides all requests, failed ones included, by wall time, and that wall time includes
  // reconnects.
  round.perSecond = requests / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  round.bytes = body.size();
  if (lastBody) *lastBody = body;
  return round;
}

void setParam(const std::string& key, const char* value) {
  // Keys the store does not know are ignored without notice.
  if (Param* p = paramStore.find(key.c_str())) p->set(value);
}

// Twenty devices, one per port, as the USB service would have entered them.
void plugTwentyDevices() {
  // The table limit is raised before rows 0 to 19 are filled, and each row gets port i+1.
  USB_MAXDEVS = 40;
  for (int i = 0; i < 20; ++i) {
    UsbDeviceRow& row = usbDeviceTable[i];
    row.port = i + 1;
    row.idVendor = 0x1234;
    row.idProduct = 0x5600 + i;
    std::snprintf(row.manufacturer, sizeof row.manufacturer, "Manufacturer %d", i + 1);
    // The angle brackets force the page to escape device text. main checks for the escaped form of
    // the twentieth product.
    std::snprintf(row.product, sizeof row.product, "Product <%d>", i + 1);
    std::snprintf(row.serial, sizeof row.serial, "SN%08d", i + 1);
    row.setRowState(UsbRowState::PRESENT);
    setParam("usb_owner_" + std::to_string(i + 1), "Available");
    setParam("usb_vendid_" + std::to_string(i + 1), "1234");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string content =
      argc > 2 ? argv[2] : (fs::canonical("/proc/self/exe").parent_path().parent_path() / "romfs").string();
  // With SIGPIPE ignored, writes to a peer that has closed return an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!fs::exists(content + "/templates/start.html")) {
    std::fprintf(stderr, "start_page: no content tree at %s (build the content target)\n", content.c_str());
    return 1;
  }
  char pattern[] = "/tmp/bench_start.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  fs::create_directories(root + "/tmp");
  // The content tree is copied into the scratch root, so the baseline file can be written without
  // touching the build tree.
  fs::copy(content, root + "/romfs", fs::copy_options::recursive);
  setDataRoot(root.c_str());

  ProductParams& product = productParams();
  product.usb_ports_phy = 20;
  product.hw_project = 353;
  product.year = 2023;
  product.month = 5;
  product.serial_no = 106;
  setParam("sessKeys", "off");
  plugTwentyDevices();

  PageTable table(rows, 2, nullptr);
  // The global table must point here before the listener starts answering requests.
  pageTable = &table;
  BenchListener* task = nullptr;
  const int port = startBenchListener("start_page", &task);
  if (port < 0) return 1;

  // The page as rendered, as the static baseline's file.
  std::string page;
  // These 50 requests warm the engine and capture the rendered page from the last answer.
  runClient(port, "/start.html", 50, &page);
  if (page.find("Product &lt;20&gt;") == std::string::npos) {
    std::fprintf(stderr, "start_page: the page lacks the twentieth device\n");
    return 1;
  }
  // The file holds the exact bytes the engine rendered, so both sides send bodies of equal size.
  std::ofstream(root + "/romfs/templates/start_copy.txt", std::ios::binary) << page;

  Round engine, file;
  for (int round = 0; round < 5; ++round) {
    const Round e = runClient(port, "/start.html", requests);
    const Round f = runClient(port, "/start_copy.txt", requests);
    // The best round's rate and size replace the kept ones. Failures carry over and are summed
    // over all rounds. For example, 2 failures in round one plus a faster clean round two still
    // report 2.
    if (e.perSecond > engine.perSecond) engine = Round{e.perSecond, engine.failures, e.bytes};
    if (f.perSecond > file.perSecond) file = Round{f.perSecond, file.failures, f.bytes};
    engine.failures += e.failures;
    file.failures += f.failures;
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("start_page: 20 ports with a device each, %zu-byte page, one kept-alive client, best of 5 rounds of %d\n",
              engine.bytes, requests);
  std::printf("  start page   %8.0f req/s (failures %d)\n", engine.perSecond, engine.failures);
  std::printf("  static copy  %8.0f req/s (failures %d)\n", file.perSecond, file.failures);
  // A ratio of 0.30 means the templated page reaches 30% of the static file's rate.
  std::printf("  ratio %.2f (goal >= 0.3); load average %.2f %.2f %.2f on %u CPUs\n", engine.perSecond / file.perSecond,
              load[0], load[1], load[2], std::thread::hardware_concurrency());
  postToTaskId(task->id, TaskMessage{0, MSG_QUIT, 0, 0});
  // The pause gives the listener task time to act on the quit message before the root is deleted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::remove_all(root);
  // Any failed request in any round makes the exit status 1.
  return engine.failures + file.failures > 0 ? 1 : 0;
}
