// The receiver fuzz target's seed programs (fuzz/seeds.txt) replayed on the
// native board with every check of the fuzz harness, and the harness itself
// shown to catch each kind of broken promise.
#include "../../fuzz/receiver_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vboard::Board;
using vboard::ms;
using vboard::Time;
using vboard::us;

struct Seed {
  std::string name;
  std::vector<std::uint8_t> program;
};

std::vector<Seed> load_seeds() {
  std::ifstream in(VBOARD_SOURCE_DIR "/fuzz/seeds.txt");
  std::vector<Seed> seeds;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    Seed s{line.substr(0, colon), {}};
    std::istringstream hex(line.substr(colon + 1));
    std::string byte;
    while (hex >> byte)
      s.program.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    seeds.push_back(std::move(s));
  }
  return seeds;
}

const std::vector<Seed> &seeds() {
  static const std::vector<Seed> all = load_seeds();
  return all;
}

TEST(ReceiverReplay, EverySeedKeepsTheReceiversPromises) {
  ASSERT_GE(seeds().size(), 20U);
  Board board;
  rxfuzz::ReceiverHarness harness(board);
  unsigned checked = 0;
  for (const Seed &s : seeds()) {
    const auto out = harness.run(s.program);
    EXPECT_TRUE(out.verdict.ok) << s.name << ": " << out.verdict.what;
    checked += out.frames_checked;
  }
  // The frames sent after a pause were all looked at, not skipped.
  EXPECT_GE(checked, 14U);
  EXPECT_EQ(board.state(), vboard::RunState::running);
}

// The fuzz target reuses one board for every input; this is the evidence
// that a reused board meets each program as a fresh one does.
TEST(ReceiverReplay, ReusedBoardEndsEachSeedAsAFreshBoard) {
  Board reused;
  rxfuzz::ReceiverHarness again(reused);
  for (const Seed &s : seeds()) {
    Board fresh;
    rxfuzz::ReceiverHarness once(fresh);
    const auto a = once.run(s.program);
    const auto b = again.run(s.program);
    EXPECT_EQ(a.paket, b.paket) << s.name;
    EXPECT_EQ(a.flag, b.flag) << s.name;
    EXPECT_EQ(a.index, b.index) << s.name;
    EXPECT_EQ(a.frames_checked, b.frames_checked) << s.name;
  }
}

TEST(ReceiverReplay, SeedsEndAsTheReceiverShould) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> paket; // prefix
    std::uint32_t flag;
  };
  const Case cases[] = {
      {"example_frame", {0x55, 0x04, 0x10, 0x69}, 1},
      {"bad_checksum", {0, 0, 0, 0}, 0},
      {"good_then_bad", {0x55, 0x04, 0x10, 0x69}, 1},
      {"five_after_eight", {0x10, 0x05, 0x20, 0x30, 0x65, 0x05, 0x06, 0x1D}, 1},
      {"high_bytes", {0x80, 0x04, 0xFF, 0x83}, 1},
      {"eleven_bytes", {0, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 0x2F}, 1},
      {"idle_18ms_inside_frame", {0x55, 0x04, 0x10, 0x69}, 1},
      // The 20 ms pause cut the frame: 10 69 began a new one, which never closed.
      {"idle_20ms_inside_frame", {0x55, 0x04, 0x10, 0x69}, 1},
      {"consumer_clears", {0x55, 0x04, 0x10, 0x69}, 0},
  };
  Board board;
  rxfuzz::ReceiverHarness harness(board);
  for (const Case &c : cases) {
    const auto it = std::find_if(seeds().begin(), seeds().end(),
                                 [&](const Seed &s) { return s.name == c.name; });
    ASSERT_NE(it, seeds().end()) << c.name;
    const auto out = harness.run(it->program);
    ASSERT_TRUE(out.verdict.ok) << c.name << ": " << out.verdict.what;
    for (std::size_t j = 0; j < c.paket.size(); ++j)
      EXPECT_EQ(out.paket[j], c.paket[j]) << c.name << " Paket[" << j << "]";
    EXPECT_EQ(out.flag, c.flag) << c.name;
  }
}

