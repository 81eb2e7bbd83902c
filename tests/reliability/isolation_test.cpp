// Boards alive at the same time each run a firmware copy of their own: the
// replay tests compare a fresh board with one that lives on beside it, and
// the soak runs seeds side by side.
#include "vboard/board.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(BoardIsolation, BoardsAliveTogetherRunTheirOwnFirmware) {
  Board first;
  first.run_for(ms(60));
  first.write_var("PaketGeldiFlag", 1);
  Board second; // made while the first one lives
  second.run_for(ms(10));
  EXPECT_LE(second.read_var("uwTick"), 10U) << "the second board runs on the first one's firmware";
  EXPECT_EQ(second.read_var("PaketGeldiFlag"), 0U);
  first.run_for(ms(10));
  EXPECT_GE(first.read_var("uwTick"), 65U);
  EXPECT_EQ(first.read_var("PaketGeldiFlag"), 1U);
}

} // namespace
} // namespace vboard
