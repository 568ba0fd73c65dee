// "/info/dir" of a directory of 10,000 files (its producer and pipe, read
// to the end) against `ls -ln --time-style='+%Y-%m-%d %T%z'` of the same
// directory, which does the same lstat and formatting work, in the same
// run (rounds alternating, each side keeping its best round).
//
//   bench_info_dir [files]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/file/paths.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/infocontent.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

size_t listing(const char* path) {
  HtmlPathStreamer* streamer = new HtmlPathStreamer("DirStream", path);
  streamer->content = streamDirectoryListing;
  // The pipe's read end is taken before start and closed below once the loop ends; if start fails,
  // the whole benchmark exits with status 1.
  const int fd = streamer->readFd;
  if (streamer->start(kStreamerStack) < 0) std::exit(1);
  size_t total = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  // Bytes are only counted, so the output is drained and its size can be printed; a read error
  // ends the loop just as end of file does.
  return total;
}

size_t ls(const std::string& dir) {
  // The directory is wrapped in single quotes for the shell that popen runs.
  const std::string command = "ls -ln --time-style='+%Y-%m-%d %T%z' '" + dir + "'";
  // popen runs the command through /bin/sh, so this side's time includes starting a shell as well
  // as ls.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  size_t total = 0;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) total += n;
  ::pclose(pipe);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument, and then no files are made.
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  // mkdtemp rewrites the X's in place, which is why this is a writable array and not a pointer to
  // a literal.
  char root[] = "/tmp/benchdir.XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  // listing is later passed only "/var/many", while the files go under root plus that path;
  // setDataRoot is called before either.
  setDataRoot(root);
  const std::string dir = std::string(root) + "/var/many";
  std::filesystem::create_directories(dir);
  // Each file holds its own index as text, so file42 holds "42"; the temporary stream closes at
  // the end of the statement.
  for (int i = 0; i < files; ++i) std::ofstream(dir + "/file" + std::to_string(i)) << i;

  // Starting each best at 1e9 seconds means the first round's time always replaces it.
  double bestList = 1e9, bestLs = 1e9;
  size_t listBytes = 0, lsBytes = 0;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    listBytes = listing("/var/many");
    bestList = std::min(bestList, seconds(start));
    start = Clock::now();
    lsBytes = ls(dir);
    bestLs = std::min(bestLs, seconds(start));
  }
  // The rate is ls time over listing time: a 40 ms listing against a 20 ms ls prints 0.50x.
  std::printf("/info/dir: %.1f ms for %d files (%zu bytes), %.0f files/s; ls -ln: %.1f ms (%zu bytes), %.0f files/s; "
              "rate %.2fx of ls (goal at least 0.5x)\n",
              bestList * 1e3, files, listBytes, files / bestList, bestLs * 1e3, lsBytes, files / bestLs,
              bestLs / bestList);
  std::filesystem::remove_all(root);
  return 0;
}
