// The update pages through the request engine: uploads start the update
// task, the progress page follows it, refusals start nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "maint/hooks.h"
#include "maint/update/updatestatus.h"
#include "params/identity/firmwareparams.h"
#include "params/identity/productparams.h"
#include "web/pages/pagehandlers.h"
#include "web/support/settings_fixture.h"
#include "maint/support/updateimage.h"

namespace webtest {
namespace {

// Drives the update pages through the fixture's request engine, using hooks that record the update
// task's restart and exit code, and checks the rendered templates, the update state and the flash
// file dev/mtdblock2. SetUp fixes the product identity that firmware() images match, installs the
// hooks and writes templates that print the page fields between brackets. Each test uploads one
// multipart request. waitForUpdateEnd must run before flash or hook results are checked, since the
// Flash Warden task goes on after the upload is answered. updateRestarts and updateExitCode are
// shared with the hooks, so SetUp zeroes them.
std::atomic<int> updateRestarts{0};
std::atomic<int> updateExitCode{0};

// The second entry stores the exit code it is given, the third counts its calls and returns true,
// and the first is left null.
const UpdateHooks kHooks = {nullptr, [](int code) { updateExitCode = code; },
                            [](int) {
                              ++updateRestarts;
                              return true;
                            }};

class UpdatePages : public SettingsFixture {
 protected:
  // Both update.html and updater.html go to handleUpdatePage, which answers with either template,
  // and uploads post to updatecheck.html.
  std::vector<PageRow> rowsForTest() const override {
    return {
        {"soSimple", 0, PAGE_RAW, 0, nullptr, nullptr},
        {"/index.html", 0, PAGE_TEMPLATE, 0, nullptr, nullptr},
        {"/start.html", 2, PAGE_TEMPLATE, 1, nullptr, nullptr},
        {"/maintenance/update.html", 3, PAGE_TEMPLATE, 1, handleUpdatePage, nullptr},
        {"/maintenance/updater.html", 3, PAGE_TEMPLATE, 1, handleUpdatePage, nullptr},
        {"/maintenance/updatecheck.html", 3, PAGE_TEMPLATE, 0, handleUpdateCheck, nullptr},
    };
  }
  void SetUp() override {
    SettingsFixture::SetUp();
    savedProduct_ = productParams();
    savedFirmware_ = firmwareParams();
    // These values match firmware(): compat 0x88 and level 3, which the finished page shows as
    // firmware 88.3.
    productParams().compat_id = 0x88;
    productParams().software_id = 11;
    firmwareParams().compat_level = 3;
    // The update status and the counters are process-wide, so each test starts from the idle
    // state.
    resetUpdateStatus();
    updateRestarts = 0;
    updateExitCode = 0;
    setUpdateHooks(&kHooks);
    // Each template prints DisplayMsg, FlasherInfo and DonePerCent between bars, so one string
    // matches all three fields at once.
    writeTemplate("maintenance/update.html", "UPDATE[{?DisplayMsg}|{?FlasherInfo}|{DonePerCent}] {MetaAutoRefresh}");
    writeTemplate("maintenance/updater.html", "UPDATER[{?DisplayMsg}|{?FlasherInfo}|{DonePerCent}] {MetaAutoRefresh}");
    // The task writes its image to dev/mtdblock2 under the data root.
    std::filesystem::create_directories(dir_ + "/dev");
    std::filesystem::create_directories(dir_ + "/flash");
  }
  void TearDown() override {
    // Waiting first lets a running task end before its hooks are unset and the identity restored.
    waitForUpdateEnd();
    setUpdateHooks(nullptr);
    productParams() = savedProduct_;
    firmwareParams() = savedFirmware_;
    resetUpdateStatus();
    SettingsFixture::TearDown();
  }

