// Volume label writes as the storage task does them (fatVolumeLabel on the
// medium's device) against dosfstools' fatlabel writing the same labels on
// the same images, in the same run: a 64 MiB FAT16 image and a 1 GiB sparse
// FAT32 image, both made by mkfs.vfat. Prints writes per second of both and
// the ratio (ours / fatlabel). Usage: bench_fat_label [writes per image]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "maint/storage/fatlabel.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// fatlabel IMAGE LABEL, its output dropped; true when it exited with 0.
bool fatlabel(const std::string& image, const char* label) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("fatlabel"), const_cast<char*>(image.c_str()), const_cast<char*>(label),
                  nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "fatlabel", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* const kLabels[] = {"HUB-3530_SD", "CARD-A", "CARD-B"};

// synced: each write is followed by an fsync of the image, as the storage
// task follows it with sync().
double ourRate(const std::string& image, int writes, bool synced = false) {
  // Our messages (none for mkfs.vfat's images) would go to standard output.
  const auto start = Clock::now();
  for (int i = 0; i < writes; ++i) {
    char label[12];
    std::snprintf(label, sizeof label, "%s", kLabels[i % 3]);
    if (!fatVolumeLabel(image.c_str(), label)) {
      std::fprintf(stderr, "fatVolumeLabel failed on %s\n", image.c_str());
      std::exit(1);
    }
    if (synced) {
      const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  return writes / std::chrono::duration<double>(Clock::now() - start).count();
}

double fatlabelRate(const std::string& image, int writes) {
  const auto start = Clock::now();
  for (int i = 0; i < writes; ++i) {
    if (!fatlabel(image, kLabels[i % 3])) {
      std::fprintf(stderr, "fatlabel failed on %s\n", image.c_str());
      std::exit(1);
    }
  }
  return writes / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::atoi(argv[1]) : 300;
  char dir[] = "/tmp/fatlabel-bench.XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  struct Image {
    const char* name;
    const char* size;
    int bits;
  };
  const Image images[] = {{"FAT16 64 MiB", "64M", 16}, {"FAT32 1 GiB sparse", "1G", 32}};
  int result = 0;
  for (const Image& im : images) {
    const std::string image = std::string(dir) + "/fat" + std::to_string(im.bits) + ".img";
    if (!run("truncate -s " + std::string(im.size) + " " + image + " && mkfs.vfat -F " + std::to_string(im.bits) +
             " " + image)) {
      std::fprintf(stderr, "mkfs.vfat (dosfstools) failed\n");
      result = 1;
      break;
    }
    // Alternate the order so neither side always meets a warm cache first.
    const double theirs1 = fatlabelRate(image, writes / 2);
    const double ours1 = ourRate(image, writes / 2);
    const double ours2 = ourRate(image, writes / 2);
    const double theirs2 = fatlabelRate(image, writes / 2);
    const double synced = ourRate(image, writes / 2, true);
    const double ours = (ours1 + ours2) / 2, theirs = (theirs1 + theirs2) / 2;
    std::printf("%-20s fatVolumeLabel %9.0f writes/s (with fsync %6.0f)   fatlabel %6.0f writes/s   "
                "ratio %.1fx (with fsync %.1fx)\n",
                im.name, ours, synced, theirs, ours / theirs, synced / theirs);
    if (!run("fsck.fat -n " + image)) {
      std::fprintf(stderr, "fsck.fat finds the image damaged\n");
      result = 1;
    }
  }
  run(std::string("rm -rf ") + dir);
  return result;
}
