/*
 * Tests AppCommitEffects on the simulated board. Committing parameters switches port power outputs
 * and the relay. On board 278 it feeds the status display with the link state, default code, power
 * state and card state. It also mirrors saved parameters to a card mounted read-write and drives
 * the address LED patterns. The fixture installs the effects object as the commit handler, over an
 * interface whose PHY link registers are faked. Each commit is a setParam followed by
 * resetModified, so marks from one step do not leak into the next.
 */
#include "app/services/appcommiteffects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/board/statusdisplay.h"
#include "app/support/boardtestenv.h"
#include "maint/storage/removablemedium.h"
#include "maint/storage/slotinfolog.h"
#include "net/address/addressled.h"
#include "params/identity/productparams.h"
#include "net/interface/linkstate.h"
#include "net/interface/netinterface.h"

namespace {

// Builds a line in the simulator log's form, for example ("off", 0x8) gives "outputs off
// 0x00000008".
std::string outputText(const char* onOff, uint32_t mask) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "outputs %s 0x%08x", onOff, mask);
  return buf;
}

// PHY status registers with a link bit per PHY; counts the reads.
class FakeLinkRegisters : public LinkRegisterSource {
 public:
  // Counts every call, even failing ones, so a test can tell whether the link was asked at all.
  // Only the status register of PHYs 0 to 31 answers; anything else returns 0.
  int readRegister(NetInterface&, int phy, int reg, uint16_t* value) override {
    ++reads;
    // The range check keeps the shift 1u << phy inside the 32-bit mask.
    if (reg != kPhyStatusRegister || phy < 0 || phy >= 32) return 0;
    *value = (linkedPhys & (1u << phy)) ? kPhyStatusLink : 0;
    return 1;
  }
  std::atomic<uint32_t> linkedPhys{0};
  std::atomic<int> reads{0};
};

class AppCommitEffectsTest : public BoardTestEnv {
 protected:
  void SetUp() override {
    BoardTestEnv::SetUp();
    lan_.setName("eth0");
    lan_.setLinkRegisterSource(&links_);
    paramStore.resetModified();  // marks left by earlier changes
    // The effects object is built only after the marks are cleared, and then registered, so no
    // earlier change reaches it.
    effects_.reset(new AppCommitEffects(*device_, &lan_));
    setCommitEffects(effects_.get());
  }

  void TearDown() override {
    // The handlers are unregistered before effects_ is destroyed, so no commit or LED request
    // reaches the freed object.
    setCommitEffects(nullptr);
    setAddressLedDevice(nullptr);
    effects_.reset();
    lan_.closeSocket();
    BoardTestEnv::TearDown();
  }

  void openAndStartBoard() {
    ASSERT_TRUE(device_->open());
    ASSERT_TRUE(device_->startUp(nullptr));
    // The log is cleared so start-up's own outputs do not show up in a test's expectations.
    sim_->clearLog();
  }

  // The parameter, visible whatever the model hides.
  void unhide(const char* key) {
    Param* p = param(key);
    if (!p) return;
    remember(p);
    p->removeFlags(PF_HIDDEN);
  }

  // Sets and commits in one step, as a settings form does.
  void commit(const char* key, const char* value) {
    setParam(key, value);
    paramStore.resetModified();
  }

  std::vector<std::string> outputLog() {
    std::vector<std::string> out;
    for (const SimBoard::LogEntry& e : logWith("outputs ")) out.push_back(e.text);
    return out;
  }

  NetInterface lan_;
  FakeLinkRegisters links_;
  std::unique_ptr<AppCommitEffects> effects_;
};

TEST_F(AppCommitEffectsTest, PortPowerCommitSwitchesThatPortsOutput) {
  openAndStartBoard();
  for (const char* key : {"zov_poff_1", "zov_poff_2", "zov_poff_4", "zov_poff_5"}) unhide(key);
  struct Case {
    const char* key;
    const char* value;
    std::vector<std::string> outputs;
  };
  // A power-off parameter set to "on" switches its port's output off, using bit N-1 for port N.
  // For example, zov_poff_4 gives mask 0x8. Port 5 lies beyond the board's outputs and logs
  // nothing.
  const Case cases[] = {
      {"zov_poff_2", "on", {outputText("off", 0x2)}},
      {"zov_poff_2", "off", {outputText("on", 0x2)}},
      {"zov_poff_4", "on", {outputText("off", 0x8)}},
      {"zov_poff_1", "on", {outputText("off", 0x1)}},
      {"zov_poff_5", "on", {}},  // beyond the board's four ports
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    sim_->clearLog();
    commit(c.key, c.value);
    EXPECT_EQ(outputLog(), c.outputs);
  }
  // Afterwards port 1 is off, port 2 is on again after its "off" commit, and port 4 is off. Output
  // indexes count from 0.
  EXPECT_FALSE(sim_->outputOn(0));
  EXPECT_TRUE(sim_->outputOn(1));
  EXPECT_FALSE(sim_->outputOn(3));
}