  static std::string uploadImage(const std::string& image) {
    // The body is one part named updatefile with boundary XyZ. Content-Length counts the whole
    // part, the image and the closing boundary included.
    const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"updatefile\"; filename=\"image.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" + image + "\r\n--XyZ--\r\n";
    // From the device's own page (the fixture's clients connect to 127.0.0.1).
    return "POST /maintenance/updatecheck.html HTTP/1.0\r\nOrigin: http://127.0.0.1\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + std::to_string(part.size()) + "\r\n\r\n" + part;
  }

  void waitForUpdateEnd() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      const int state = updateState.load();
      // The update has ended once its state is an end state and no Flash Warden task is left.
      // Checking both keeps the caller from going on while the task still exists.
      if ((state <= UPDATE_ERROR || state == UPDATE_RESTART) && countTasks("Flash Warden") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After 30 seconds of 5 ms polls the test is marked failed but goes on.
    ADD_FAILURE() << "the update did not end";
  }

  UpdateImageSpec firmware(const std::string& payload) {
    UpdateImageSpec spec;
    spec.compat = 0x88;
    spec.level = 3;
    spec.payload = payload;
    return spec;
  }

  std::string flashContent() {
    std::ifstream in(dir_ + "/dev/mtdblock2", std::ios::binary);
    // An absent file reads as an empty string, which RefusedUploadsStartNoTask relies on never
    // matching an image.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  ProductParams savedProduct_;
  FirmwareParams savedFirmware_;
};

TEST_F(UpdatePages, FirmwareUploadFollowedToTheRestart) {
  const std::string image = makeUpdateImage(firmware(std::string(70000, 'F')));
  const std::string answer = bodyOf(exchange(uploadImage(image)));
  // The upload's own answer is already the progress template, with the verified message and a
  // refresh to updater_en.html.
  EXPECT_NE(answer.find("UPDATER[Update file is verified. Please wait...|"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/maintenance/updater_en.html"), std::string::npos) << answer;
  waitForUpdateEnd();
  // The flash holds the whole image, header included, not only its payload.
  EXPECT_EQ(flashContent(), image);
  EXPECT_EQ(updateRestarts.load(), 1);
  EXPECT_EQ(updateExitCode.load(), 2);
  const std::string done = bodyOf(get("/maintenance/update.html"));
  // Once the device is restarting, the page shows the firmware identity, and DonePerCent stays at
  // 96 rather than 100.
  EXPECT_NE(done.find("UPDATER[The device is restarting.|firmware 88.3|96]"), std::string::npos) << done;
  EXPECT_NE(done.find("/start_en.html"), std::string::npos) << done;
}

TEST_F(UpdatePages, RefusedUploadsStartNoTask) {
  std::string shortFile = makeUpdateImage(firmware("payload"));
  // Cutting 3 bytes leaves a header that claims more payload than the file holds.
  shortFile.resize(shortFile.size() - 3);  // the header claims more than the file holds
  struct Case {
    const char* what;
    std::string image;
  } cases[] = {
      {"payload missing", shortFile},
      {"shorter than a header", std::string(100, 'N')},
      {"foreign magic", makeUpdateImage(firmware("payload")).replace(0, 4, "ABCD")},
  };
  for (const Case& c : cases) {
    const std::string answer = bodyOf(exchange(uploadImage(c.image)));
    EXPECT_NE(answer.find("WAIT[Unrecognizable update file: the file is wrong or corrupted.]"), std::string::npos)
        << c.what << answer;
    EXPECT_NE(answer.find("/maintenance/update_en.html"), std::string::npos) << c.what;
    // A refusal at upload leaves the state idle and starts no task, so the flash file is never
    // created.
    EXPECT_EQ(updateState.load(), UPDATE_IDLE) << c.what;
    EXPECT_EQ(countTasks("Flash Warden"), 0) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/dev/mtdblock2"));
}

TEST_F(UpdatePages, VerificationFailuresShowTheirStateOnTheUploadPage) {
  struct Case {
    const char* what;
    UpdateImageSpec spec;
    const char* shown;
  } cases[] = {
      {"wrong CRC", [&] { auto s = firmware("payload"); s.wrongCrc = true; return s; }(),
       "UPDATE[Update : Error:7 Done:0||0]"},
      {"another product", [&] { auto s = firmware("payload"); s.compat = 0x100; return s; }(),
       "UPDATE[Update incompatible firmware id: Error:255 Done:0|incompatible firmware id|0]"},
  };
  for (const Case& c : cases) {
    // These images pass the upload check, so the answer is the progress template, and the task
    // itself then refuses them. The update page shows error 7 for a wrong CRC, and 255 with its
    // text for a foreign compat id.
    const std::string answer = bodyOf(exchange(uploadImage(makeUpdateImage(c.spec))));
    EXPECT_NE(answer.find("UPDATER["), std::string::npos) << c.what << answer;
    waitForUpdateEnd();
    const std::string page = bodyOf(get("/maintenance/update.html"));
    EXPECT_NE(page.find(c.shown), std::string::npos) << c.what << page;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/dev/mtdblock2")) << c.what;
    // A refused image requests no restart.
    EXPECT_EQ(updateRestarts.load(), 0) << c.what;
  }
}

// p <= 0 renders the row's own template, a higher one the progress page;
// the percentage is never the engine's answer kind (9 would be a raw file).
TEST_F(UpdatePages, ProgressDecidesThePage) {
  struct Case {
    int state;
    int progress;
    const char* shown;
  } cases[] = {
      {UPDATE_IDLE, 0, "UPDATE[Idle (ready for update)||0]"},
      {UPDATE_VERIFYING, 0, "UPDATE[Update in progress: 0&#37; done. Please wait...||0]"},
      {UPDATE_WORKING, 9, "UPDATER[Update in progress: 9&#37; done. Please wait...||9]"},
      {UPDATE_WORKING, 100, "UPDATER[Update in progress: 98&#37; done. Please wait...||96]"},
      {UPDATE_WAITING_FOR_RESTART, 100, "UPDATER[Update in progress: 99&#37; done. Please wait...||96]"},
      {UPDATE_ALIVE, 0, "UPDATE[Update is starting. Please wait...||0]"},
  };
  for (const Case& c : cases) {
    // State and progress are set by hand, with no task running.
    updateState = c.state;
    updateProgress = c.progress;
    const std::string page = bodyOf(get("/maintenance/update.html"));
    EXPECT_NE(page.find(c.shown), std::string::npos) << c.state << " " << c.progress << "\n" << page;
    // For states from UPDATE_ALIVE upward, the page must also refresh to update_en.html.
    if (c.state >= UPDATE_ALIVE) {
      EXPECT_NE(page.find("/maintenance/update_en.html"), std::string::npos) << page;
    }
  }
  // Leaves the idle state, rather than one set by hand, for TearDown's waitForUpdateEnd.
  resetUpdateStatus();
}

TEST_F(UpdatePages, TwoUploadsAtOnceStartOneUpdate) {
  const std::string image = makeUpdateImage(firmware(std::string(200000, 'T')));
  // The descriptor count taken here lets the test check that both uploads' connections are closed
  // afterwards.
  const int before = openDescriptors();
  std::string answers[2];
  std::thread a([&] { answers[0] = bodyOf(exchange(uploadImage(image))); });
  std::thread b([&] { answers[1] = bodyOf(exchange(uploadImage(image))); });
  a.join();
  b.join();
  waitForUpdateEnd();
  int started = 0, refused = 0;
  for (const std::string& answer : answers) {
    // Exactly one upload must be verified and the other refused with the unrecognizable-file
    // message.
    if (answer.find("UPDATER[Update file is verified") != std::string::npos) ++started;
    if (answer.find("WAIT[Unrecognizable update file") != std::string::npos) ++refused;
  }
  EXPECT_EQ(started, 1) << answers[0] << "\n" << answers[1];
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(updateRestarts.load(), 1);
  EXPECT_EQ(flashContent(), image);
  // Both uploads are closed: the task's and the refused request's.
  EXPECT_EQ(openDescriptorsSettledAt(before), before);
}

}  // namespace
}  // namespace webtest
