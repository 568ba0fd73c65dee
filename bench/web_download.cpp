// The downloads written by a producer task (/bin/parameters: the parameter
// listing; /bin/cert_req.pem: a file) against a static file of the same
// size from the same server in the same run: one client, one connection
// per request (a producer's answer has no length, so it ends its
// connection), the two kinds alternating in rounds; each keeps its best
// round. Prints requests per second and the producer's ratio. Everything
// runs pinned to one CPU (inherited by every thread), as the appliance has
// one: unpinned, wake-ups of idle CPUs dominate.
//
//   bench_web_download [cpu] [requests per round] [rounds]
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/engine_listener.h"
#include "bench/loopback_client.h"
#include "params/identity/productparams.h"
#include "runtime/file/paths.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/pagetable.h"

namespace {

PageRow rows[] = {
    {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
    {"/bin/parameters", 0, PAGE_RAW, 0, serveDownload, nullptr},
    {"/bin/cert_req.pem", 0, PAGE_RAW, 0, serveDownload, nullptr},
};

// One request on a fresh connection; the body's length, -1 on failure.
long fetch(int port, const std::string& path) {
  const int fd = connectLoopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: bench\r\n\r\n";
  std::string answer;
  char chunk[16384];
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  const size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos || answer.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
  return static_cast<long>(answer.size() - head - 4);
}

// Requests per second of one round; 0 when a request failed.
double round(int port, const std::string& path, int requests, long expected) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i)
    if (fetch(port, path) != expected) return 0;
  return requests / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int cpu = argc > 1 ? std::atoi(argv[1]) : 0;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  signal(SIGPIPE, SIG_IGN);

  char pattern[] = "/tmp/bench_download.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  for (const char* dir : {"/romfs/templates", "/tmp", "/etc", "/flash"}) std::filesystem::create_directories(root + dir);
  setDataRoot(root.c_str());
  std::snprintf(productParams().default_name, sizeof productParams().default_name, "%s", "HUB-BENCH");
  std::ofstream(root + "/etc/params.dat") << "sys_name = bench\n";
  // A request of a 2048-bit key's size.
  std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\n";
  for (int i = 0; i < 17; ++i) csr += std::string(64, 'Q') + "\n";
  csr += "-----END CERTIFICATE REQUEST-----\n";
  std::ofstream(root + "/flash/cert_req.pem") << csr;
  std::filesystem::permissions(root + "/flash/cert_req.pem", std::filesystem::perms(0644));
  PageTable table(rows, sizeof rows / sizeof rows[0], nullptr);
  pageTable = &table;

  const int port = startBenchListener("web_download");
  if (port < 0) return 1;

  std::printf("web_download: one client, %d requests per round, %d rounds, best round each, pinned to CPU %d\n",
              requests, rounds, cpu);
  int status = 0;
  for (const char* producer : {"/bin/parameters", "/bin/cert_req.pem"}) {
    // The static file of the same size, served by the catch-all row.
    const long size = fetch(port, producer);
    if (size <= 0) {
      std::fprintf(stderr, "web_download: %s did not answer\n", producer);
      return 1;
    }
    const std::string staticPath = std::string("/static_") + (std::strrchr(producer, '/') + 1) + ".bin";
    std::ofstream(root + "/romfs/templates" + staticPath) << std::string(static_cast<size_t>(size), 's');
    round(port, producer, requests / 10, size);  // warm-up
    double best = 0, bestStatic = 0;
    for (int r = 0; r < rounds; ++r) {
      const double a = round(port, producer, requests, size);
      const double b = round(port, staticPath, requests, size);
      if (a == 0 || b == 0) status = 1;
      if (a > best) best = a;
      if (b > bestStatic) bestStatic = b;
    }
    std::printf("%-18s %6ld bytes  producer %8.0f req/s  static %8.0f req/s  ratio %.2f\n", producer, size, best,
                bestStatic, bestStatic > 0 ? best / bestStatic : 0.0);
  }
  std::filesystem::remove_all(root);
  std::fflush(stdout);
  _exit(status);
}