TEST_F(AppCommitEffectsTest, RelayFollowsTheRelayParameters) {
  // The relay feature is set before the board starts.
  setParam("sw_features", std::to_string(FEATURE_RELAY).c_str());
  openAndStartBoard();
  for (const char* key : {"relay_ctrl", "relay_on"}) unhide(key);
  commit("relay_ctrl", "fix");
  commit("relay_on", "off");
  sim_->clearLog();

  // The relay output is active low: "on" switches output 29 off.
  commit("relay_on", "on");
  // Output 29 is mask 0x20000000.
  EXPECT_EQ(outputLog(), (std::vector<std::string>{outputText("off", 1u << 29)}));
  EXPECT_FALSE(sim_->outputOn(29));

  sim_->clearLog();
  // Changing only relay_ctrl to "eve" switches output 29 back on, even though relay_on is still
  // "on".
  commit("relay_ctrl", "eve");
  EXPECT_EQ(outputLog(), (std::vector<std::string>{outputText("on", 1u << 29)}));
  EXPECT_TRUE(sim_->outputOn(29));
}

TEST_F(AppCommitEffectsTest, OnlyBoard278HasTheDisplay) {
  EXPECT_FALSE(effects_->hasDisplay());
  // The display exists only once the product is 278.
  setProduct(278, 353, 0);
  EXPECT_TRUE(effects_->hasDisplay());
}

