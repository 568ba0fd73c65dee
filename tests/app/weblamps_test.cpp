// The start page's power lamps of a relay model through the hook the program
// installs: the board's event inputs, and none (both lamps green) while the
// board device is not open, as the display's poll reads them.
#include "app/services/weblamps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/board/gpiodevice.h"
#include "app/support/boardtestenv.h"
#include "params/types/paramflags.h"
#include "platform/board/simboard.h"
#include "web/http/httprequest.h"
#include "web/pages/startpage.h"

namespace {

using WebLampsTest = BoardTestEnv;

std::string powerLamps(uint32_t features) {
  HttpRequest request(nullptr);
  addStartPageLamps(request, features);
  const char* left = request.findVariable("LeftPow");
  const char* right = request.findVariable("RightPow");
  return std::string(left ? left : "") + "|" + (right ? right : "");
}

TEST_F(WebLampsTest, RelayLampsFollowTheEventInputsAndAClosedBoardReadsNone) {
  std::unique_ptr<SimBoard> sim(new SimBoard);
  SimBoard* board = sim.get();
  gpioDevice.useDriver(std::move(sim));
  installWebLamps();
  struct Case {
    bool open;
    uint32_t inputs;
    const char* expected;
  } cases[] = {
      {true, 0x0, "green|green"},
      {true, 0x1, "red|green"},
      {true, 0x2, "green|red"},
      {true, 0x3, "red|red"},
      {false, 0x3, "green|green"},  // not open: an input word of 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.open ? "open " : "closed ") << c.inputs);
    if (c.open && !gpioDevice.isOpen()) {
      ASSERT_TRUE(gpioDevice.open());
    }
    if (!c.open && gpioDevice.isOpen()) {
      ASSERT_TRUE(gpioDevice.close());
    }
    board->setInputs(c.inputs);
    EXPECT_EQ(powerLamps(FEATURE_RELAY), c.expected);
  }
  removeWebLamps();
  gpioDevice.useDriver(nullptr);
}

}  // namespace
