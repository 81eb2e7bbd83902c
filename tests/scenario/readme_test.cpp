// The guide's worked scenarios hold on the native board: every ```scn block
// of README.md is played as a scenario file, and each expectation in it must
// hold, so the guide cannot drift from what the firmware does.
#include "scenario/board_target.h"
#include "scenario/runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace scenario {
namespace {

struct Block {
  int line; // of the opening fence
  std::string text;
};

std::vector<Block> scn_blocks(const std::string &path) {
  std::ifstream in(path);
  std::vector<Block> blocks;
  std::string line;
  int n = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    ++n;
    if (!inside && line == "```scn") {
      inside = true;
      blocks.push_back({n, {}});
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().text += line + "\n";
    }
  }
  return blocks;
}

TEST(Guide, EveryWorkedScenarioHolds) {
  auto blocks = scn_blocks(VBOARD_SOURCE_DIR "/README.md");
  ASSERT_GE(blocks.size(), 6u) << "the guide's worked scenarios are gone";
  for (const auto &b : blocks) {
    std::string name = "README.md block at line " + std::to_string(b.line);
    auto parsed = parse(b.text, name);
    ASSERT_TRUE(parsed) << parsed.error.str(name);
    auto target = make_board_target({});
    ASSERT_FALSE(check(*parsed.scenario, *target)) << name;
    Probe probe(*target);
    std::ostringstream out;
    RunOptions options;
    options.out = &out;
    auto result = run(*parsed.scenario, *target, probe, {}, options);
    EXPECT_TRUE(result.passed()) << out.str();
    EXPECT_GT(result.held, 0) << name;
  }
}

} // namespace
} // namespace scenario
