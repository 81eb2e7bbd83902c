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
