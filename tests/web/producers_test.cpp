// Producers: the streamer's pipe writes, the file and parameter content
// functions, and the download pages that start them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "params/identity/productparams.h"
#include "web/pages/htmlstreamer.h"
#include "web/pages/pagehandlers.h"
#include "web/pages/streamcontent.h"
#include "web/support/producer_output.h"
#include "web/support/settings_fixture.h"

namespace webtest {
namespace {

// The streamer itself, without a task: its pipe, its writes and printf.
TEST(HtmlStreamerWrites, PrintfIsCutAtTheBufferAndWritesCountBytes) {
  // A streamer with no task: the test reads the pipe's read end, readFd, directly, and closes it
  // at the end.
  HtmlPathStreamer streamer("TestStream", nullptr);
  ASSERT_GE(streamer.readFd, 0);
  EXPECT_EQ(streamer.path(), nullptr);
  const std::string longText(6000, 'x');
  // The 6002-character text is cut to the streamer's text buffer less its terminator, so
  // totalBytes grows by kStreamerTextSize - 1 while printf still returns 0.
  EXPECT_EQ(streamer.printf("<%s>", longText.c_str()), 0);
  EXPECT_EQ(streamer.totalBytes, kStreamerTextSize - 1);
  EXPECT_EQ(streamer.write("abc", 3), 0);
  // Writes add their full length: kStreamerTextSize - 1 + 3 = kStreamerTextSize + 2.
  EXPECT_EQ(streamer.totalBytes, kStreamerTextSize + 2);
  std::string got(kStreamerTextSize + 8, '\0');
  // The read buffer is 8 bytes larger than expected, so any surplus in the pipe would show as a
  // larger count.
  const ssize_t n = ::read(streamer.readFd, &got[0], got.size());
  ASSERT_EQ(n, kStreamerTextSize + 2);
  EXPECT_EQ(got.substr(0, 2), "<x");
  // The last kept 'x' sits directly before "abc", so the cut dropped the rest of the x's and the
  // closing '>'.
  EXPECT_EQ(got.substr(kStreamerTextSize - 2, 4), "xabc");
  ::close(streamer.readFd);
}

TEST(HtmlStreamerWrites, AReaderThatStopsOrLeavesEndsTheWrites) {
  {
    // Nobody reads: the pipe fills and the write gives up after its wait.
    HtmlPathStreamer streamer("TestStream", nullptr);
    // Within the 50 ms wait the 1 MiB block cannot fit into a pipe nobody reads, so write fails
    // after a partial count, which lies strictly between 0 and the block size.
    streamer.setWriteWaitMs(50);
    const std::string block(1 << 20, 'y');
    EXPECT_EQ(streamer.write(block.data(), static_cast<int>(block.size())), -1);
    EXPECT_GT(streamer.totalBytes, 0);
    EXPECT_LT(streamer.totalBytes, 1 << 20);
    ::close(streamer.readFd);
  }
  {
    // The reader has gone (a running producer blocks SIGPIPE; here the
    // test does it for its own thread).
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // SIGPIPE is blocked for this thread so that writing to the closed pipe returns -1 instead of
    // ending the test process.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    HtmlPathStreamer streamer("TestStream", nullptr);
    ::close(streamer.readFd);
    EXPECT_EQ(streamer.write("gone", 4), -1);
    timespec none = {0, 0};
    // The pending SIGPIPE is taken before the old mask is restored; otherwise it would be
    // delivered as soon as it was unblocked.
    sigtimedwait(&pipeSignal, nullptr, &none);  // take the pending signal
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
}

// The fixture's page table routes each download path to serveDownload, including /bin/other.pem,
// so unknown downloads reach the producer.
class Producers : public SettingsFixture {
 protected:
  std::vector<PageRow> rowsForTest() const override {
    return {
        {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
        {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
        {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
        {"/txt/parameters.txt", 3, PAGE_RAW, 1, serveDownload, nullptr},
        {"/txt/hidden.txt", 3, PAGE_RAW, 1, serveDownload, nullptr},
        {"/bin/parameters", 3, PAGE_RAW, 1, serveDownload, nullptr},
        {"/bin/cert_req.pem", 3, PAGE_RAW, 1, serveDownload, nullptr},
        {"/bin/cert_self.pem", 3, PAGE_RAW, 1, serveDownload, nullptr},
        {"/bin/cert_forg.pem", 3, PAGE_RAW, 1, serveDownload, nullptr},
        {"/bin/cpu.bmp", 0, PAGE_RAW, 0, serveDownload, nullptr},
        {"/bin/other.pem", 3, PAGE_RAW, 1, serveDownload, nullptr},
    };
  }
  void SetUp() override {
    SettingsFixture::SetUp();
    // Product parameters are shared state, so they are saved here and restored in TearDown.
    savedProduct_ = productParams();
    // The default name becomes the prefix of every attachment file name expected in
    // DownloadsByPage.
    std::snprintf(productParams().default_name, sizeof productParams().default_name, "%s", "HUB-35307");
    writeFile(dir_ + "/etc/params.dat", "admin_name=Admin\n", 0600);
  }
  void TearDown() override {
    productParams() = savedProduct_;
    SettingsFixture::TearDown();
  }
  ProductParams savedProduct_;
};

TEST_F(Producers, FileContentOnlyForRegularFilesOthersMayRead) {
  std::string big;
  for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + "\n";  // several 512-byte pieces
  writeFile(dir_ + "/flash/open.pem", big, 0644);
  // Mode 0640 gives others no read right, so this file must be refused.
  writeFile(dir_ + "/flash/private.pem", "secret key", 0640);
  ::mkfifo((dir_ + "/flash/fifo").c_str(), 0666);
  ::chmod((dir_ + "/flash/fifo").c_str(), 0666);
  // A directory is not a regular file and is refused like the FIFO.
  std::filesystem::create_directories(dir_ + "/flash/dir");
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/flash/open.pem", big},
      {"/flash/private.pem", "Access denied"},
      {"/flash/missing.pem", "Access denied"},  // tells nothing about existence
      {"/flash/fifo", "Access denied"},         // would never end
      {"/flash/dir", "Access denied"},
      {"", "Access denied"},
      {nullptr, "Access denied"},
  };
  // produce runs the content function on the path and returns everything it streamed; a null path
  // is refused like any other.
  for (const Case& c : cases) EXPECT_EQ(produce(streamFileContent, c.path), c.expected) << (c.path ? c.path : "null");
}

TEST_F(Producers, ParameterListingsShowTheirParametersAligned) {
  setParam("admin_pwd", "verysecret");
  setParam("admin_name", "Chief");
  const std::string listing = produce(writeParameterListing, "/etc/params.dat");
  // Padded to the longest listed key; secrets masked; lines end in CR LF.
  size_t width = 0;
  size_t pos = 0;
  // Each line ends in CR LF, and its start is found from the previous '\n'. The position of " = "
  // relative to that start must equal the first line's, which proves every key is padded to one
  // width.
  while ((pos = listing.find("\r\n", pos)) != std::string::npos) {
    // For the first line no earlier '\n' exists, so it starts at 0.
    const size_t start = listing.rfind('\n', pos - 1) == std::string::npos ? 0 : listing.rfind('\n', pos - 1) + 1;
    const size_t equals = listing.find(" = ", start);
    ASSERT_NE(equals, std::string::npos) << listing.substr(start, pos - start);
    if (width == 0) width = equals - start;
    EXPECT_EQ(equals - start, width) << listing.substr(start, pos - start);
    pos += 2;
  }
  // A width above 1 rules out lines that begin directly with " = ".
  EXPECT_GT(width, 1u);
  EXPECT_NE(listing.find(" admin_name"), std::string::npos);
  EXPECT_NE(listing.find(" = Chief\r\n"), std::string::npos);
  // The admin_pwd value is shown only as a mask, and its real text never appears anywhere in the
  // listing.
  EXPECT_NE(listing.find(" = ****\r\n"), std::string::npos);
  EXPECT_EQ(listing.find("verysecret"), std::string::npos);
  // Left out: no report (ip_setby), not for SNMP (cpuLoadPoll), volatile (sw_features).
  for (const char* key : {" ip_setby ", " cpuLoadPoll ", " sw_features "})
    EXPECT_EQ(listing.find(key), std::string::npos) << key;

  // The hidden listing holds what the normal one leaves out (cpuLoadPoll) and not what it lists
  // (admin_name).
  const std::string hidden = produce(writeHiddenParameterListing, "/etc/params.dat");
  EXPECT_NE(hidden.find(" cpuLoadPoll "), std::string::npos);
  EXPECT_EQ(hidden.find(" admin_name "), std::string::npos);
  const size_t features = hidden.find(" sw_features ");
  ASSERT_NE(features, std::string::npos);
  // The volatile sw_features line is marked "(temporarily)" and ends in a bare LF, while the
  // cpuLoadPoll line ends in CR LF.
  EXPECT_NE(hidden.find(" (temporarily)\n", features), std::string::npos);
  const size_t poll = hidden.find(" cpuLoadPoll ");
  EXPECT_EQ(hidden.substr(hidden.find('\n', poll) - 1, 2), "\r\n");

  // Without the file, the listing consists of a "sorry, can't open" text followed by a reason.
  std::filesystem::remove(dir_ + "/etc/params.dat");
  EXPECT_EQ(produce(writeParameterListing, "/etc/params.dat").rfind("sorry, can't open /etc/params.dat, reason: ", 0), 0u);
}

// The default name set in SetUp gives the attachment names; text pages carry no
// Content-disposition.
TEST_F(Producers, DownloadsByPage) {
  writeFile(dir_ + "/flash/cert_req.pem", "-----BEGIN CERTIFICATE REQUEST-----\nreq\n", 0644);
  writeFile(dir_ + "/flash/cert_srv.pem", "-----BEGIN CERTIFICATE-----\nself\n", 0644);
  std::filesystem::remove(dir_ + "/flash/cert_fsrv.pem");
  struct Case {
    const char* page;
    const char* type;
    const char* attachment;  // null: none
    const char* body;        // a part of the body
  } cases[] = {
      {"/txt/parameters.txt", "text/plain", nullptr, " admin_name"},
      {"/txt/hidden.txt", "text/plain", nullptr, " cpuLoadPoll"},
      {"/bin/parameters", "application/octet-stream", "HUB-35307_parameters.txt", " admin_name"},
      {"/bin/cert_req.pem", "application/octet-stream", "HUB-35307_certreq.csr", "CERTIFICATE REQUEST-----\nreq\n"},
      {"/bin/cert_self.pem", "application/octet-stream", "HUB-35307_certssc.crt", "CERTIFICATE-----\nself\n"},
      {"/bin/cert_forg.pem", "application/octet-stream", "HUB-35307_certca.pem", "Access denied"},  // missing
      {"/bin/cpu.bmp", "application/octet-stream", "HUB-35307_cpuUsage.bmp", "Access denied"},
  };
  for (const Case& c : cases) {
    const std::string answer = get(c.page);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    // Offset 8 puts " 200 " right after the "HTTP/1.x" version, so even a refused file answers 200
    // and carries "Access denied" in the body.
    EXPECT_EQ(answer.find(" 200 "), 8u) << c.page << head;
    EXPECT_NE(head.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.page << head;
    if (c.attachment != nullptr)
      EXPECT_NE(head.find(std::string("Content-disposition: attachment; filename=") + c.attachment), std::string::npos)
          << c.page << head;
    else
      EXPECT_EQ(head.find("Content-disposition"), std::string::npos) << c.page << head;
    EXPECT_NE(bodyOf(answer).find(c.body), std::string::npos) << c.page << bodyOf(answer);
  }
  // A download page the table does not know.
  EXPECT_NE(bodyOf(get("/bin/other.pem")).find("WAIT[Invalid request.]"), std::string::npos);
  // After the requests end, the loop waits up to 500 × 10 ms = 5 s, so that no GetFileStream
  // producer task outlives the test.
  EXPECT_TRUE(waitForRequestsToEnd());
  for (int i = 0; i < 500 && countTasks("GetFileStream") > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(countTasks("GetFileStream"), 0);
}

}  // namespace
}  // namespace webtest
