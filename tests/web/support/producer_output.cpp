/*
 * Runs a streamer's content on a task of its own and collects, through the streamer's pipe,
 * everything it writes; it also lays out files with chosen permission bits.
 */
#include "web/support/producer_output.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace webtest {

std::string produce(HtmlStreamer::Content content, const char* path) {
  HtmlPathStreamer* streamer = new HtmlPathStreamer("TestStream", path);
  streamer->content = content;
  // The pipe's read end is copied out before start(). Reading ends when the writer closes (n ==
  // 0), on an error, or once the deadline has passed, which is checked between reads.
  const int readFd = streamer->readFd;
  EXPECT_GE(readFd, 0);
  EXPECT_GT(streamer->start(kStreamerStack), 0);
  std::string out;
  char buffer[4096];
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    const ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(readFd);
  return out;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

}  // namespace webtest
