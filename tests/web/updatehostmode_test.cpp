// Updates of the program in host mode, uploaded with curl from this host
// as an administrator's machine would: refusals leave the flash stand-in
// alone, a software archive restarts with exit code 1 into its version, a
// firmware image restarts with exit code 2 and lies on the flash stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "maint/support/tarblocks.h"
#include "maint/support/updateimage.h"
#include "support/shell_command.h"
#include "web/support/hostmode_program.h"

namespace {

using webtest::eventuallyWithin;
using webtest::HostModeProgram;

// The identity of model p353 (tests/fixtures/identity/p353).
constexpr uint32_t kCompat = 0xa0;
constexpr uint32_t kLevel = 3;
constexpr uint32_t kSoftwareId = 11;

class UpdateHostMode : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = HostModeProgram::missingFor({"/usr/bin/snmpget", "/usr/bin/curl", "/usr/bin/sha256sum"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(program_.launch()) << program_.failure();
    scratch_ = program_.root() + "/../" + program_.ns() + "-images";
    std::filesystem::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_, ignored);
  }

  std::string imageFile(const std::string& name, const std::string& image) {
    const std::string file = scratch_ + "/" + name;
    std::ofstream(file, std::ios::binary) << image;
    return file;
  }
  std::string upload(const std::string& file) {
    // As the device's own page does, the upload names the device as its referrer.
    return program_.get("/maintenance/updatecheck.html",
                        "-e http://" + program_.address() + "/ -F updatefile=@" + file);
  }
  std::string flashDigest() { return commandOutput("sha256sum < " + program_.root() + "/dev/mtdblock2"); }
  // Polls the update page until it shows text.
  bool updatePageShows(const std::string& text, std::string* page) {
    return eventuallyWithin(60, [&] {
      *page = program_.get("/maintenance/update.html");
      return page->find(text) != std::string::npos;
    });
  }

  UpdateImageSpec firmware(const std::string& payload) {
    UpdateImageSpec spec;
    spec.compat = kCompat;
    spec.level = kLevel;
    spec.payload = payload;
    return spec;
  }

  HostModeProgram program_;
  std::string scratch_;
};

TEST_F(UpdateHostMode, RefusalsThenSoftwareThenFirmware) {
  std::ofstream(program_.root() + "/dev/mtdblock2", std::ios::binary) << std::string(4096, 'O');
  const std::string before = flashDigest();
  std::string page;

  // A header that claims more payload than the file holds: no task.
  std::string cut = makeUpdateImage(firmware(std::string(5000, 'c')));
  cut.resize(cut.size() - 100);
  page = upload(imageFile("cut.img", cut));
  EXPECT_NE(page.find("Unrecognizable update file"), std::string::npos) << page.substr(0, 600);
  EXPECT_EQ(program_.inNamespace("ls /proc/" + std::to_string(program_.programPid()) + "/task/*/comm | xargs cat | grep -c 'Flash Warden'"),
            "0\n");

  // A wrong CRC, another product: the task refuses and writes nothing.
  UpdateImageSpec badCrc = firmware(std::string(5000, 'b'));
  badCrc.wrongCrc = true;
  upload(imageFile("crc.img", makeUpdateImage(badCrc)));
  EXPECT_TRUE(updatePageShows("Error:7 Done:0", &page)) << page.substr(0, 800);
  UpdateImageSpec foreign = firmware(std::string(5000, 'f'));
  foreign.compat = 0x100;
  upload(imageFile("foreign.img", makeUpdateImage(foreign)));
  EXPECT_TRUE(updatePageShows("incompatible firmware id", &page)) << page.substr(0, 800);
  EXPECT_EQ(flashDigest(), before);

  // Software 5.3.0: exit code 1, and after the restart the agent reports it.
  UpdateImageSpec sw;
  sw.type = ImageHeader::kTypeSoftware;
  sw.compat = kCompat;
  sw.softwareId = kSoftwareId;
  sw.version = 5;
  sw.release = 3;
  sw.subrelease = 0;
  sw.payload = tarMember({"/flash/web/hello.txt", "hello"}) + tarEnd();
  int restarts = program_.restarts();
  page = upload(imageFile("sw.img", makeUpdateImage(sw)));
  EXPECT_NE(page.find("Update file is verified."), std::string::npos) << page.substr(0, 600);
  ASSERT_TRUE(program_.waitForRestartAfter(restarts)) << program_.failure();
  EXPECT_NE(program_.log().find("hostmode: exit 1"), std::string::npos);
  std::ifstream hello(program_.root() + "/flash/web/hello.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(hello), std::istreambuf_iterator<char>()), "hello");
  std::string descr;
  EXPECT_TRUE(eventuallyWithin(30, [&] {
    descr = commandOutput("snmpget -v2c -t 1 -r 0 -c tavrin " + program_.address() + " 1.3.6.1.2.1.1.1.0");
    return descr.find("SW 5.3.0") != std::string::npos;
  })) << descr;

  // Firmware, uploaded twice at once: one update runs, the other upload is
  // refused; the progress pages lead to the restart with exit code 2.
  const std::string image = makeUpdateImage(firmware(std::string(300000, 'W')));
  const std::string file = imageFile("fw.img", image);
  restarts = program_.restarts();
  std::string answers[2];
  std::thread a([&] { answers[0] = upload(file); });
  std::thread b([&] { answers[1] = upload(file); });
  a.join();
  b.join();
  int started = 0, refused = 0;
  for (const std::string& answer : answers) {
    if (answer.find("Update file is verified.") != std::string::npos) ++started;
    if (answer.find("Unrecognizable update file") != std::string::npos) ++refused;
  }
  EXPECT_EQ(started, 1) << answers[0].substr(0, 400) << "\n" << answers[1].substr(0, 400);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(updatePageShows("The device is restarting.", &page)) << page.substr(0, 800);
  ASSERT_TRUE(program_.waitForRestartAfter(restarts)) << program_.failure();
  EXPECT_NE(program_.log().find("hostmode: exit 2"), std::string::npos);
  EXPECT_TRUE(runQuietly("cmp " + file + " " + program_.root() + "/dev/mtdblock2"));
}

}  // namespace
