// Load sampling against the plain reads it is made of, and the load
// picture against writing its bytes, in the same process and run (rounds
// alternating, each side keeping its best round).
//
//   bench_load_sample [samples per round] [pictures per round]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/diag/bmpimage.h"
#include "platform/diag/loadsample.h"
#include "runtime/file/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// What a sample has to do at the least: open, read and close both files.
void plainReads() {
  // The buffer is static so the 8 KiB is not set up on the stack on every call; each file gets a
  // single read of at most 8192 bytes, not a read to its end.
  static char buffer[8192];
  for (const char* path : {"/proc/stat", "/proc/meminfo"}) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    // A read returning 0 or an error ends the benchmark, since a sample without data would measure
    // nothing.
    if (::read(fd, buffer, sizeof buffer) <= 0) std::exit(1);
    ::close(fd);
  }
}

void plainWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
  // There is no O_TRUNC, so each call overwrites from offset 0; every call writes the same length,
  // so the file size stays put. Mode 0744 applies only when the file is first created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0744);
  // A short write counts as a failure, just as a failed open does.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(1);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int pictures = argc > 2 ? std::atoi(argv[2]) : 5000;
  char root[] = "/tmp/benchload.XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  setDataRoot(root);
  // plainWrite creates only the file and no directories, so this directory is made before any
  // timed round.
  std::filesystem::create_directories(std::string(root) + "/tmp");
  const std::string picturePath = mapPath(kLoadGraphPath);

  double bestSample = 1e9, bestPlain = 1e9, bestGraph = 1e9, bestWrite = 1e9;
  LoadRings rings;
  // The values cycle through fixed ranges: CPU from 0 to 128, memory used from 60 to 66, and
  // unavailable memory from 40 to 44. For example, i = 130 gives 1, 64 and 40.
  for (int i = 0; i < kLoadRingLength; ++i) {
    rings.cpuLoadRing[i] = static_cast<uint8_t>(i % 129);
    rings.memUsedRing[i] = static_cast<uint8_t>(60 + i % 7);
    rings.memUnavailableRing[i] = static_cast<uint8_t>(40 + i % 5);
  }
  const BmpImage image(768, 128);
  const std::vector<uint8_t> bytes(kBmpHeadersSize + image.byteLength(), 0x5a);
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < samples; ++i) sampleSystemLoad();
    // Each best is a per-call time: 0.5 s for 20000 samples gives 25 us.
    bestSample = std::min(bestSample, seconds(start) / samples);
    start = Clock::now();
    for (int i = 0; i < samples; ++i) plainReads();
    bestPlain = std::min(bestPlain, seconds(start) / samples);
    start = Clock::now();
    // The last argument cycles through 0 to 767, which matches the image width of 768.
    for (int i = 0; i < pictures; ++i)
      image.writeLoadGraph(rings.cpuLoadRing, rings.memUsedRing, rings.memUnavailableRing, kLoadRingLength, i % 768);
    bestGraph = std::min(bestGraph, seconds(start) / pictures);
    start = Clock::now();
    for (int i = 0; i < pictures; ++i) plainWrite(picturePath, bytes);
    bestWrite = std::min(bestWrite, seconds(start) / pictures);
  }
  // The ratio is bestSample over bestPlain: 30 us against 20 us prints 1.50x.
  std::printf("sampleSystemLoad: %.2f us per sample; open+read+close of /proc/stat and /proc/meminfo: %.2f us; "
              "ratio %.2fx (goal at most 1.5x)\n",
              bestSample * 1e6, bestPlain * 1e6, bestSample / bestPlain);
  std::printf("writeLoadGraph: %.2f us per picture; writing 12406 bytes to the same file: %.2f us; "
              "ratio %.2fx (goal at most 3x)\n",
              bestGraph * 1e6, bestWrite * 1e6, bestGraph / bestWrite);
  std::filesystem::remove_all(root);
  return 0;
}