// Idle line is played only as far as the receiver can tell it apart: a long
// pause leads to the same states as one just past its idle gap, and costs
// the same board time; idle line after the last byte costs nothing; but a
// hold-off, a read waiting for its time-out and gaps under the idle gap are
// played in full.
TEST(ReceiverReplay, IdleLineIsPlayedOnlyAsFarAsTheReceiverCanTellItApart) {
  using P = std::vector<std::uint8_t>;
  const P frame_a = {0x01, 0x6E, 0x01, 0x55, 0x10}; // 55 04 10 69 after 22 ms
  const P frame_b = {0x01, 0x00, 0x01, 0x07, 0x03}; // 07 04 03 0E at once
  const auto cat = [](std::initializer_list<P> parts) {
    P all;
    for (const P &p : parts)
      all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  Board board;
  rxfuzz::ReceiverHarness harness(board);

  // Equivalent programs: the same states, the same board time.
  struct Pair {
    const char *what;
    P longer, shorter;
  };
  const Pair pairs[] = {
      {"51 ms of quiet between frames, or 22 ms", cat({frame_a, {0x02, 0xFF}, frame_b}),
       cat({frame_a, {0x02, 0x6E}, frame_b})},
      {"a 51 ms lead, or 22 ms", {0x01, 0xFF, 0x01, 0x55, 0x10}, frame_a},
      {"25 ms between the bytes of a frame, or 22 ms",
       {0x00, 0x03, 0xFA, 0x55, 0x04, 0x10, 0x69},
       {0x00, 0x03, 0xDC, 0x55, 0x04, 0x10, 0x69}},
      {"quiet after the last byte, or none", cat({frame_a, {0x02, 0xFF, 0x07, 0x02, 0x02, 0xFF}}),
       frame_a},
  };
  for (const Pair &p : pairs) {
    const auto a = harness.run(p.longer);
    const auto b = harness.run(p.shorter);
    ASSERT_TRUE(a.verdict.ok && b.verdict.ok) << p.what;
    EXPECT_EQ(a.paket, b.paket) << p.what;
    EXPECT_EQ(a.flag, b.flag) << p.what;
    EXPECT_EQ(a.frames_checked, b.frames_checked) << p.what;
    EXPECT_EQ(a.played, b.played) << p.what;
  }

  // What the receiver can tell apart is played in full.
  struct Full {
    const char *what;
    P program;
    Time at_least;
  };
  const Full full[] = {
      {"a byte held off 25.5 ms, then quiet",
       {0x00, 0x00, 0x00, 0x55, 0x03, 0xFF, 0x02, 0xFF},
       us(25'500)},
      {"a read waiting 10 ms for a byte, then quiet", {0x05, 0x02, 0xFF}, ms(10)},
      // The pause counts from the end of the hold-off: cut earlier, the
      // frame would arrive while the interrupt is held off, and overrun.
      {"a 25.5 ms hold-off, a pause and a frame", cat({{0x03, 0xFF, 0x02, 0xFF}, frame_b}),
       us(25'500) + ms(22)},
      {"18 ms before each of three bytes", {0x00, 0x02, 0xB4, 0x55, 0x04, 0x10}, ms(54)},
  };
  for (const Full &f : full) {
    const auto out = harness.run(f.program);
    ASSERT_TRUE(out.verdict.ok) << f.what << ": " << out.verdict.what;
    EXPECT_GE(out.played, f.at_least) << f.what;
    EXPECT_LT(out.played, f.at_least + ms(8)) << f.what;
  }
}

// Each check of the harness, shown to fire: the receiver's state is spoilt
// from outside in the middle of a program, as a faulty receiver would.
TEST(ReceiverReplay, HarnessCatchesEachBrokenPromise) {
  struct Case {
    const char *what;
    std::function<void(Board &)> spoil;
    const char *expected;
  };
  const auto set_paket = [](std::vector<std::uint32_t> v) {
    return [v](Board &b) {
      for (std::size_t j = 0; j < v.size(); ++j)
        b.write_var("Paket", v[j], j);
    };
  };
  const Case cases[] = {
      {"index past the last slot", [](Board &b) { b.write_var("BufferIdx", 11); }, "BufferIdx"},
      {"stale byte above the index", [](Board &b) { b.write_var("BufferIn", 7, 9); }, "BufferIn"},
      {"frame with a bad checksum", set_paket({0x55, 0x04, 0x10, 0x00}), "checksum"},
      {"frame never sent", set_paket({0x01, 0x04, 0x02, 0x07}), "never sent"},
      {"impossible length", set_paket({0x55, 0x0C}), "length byte"},
      {"flag raised by someone else", [](Board &b) { b.write_var("PaketGeldiFlag", 1); },
       "PaketGeldiFlag rose"},
      {"receive interrupt off", [](Board &b) { b.chip().usart2.write(0x0C, 0x200C, 4); },
       "receive interrupt"},
      // The receiver switched off (RE clear): the frame after the pause is lost.
      {"frame lost after a pause", [](Board &b) { b.chip().usart2.write(0x0C, 0x2028, 4); },
       "was not received"},
  };
  // A frame with a spoilt checksum, then a good one after a pause; the
  // spoiling comes between them.
  const std::vector<std::uint8_t> program = {0x01, 0x6E, 0x11, 0x55, 0x10, 0x01, 0x02,
                                             0x64, 0x01, 0x6E, 0x01, 0x07, 0x03};
  for (const Case &c : cases) {
    Board board; // each spoiling on a board of its own
    rxfuzz::ReceiverHarness harness(board);
    harness.tamper_once(ms(30), c.spoil);
    const auto out = harness.run(program);
    EXPECT_FALSE(out.verdict.ok) << c.what;
    EXPECT_NE(out.verdict.what.find(c.expected), std::string::npos)
        << c.what << ": " << out.verdict.what;
  }
  Board board;
  rxfuzz::ReceiverHarness harness(board);
  const auto clean = harness.run(program);
  EXPECT_TRUE(clean.verdict.ok) << clean.verdict.what;
  EXPECT_EQ(clean.frames_checked, 1U);
}

} // namespace
