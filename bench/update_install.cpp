// Update installation speed against tools measured in the same run:
//   the verify pass of a 64 MiB image (16 KiB reads and the image CRC)
//     vs sha256sum and cksum (coreutils) of the same file
//   extraction of an archive of 2,000 files (64 MiB) into a scratch flash
//     vs GNU tar -xpf of the same archive
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "maint/archive/tarextract.h"
#include "maint/update/imagecrc.h"
#include "runtime/file/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

template <class F>
double secondsFor(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double bestOf(int rounds, const std::function<void()>& work) {
  // The large starting value means the first measured round always becomes the best.
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) best = std::min(best, secondsFor(work));
  return best;
}

// Storing into a volatile variable keeps the CRC observable, so the read-and-CRC loop cannot be
// optimized away.
volatile uint32_t sink;

void verifyPass(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  std::vector<unsigned char> buffer(16384);
  // The CRC starts at 0 and is chained across 16 KiB reads. The last read may be shorter, and its
  // actual length n is passed on.
  uint32_t crc = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) crc = imageCrcUpdate(crc, buffer.data(), static_cast<size_t>(n));
  ::close(fd);
  sink = crc;
}

// Output is discarded. The call counts as success only when the command exits with status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main() {
  char rootTemplate[] = "/tmp/bench-update-XXXXXX";
  if (mkdtemp(rootTemplate) == nullptr) return 1;
  const std::string root = rootTemplate;
  const size_t size = 64u << 20;

  // The image: incompressible bytes, read once so every pass finds them cached.
  const std::string image = root + "/image.bin";
  {
    std::vector<char> bytes(size);
    std::mt19937 random(1);
    // A fixed seed gives the same pseudo-random, incompressible bytes in every run.
    for (char& b : bytes) b = static_cast<char>(random());
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // This untimed pass loads the file into the page cache, so all three tools read from memory.
  verifyPass(image);
  const double verify = bestOf(3, [&] { verifyPass(image); });
  const double sha = bestOf(3, [&] { run("sha256sum " + image); });
  const double cksum = bestOf(3, [&] { run("cksum " + image); });
  std::printf("verify 64 MiB      %8.1f MiB/s\n", size / kMiB / verify);
  // The factor is the baseline's time over the verify time. For example, 0.2 s against 0.1 s
  // prints 2.00x, meaning verify is twice as fast.
  std::printf("sha256sum          %8.1f MiB/s  verify/sha256sum %5.2fx\n", size / kMiB / sha, sha / verify);
  std::printf("cksum              %8.1f MiB/s  verify/cksum     %5.2fx\n", size / kMiB / cksum, cksum / verify);

  // 2,000 files of 32 KiB below flash/, archived as the update carries them.
  const std::string tree = root + "/src/flash";
  for (int d = 0; d < 20; ++d) {
    std::filesystem::create_directories(tree + "/dir" + std::to_string(d));
    for (int f = 0; f < 100; ++f) {
      std::ofstream out(tree + "/dir" + std::to_string(d) + "/file" + std::to_string(f), std::ios::binary);
      std::ifstream in(image, std::ios::binary);
      // Each file takes its own 32 KiB slice at offset (d*100+f)*32768. The 2,000 slices together
      // cover exactly the 64 MiB image.
      in.seekg((d * 100 + f) * 32768);
      std::vector<char> chunk(32768);
      in.read(chunk.data(), chunk.size());
      out.write(chunk.data(), chunk.size());
    }
  }
  const std::string archive = root + "/archive.tar";
  // The transform removes "src" from member names, leaving them starting with /flash/. The -P
  // option keeps that leading slash in the archive.
  if (!run("tar -P --format=ustar -C " + root + " --transform=s,^src,, -cf " + archive + " src/flash")) return 1;
  const uint64_t length = std::filesystem::file_size(archive);

  setDataRoot((root + "/flashroot").c_str());
  std::vector<unsigned char> buffer(16384);
  std::atomic<int> progress{0};
  // Each extract round ANDs its result in, so a single failed round reports FAILED and sets exit
  // status 1.
  int result = 1;
  const double extract = bestOf(3, [&] {
    // Each round starts from an empty flash root, so no round extracts over files left by the
    // previous one.
    std::filesystem::remove_all(root + "/flashroot");
    std::filesystem::create_directories(root + "/flashroot");
    const int fd = ::open(archive.c_str(), O_RDONLY);
    result &= extractTarToFlash(fd, length, buffer.data(), buffer.size(), -1, &progress);
    ::close(fd);
  });
  const double tar = bestOf(3, [&] {
    // The tar baseline also clears its target every round, so removal time counts on both sides
    // alike.
    std::filesystem::remove_all(root + "/tarroot");
    std::filesystem::create_directories(root + "/tarroot");
    run("tar -xpf " + archive + " -C " + root + "/tarroot");
  });
  std::printf("extract 2000 files %8.1f MiB/s  (%s)\n", length / kMiB / extract, result ? "ok" : "FAILED");
  std::printf("tar -xpf           %8.1f MiB/s  extract/tar      %5.2fx\n", length / kMiB / tar, tar / extract);

  std::filesystem::remove_all(root);
  return result ? 0 : 1;
}
