/*
 * Tests the status display of a board model with a two-character display: a list of codes in
 * numbered slots, the frames sent for one shown text, freezing, power-supply monitoring and the
 * rotation that `poll` runs. Each test opens the board device from `BoardTestEnv`, which runs over
 * a simulated board, and takes the device's `StatusDisplay`. Results are checked in three places:
 * the slots the display reports, the `disp_erVals` parameter it publishes, and the simulated
 * board's display text, write count, frame and log. Parameters changed through `setParam` are put
 * back by the base class after each test.
 */
#include "app/board/statusdisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/board/gpiodevice.h"
#include "app/support/boardtestenv.h"
#include "params/types/stringparam.h"

namespace {

class StatusDisplayTest : public BoardTestEnv {
 protected:
  void SetUp() override {
    BoardTestEnv::SetUp();
    // Board 278 with product 353 is a model that has the display; `OtherBoardsShowNothing`
    // switches back to board 100, where nothing is shown.
    setProduct(278, 353, 4);
    ASSERT_TRUE(device_->open());
    display_ = device_->statusDisplay();
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    // The power-input hook is a global pointer into `recordInputs`, so it is cleared before the
    // next test can poll with a stale hook.
    setPowerInputEventHook(nullptr);
    BoardTestEnv::TearDown();
  }
  std::string published() {
    Param* p = param("disp_erVals");
    // Reads the saved text, so the test sees what was published, not an edit still pending; `?`
    // stands for a missing parameter.
    return p ? p->savedText() : "?";
  }
  std::string code(int slot) {
    DisplaySlot s = display_->slot(slot);
    // An empty slot has a zero first character and yields an empty string; a filled slot yields
    // its two characters.
    return s.first ? std::string{s.first, s.second} : std::string();
  }
  StatusDisplay* display_ = nullptr;
};

// Collects every input word the display reports through the power-input hook, in the order polls
// saw them.
std::vector<uint32_t> inputWords;
void recordInputs(uint32_t word) { inputWords.push_back(word); }

TEST_F(StatusDisplayTest, CodeSlotsAreAddedOnceRemovedAndPublished) {
  setParam("disp_erVals", "");
  EXPECT_TRUE(display_->show('E', '5', DISP_ADD | DISP_BLINK));
  // Adding a code that is already listed still returns true but does not take a second slot, so E2
  // goes into slot 1.
  EXPECT_TRUE(display_->show('E', '5', DISP_ADD | DISP_BLINK));
  EXPECT_TRUE(display_->show('E', '2', DISP_ADD | DISP_BLINK));
  EXPECT_EQ(code(0), "E5");
  EXPECT_EQ(code(1), "E2");
  EXPECT_EQ(code(2), "");
  // The stored flags keep `DISP_BLINK` but not the `DISP_ADD` request bit.
  EXPECT_EQ(display_->slot(0).flags, DISP_BLINK);
  EXPECT_EQ(published(), "E5, E2");
  // The board shows the text of the latest `show` call, E2, not the first slot.
  EXPECT_EQ(sim_->displayText(), "E2");

  // Removing sends nothing and leaves the published list until it is rewritten.
  int writes = sim_->displayWrites();
  EXPECT_TRUE(display_->show('E', '5', DISP_REMOVE));
  EXPECT_EQ(sim_->displayWrites(), writes);
  EXPECT_EQ(code(0), "");
  EXPECT_EQ(published(), "E5, E2");
  EXPECT_FALSE(display_->show('E', '4', DISP_REMOVE)) << "not listed";

  // A new code takes the first empty slot and the list is published again.
  EXPECT_TRUE(display_->show('E', '3', DISP_ADD));
  // Slot 0, freed by the removal, is the first empty slot, so E3 goes before E2 and the published
  // list is rewritten in slot order.
  EXPECT_EQ(code(0), "E3");
  EXPECT_EQ(published(), "E3, E2");
}

TEST_F(StatusDisplayTest, AFullListRefusesANinthCode) {
  for (int i = 0; i < DISPLAY_SLOTS; ++i)
    EXPECT_TRUE(display_->show('C', static_cast<char>('0' + i), DISP_ADD)) << i;
  // Once all slots hold codes, an unlisted code returns false and the published list keeps its
  // eight entries.
  EXPECT_FALSE(display_->show('C', '8', DISP_ADD));
  EXPECT_EQ(published(), "C0, C1, C2, C3, C4, C5, C6, C7");
  // A listed code still changes its flags.
  EXPECT_TRUE(display_->show('C', '3', DISP_ADD | DISP_BLINK_FAST));
  // Changing the flags of a listed code still works when the list is full.
  EXPECT_EQ(display_->slot(3).flags, DISP_BLINK_FAST);
}

TEST_F(StatusDisplayTest, FrameCarriesPointsAndBlinkParameters) {
  struct Case {
    int flags;
    std::vector<uint32_t> words;
  };
  // Compared with flags 0, a point flag changes one byte of the first word. Blink fills words 1 to
  // 4, and `DISP_BLINK_FAST` gives other values there than plain blink.
  const Case cases[] = {
      {0, {0x44005300, 0, 0, 0, 0}},
      {DISP_POINT_SECOND, {0x4400532e, 0, 0, 0, 0}},
      {DISP_POINT_FIRST | DISP_BLINK, {0x442e5300, 11, 15, 1, 200}},
      {DISP_BLINK | DISP_BLINK_FAST, {0x44005300, 28, 31, 1, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_TRUE(display_->show('D', 'S', c.flags));
    DisplayFrame f = sim_->lastDisplayFrame();
    EXPECT_EQ(std::vector<uint32_t>(f.word, f.word + 5), c.words);
  }
  // When the board refuses the display request, `show` returns false.
  sim_->failRequest(boardreq::kDisplay, true);
  EXPECT_FALSE(display_->show('D', 'S', 0));
}

TEST_F(StatusDisplayTest, FrozenDisplayIgnoresEverythingElse) {
  EXPECT_TRUE(display_->show('E', '5', DISP_ADD));
  // A freezing show is written at once and sets `DISP_FROZEN` in `powerState`; the E5 added before
  // it stays listed.
  EXPECT_TRUE(display_->show('R', 'S', DISP_FREEZE | DISP_BLINK));
  EXPECT_EQ(sim_->displayText(), "RS");
  EXPECT_EQ(display_->powerState() & DISP_FROZEN, DISP_FROZEN);
  int writes = sim_->displayWrites();

  EXPECT_TRUE(display_->show('E', '1', DISP_ADD | DISP_BLINK));
  EXPECT_TRUE(display_->show('D', 'S', 0));
  sim_->setInputs(0);
  // While frozen, `show` still returns true and `poll` still returns 1, but neither writes to the
  // board nor adds a slot.
  EXPECT_EQ(display_->poll(), 1);
  EXPECT_EQ(sim_->displayWrites(), writes);
  EXPECT_EQ(sim_->displayText(), "RS");
  EXPECT_EQ(code(1), "") << "nothing is added while frozen";

  // A later freezing show (an update after a restart request) still shows.
  EXPECT_TRUE(display_->show('D', 'L', DISP_FREEZE | DISP_BLINK));
  EXPECT_EQ(sim_->displayText(), "DL");
}

TEST_F(StatusDisplayTest, OtherBoardsShowNothing) {
  setProduct(100, 0, 4);
  EXPECT_TRUE(display_->show('E', '5', DISP_ADD));
  EXPECT_TRUE(display_->show('R', 'S', DISP_FREEZE));
  // On a board without the display, calls report success but nothing reaches the board, no slot
  // fills and no power state is set.
  EXPECT_EQ(sim_->displayWrites(), 0);
  EXPECT_EQ(code(0), "");
  EXPECT_EQ(display_->powerState(), 0);
}

TEST_F(StatusDisplayTest, PowerSuppliesShowE1WithPointsAndAreReported) {
  setParam("disp_pwr", "on");
  inputWords.clear();
  setPowerInputEventHook(recordInputs);
  struct Case {
    int psu1, psu2;
    int powerState;
    const char* firstShown;  // by the poll, before the rotation
  };
  // Input bit 0 set means supply 1 is good and bit 1 means supply 2 is good. A failed supply 1
  // sets state bit 1 and a failed supply 2 sets bit 2. As the slot flags check shows, these state
  // bits are also the point flags of E1.
  const Case cases[] = {
      {0, 0, 3, "display \"E.1.\" blink=11,15,1,200"},  // both failed: both points
      {1, 0, 2, "display \"E.1\" blink=11,15,1,200"},   // supply 2: point after the first character
      {0, 1, 1, "display \"E1.\" blink=11,15,1,200"},   // supply 1: point after the second character
      {1, 1, 0, "display \"DS\" blink=0,0,0,0"},        // both back: E1 removed, the default text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstShown);
    // For example, inputs 1 means supply 2 failed, which gives state 2 and a point after the first
    // character.
    sim_->setInputs((c.psu1 ? 1u : 0u) | (c.psu2 ? 2u : 0u));
    sim_->clearLog();
    EXPECT_EQ(display_->poll(), 1);
    EXPECT_EQ(display_->powerState(), c.powerState);
    auto shown = logWith("display ");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].text, c.firstShown);
    // E1 is kept in slot 0 while any supply has failed and is removed once both are back.
    EXPECT_EQ(code(0), c.powerState ? "E1" : "");
    if (c.powerState) {
      EXPECT_EQ(display_->slot(0).flags, c.powerState | DISP_BLINK);
    }
  }
  // The hook is called once for each input word that differs from the last one, including the
  // first word, 0.
  EXPECT_EQ(inputWords, (std::vector<uint32_t>{0, 1, 2, 3}));
  // No change: no report.
  display_->poll();
  EXPECT_EQ(inputWords.size(), 4u);
}

// Slots hold E3 and E5 after the removal, and each `poll` shows the next filled slot. After the
// last slot it shows `disp_def`, then starts again from slot 0.
TEST_F(StatusDisplayTest, PollRotatesThroughTheCodesAndTheDefaultText) {
  setParam("disp_def", "AB");
  EXPECT_TRUE(display_->show('E', '2', DISP_ADD | DISP_BLINK));
  EXPECT_TRUE(display_->show('E', '5', DISP_ADD | DISP_BLINK));
  EXPECT_TRUE(display_->show('E', '2', DISP_REMOVE));
  EXPECT_TRUE(display_->show('E', '3', DISP_ADD | DISP_BLINK));
  // Slots: E3, E5.
  const char* expected[] = {"E3", "E5", "AB", "E3", "E5", "AB"};
  for (const char* e : expected) {
    display_->poll();
    EXPECT_EQ(sim_->displayText(), e);
  }
  // An index of -1 marks that the default text is on the display.
  EXPECT_EQ(display_->currentIndex(), -1);
  EXPECT_EQ(sim_->lastDisplayFrame().word[1], 0u) << "the default text does not blink";
}

TEST_F(StatusDisplayTest, PollBeepsForAFailedSupplyOnBeeperModels) {
  // `startUp` is needed here because the beep is produced asynchronously, which is why the checks
  // wait instead of reading the log at once.
  ASSERT_TRUE(device_->startUp(nullptr));
  setParam("sw_features", std::to_string(FEATURE_BEEPER).c_str());
  setParam("beepPwr", "on");
  sim_->clearLog();
  sim_->setInputs(1);
  display_->poll();
  // Inputs 1 is supply 2 failed; with the beeper feature and `beepPwr` on, one poll produces
  // exactly one such output entry.
  ASSERT_TRUE(eventually([&] { return logWith("outputs off 0x80000000").size() == 1; }));
  sim_->setInputs(3);
  display_->poll();
  // Gives any beep time to run before the output entries are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(logWith("outputs on").size(), 1u) << "no beep once the supply is back";
}

}  // namespace