TEST_F(AppCommitEffectsTest, LinkDisplayAsksTheLinkState) {
  setProduct(278, 353, 0);
  // With PHY addresses 4 and 0, the link mask has bit 4 (0x10) and bit 0 (0x01).
  productParams().phy0_addr = 4;  // two PHYs: 4 and 0, a good link is 0x11
  ASSERT_TRUE(device_->open());
  unhide("disp_lnk");
  ASSERT_EQ(lan_.openSocket(), 1);
  struct Case {
    const char* what;
    uint32_t linkedPhys;
    bool e5Listed;
  };
  const Case cases[] = {
      {"both PHYs linked", 0x11, false},
      {"PHY 0 without link", 0x10, true},
      {"no link at all", 0x0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Turning disp_lnk off first removes E5 from slot 0, so each case starts clear and its "on"
    // commit asks the link again.
    commit("disp_lnk", "off");
    EXPECT_EQ(device_->statusDisplay()->slot(0).first, 0) << "E5 removed";
    links_.linkedPhys = c.linkedPhys;
    links_.reads = 0;
    commit("disp_lnk", "on");
    EXPECT_GT(links_.reads.load(), 0);
    // The link state is the mask read from the PHYs. E5 is listed for any mask other than 0x11,
    // for example 0x10 when only PHY 4 is linked.
    EXPECT_EQ(effects_->linkState(), static_cast<int>(c.linkedPhys));
    DisplaySlot slot = device_->statusDisplay()->slot(0);
    EXPECT_EQ(slot.first == 'E' && slot.second == '5', c.e5Listed);
    if (c.e5Listed) {
      EXPECT_EQ(sim_->displayText(), "E5");
    }
  }

  // An interface without a socket cannot be asked: a good link is assumed.
  commit("disp_lnk", "off");
  lan_.closeSocket();
  links_.reads = 0;
  commit("disp_lnk", "on");
  // No register read takes place once the socket is closed.
  EXPECT_EQ(links_.reads.load(), 0);
  EXPECT_EQ(effects_->linkState(), LINK_STATE_GOOD);
  EXPECT_EQ(device_->statusDisplay()->slot(0).first, 0);
}

TEST_F(AppCommitEffectsTest, DefaultCodeAndPowerStateReachTheDisplay) {
  setProduct(278, 353, 0);
  ASSERT_TRUE(device_->open());
  unhide("disp_def");
  commit("disp_def", "AB");
  EXPECT_EQ(sim_->displayText(), "AB");

  // Supply 2 failed: the power state has bit 1, and disp_pwr shows "E1".
  sim_->setInputs(0x1);
  device_->statusDisplay()->poll();
  EXPECT_EQ(effects_->displayPowerState(), DISP_PSU2_FAILED);

  // A frozen display (restart running) keeps its text, and its frozen bit
  // is no failed supply.
  sim_->setInputs(0x3);
  device_->statusDisplay()->poll();
  // The display is frozen with the text "RS" before disp_pwr is toggled, so the commit cannot
  // overwrite it.
  ASSERT_TRUE(device_->statusDisplay()->show('R', 'S', DISP_FREEZE | DISP_BLINK));
  EXPECT_EQ(effects_->displayPowerState(), 0);
  unhide("disp_pwr");
  commit("disp_pwr", "off");
  commit("disp_pwr", "on");
  EXPECT_EQ(sim_->displayText(), "RS");
}

TEST_F(AppCommitEffectsTest, TheCardMirrorFollowsTheMediumState) {
  EXPECT_EQ(effects_->storageMediumState(), 0);
  setParam("sw_features", std::to_string(FEATURE_SDBACKUP).c_str());
  unhide("autoSync");
  setParam("autoSync", "on");
  // The card's directory under the test root is the mirror's destination.
  ASSERT_EQ(::mkdir(mapPath("/var/slot1").c_str(), 0755), 0);
  // No medium: a save never mirrors to the card.
  EXPECT_EQ(paramStore.save("/etc/params.dat"), 0);
  EXPECT_TRUE(exists("/etc/params.dat"));
  EXPECT_FALSE(exists("/var/slot1/params.dat"));
  // A card mounted read-write gets the file and the information file.
  removableMedium.setState(MEDIUM_READ_WRITE);
  EXPECT_EQ(effects_->storageMediumState(), MEDIUM_READ_WRITE);
  // The information log is reset so this save writes its file again.
  resetSlot1InfoLogForTesting();
  EXPECT_EQ(paramStore.save("/etc/params.dat"), 0);
  EXPECT_TRUE(exists("/var/slot1/params.dat"));
  char log[300];
  // The information file is named after the device's default name.
  std::snprintf(log, sizeof log, "/var/slot1/%s.log", productParams().default_name);
  EXPECT_TRUE(exists(log));
  removableMedium.resetForTesting();
}

// The card's states on board 278's display: the codes listed, blinking,
// and published in disp_erVals.
TEST_F(AppCommitEffectsTest, TheCardStatesReachTheDisplay) {
  setProduct(278, 353, 0);
  openAndStartBoard();
  for (const char* key : {"disp_sdc", "autoSync"}) {
    unhide(key);
    setParam(key, "on");
  }
  // The published list starts empty, so each step's value comes from the card state alone.
  setParam("disp_erVals", "");
  StatusDisplay* display = device_->statusDisplay();
  ASSERT_NE(display, nullptr);
  // Lists the codes in slot order, each followed by '*' when it blinks. For example, a blinking E2
  // gives "E2* ".
  auto listed = [&] {
    std::string codes;
    for (int i = 0; i < DISPLAY_SLOTS; ++i) {
      const DisplaySlot slot = display->slot(i);
      if (slot.first) codes += std::string{slot.first, slot.second} + ((slot.flags & DISP_BLINK) ? "* " : " ");
    }
    return codes;
  };
  const struct {
    int state;
    const char* codes;
    const char* published;
  } steps[] = {
      {MEDIUM_UNUSABLE, "E2* ", "E2"},
      {MEDIUM_READ_ONLY, "E3* ", "E3"},
      {MEDIUM_ABSENT, "E4* ", "E4"},
      {MEDIUM_READ_WRITE, "", "E4"},  // removing leaves the published list
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.state);
    removableMedium.setState(step.state);
    EXPECT_EQ(listed(), step.codes);
    Param* published = param("disp_erVals");
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->savedText(), step.published);
  }
  removableMedium.resetForTesting();
}

TEST_F(AppCommitEffectsTest, AddressLedHandlerShowsTheAddressPatterns) {
  openAndStartBoard();
  setAddressLedDevice(device_.get());
  // Address 1 gives bits 0x5 and address 0 gives 0x15. The third call, made with no device set,
  // logs nothing, so exactly two patterns appear.
  showAddressLed(1);
  showAddressLed(0);
  setAddressLedDevice(nullptr);
  showAddressLed(1);  // no handler: nothing shown
  std::vector<std::string> shown;
  for (const SimBoard::LogEntry& e : logWith("pattern ")) shown.push_back(e.text);
  EXPECT_EQ(shown, (std::vector<std::string>{"pattern mask=0x2 bits=0x5 length=0x3ff repeat=1 period=250",
                                             "pattern mask=0x2 bits=0x15 length=0x3ff repeat=1 period=250"}));
}

}  // namespace
