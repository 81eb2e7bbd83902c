// The table and the plot show what the drives hold. With the wheel off
// centre each control pass writes the throttle to both drives and lowers one
// of them 0.3 us later; that drive holds the lowered value for the 100 ms of
// the pass. The table must show the held value with the glitches noted, and
// the plot's data must keep the glitches out of the drive's line.
#include "scenario/app.h"
#include "scenario/board_target.h"
#include "scenario/held.h"
#include "scenario/parser.h"
#include "scenario/plot_data.h"
#include "scenario/runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace scenario {
namespace {

namespace fs = std::filesystem;
using vboard::ms;
using vboard::us;

// Pedal eased to 2800 with the wheel 300 counts right of the band: drive 1
// holds 2800 - 2.008 x 300 = 2197, and rises to 2800 for 0.3 us every pass.
constexpr const char *kSteeredRight = "pedal 3000\nsteering 2500\nat 300ms pedal 2800\nrun 3s\n";

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;)
    w.push_back(s);
  return w;
}

TEST(HeldDrives, TheTableShowsTheHeldValueAndNotesTheGlitches) {
  auto dir = fs::temp_directory_path() / fmt::format("vboard-held-{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "s.scn") << kSteeredRight;
  Invocation inv;
  inv.file = (dir / "s.scn").string();
  std::ostringstream out, err;
  ASSERT_EQ(run_command(inv, make_board_target, out, err), 0) << err.str();
  fs::remove_all(dir);

  int settled_rows = 0;
  bool noted = false;
  std::istringstream table(out.str());
  for (std::string line; std::getline(table, line);) {
    auto w = words(line);
    // time pedal steering throotle dac1 volts dac2 volts switches... notes
    if (w.size() < 8 || w[0].find('.') == std::string::npos || w[1] == "firmware") continue;
    if (std::stod(w[0]) < 0.9) continue;
    ++settled_rows;
    EXPECT_EQ(w[4], "2197") << line;
    EXPECT_EQ(w[5], "1.7705") << line;
    EXPECT_EQ(w[6], "2800") << line;
    if (line.find("dac1: ") != std::string::npos) {
      noted = true;
      EXPECT_NE(line.find("highest 2800"), std::string::npos) << line;
      EXPECT_NE(line.find("shortest 0."), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("dac2: "), std::string::npos) << "drive 2 never glitches here: " << line;
  }
  EXPECT_GE(settled_rows, 1) << out.str();
  EXPECT_TRUE(noted) << out.str();
}

// The same run through the plot's data: drive 1's line stays at 2197 once
// settled, its glitches are points at 2800, at most one a bin, and a switch
// input nobody drives is floating (0.5), not a low line.
TEST(HeldDrives, ThePlotDataKeepsGlitchesOutOfTheLine) {
  auto parsed = parse(kSteeredRight, "s.scn");
  ASSERT_TRUE(parsed);
  auto target = make_board_target({});
  Probe probe(*target);
  std::ostringstream text;
  PlotData data(text, ms(3000) / 400);
  std::vector<Recorder *> recorders{&data};
  run(*parsed.scenario, *target, probe, recorders, {});

  const auto &cols = data.columns();
  auto col = [&](const char *name) {
    return static_cast<std::size_t>(std::find(cols.begin(), cols.end(), name) - cols.begin());
  };
  const std::size_t dac1 = col("dac1"), glitch = col("dac1_glitch"), pb11 = col("PB11");
  ASSERT_LT(glitch, cols.size());
  ASSERT_LT(pb11, cols.size());
  int points = 0;
  std::istringstream rows(text.str());
  std::string line;
  std::getline(rows, line); // the header
  while (std::getline(rows, line)) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');)
      f.push_back(c);
    ASSERT_EQ(f.size(), cols.size()) << line;
    EXPECT_EQ(f[pb11], "0.5") << line;
    if (std::stod(f[0]) < 0.9) continue;
    EXPECT_EQ(f[dac1], "2197") << line;
    if (f[glitch] != "NaN") {
      ++points;
      EXPECT_EQ(f[glitch], "2800") << line;
    }
  }
  // One pass every 100 ms: about 21 glitches after 0.9 s, each a point.
  EXPECT_GE(points, 15);
  EXPECT_LE(points, 30);
  EXPECT_GE(data.glitches()[0].count, 25u);
  EXPECT_LT(data.glitches()[0].shortest, us(1));
  EXPECT_TRUE(data.glitches()[1].empty());
}

// The filter alone, on the sequences that matter.
TEST(HeldDrives, ShortValuesAreGlitchesAndLastingOnesAreHeld) {
  struct Case {
    const char *what;
    std::vector<std::pair<vboard::Time, std::uint32_t>> changes;
    vboard::Time until;
    std::uint32_t held;
    std::uint64_t glitches;
  };
  const Case cases[] = {
      {"a spike returns", {{ms(1), 2800}, {ms(1) + us(1), 2197}}, ms(5), 2197, 1},
      {"a new value lasts", {{ms(1), 2800}}, ms(5), 2800, 0},
      {"too young to tell", {{ms(1), 2800}}, ms(1) + us(50), 2197, 0},
      {"a spike, then a new value", {{ms(1), 2800}, {ms(1) + us(1), 100}}, ms(5), 100, 1},
      {"two spikes",
       {{ms(1), 2800}, {ms(1) + us(1), 2197}, {ms(2), 2900}, {ms(2) + us(2), 2197}},
       ms(5),
       2197,
       2},
  };
  for (const auto &c : cases) {
    HeldValue h(2197);
    Glitches g;
    for (auto [t, v] : c.changes) {
      h.change(t, v);
      g.add(h.take_glitches());
    }
    h.advance(c.until);
    EXPECT_EQ(h.held(), c.held) << c.what;
    EXPECT_EQ(g.count, c.glitches) << c.what;
  }
  HeldValue spikes(2197);
  spikes.change(ms(1), 2800);
  spikes.change(ms(1) + us(1), 2197);
  spikes.change(ms(2), 2900);
  spikes.change(ms(2) + us(2), 2197);
  EXPECT_EQ(spikes.glitches().str(), "2 glitches, shortest 1.000us, highest 2900");
  // The end of a record takes a young value as held.
  HeldValue young(0);
  young.change(ms(1), 5);
  young.finish();
  EXPECT_EQ(young.held(), 5u);
}

} // namespace
} // namespace scenario
