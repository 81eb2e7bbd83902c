// The engine back-end's shortcuts, each held against a twin board that
// does without it: the skip of polling loops at a fixed point (the twin
// has a breakpoint where the code never goes, which turns the skip off) and
// the run going on past a peripheral access that leaves nothing due (the
// twin runs one instruction at a time under an observer). After every
// slice of time (deadlines that fall in the middle of loop iterations) both
// hold the same time, retired count, busy cycles, registers and RAM. A wait
// that ended a cycle early or late, an interrupt taken at another
// instruction, a loop left too late after its handler changed what it
// reads, or a loop that stores and was skipped anyway would all show as a
// difference.
#include "vboard/board.h"
#include "vboard/debug.h"
#include "vboard/emulated_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vboard {
namespace {

const std::string kProductImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";
constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 0x20000;

EmulatedCore &emulated(Board &b) { return static_cast<EmulatedCore &>(b.core()); }

// Sees nothing; while installed the core runs one instruction at a time.
struct NoObserver final : EmulatedObserver {
  void on_block(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void on_entry(int, bool) override {}
  void on_return(int) override {}
  void on_access(std::uint32_t, bool) override {}
};

// The board that may skip, and its twin that spins: with a breakpoint where
// the code never goes, or with an observer, one instruction at a time
// (which also takes every interrupt at the first instruction boundary it
// is due at, with no help from the bus hook).
struct Twins {
  std::unique_ptr<Board> skips, spins;
  NoObserver observer;

  Twins(const std::string &image, const char *never_reached, bool stepping = false) {
    BoardOptions o;
    o.core = CoreKind::emulated;
    o.firmware = image;
    o.engine = EmulatedEngine::own;
    skips = std::make_unique<Board>(o);
    spins = std::make_unique<Board>(o);
    if (stepping) {
      emulated(*spins).set_observer(&observer);
      return;
    }
    const auto sym = emulated(*spins).symbol(never_reached);
    EXPECT_TRUE(sym.has_value()) << never_reached;
    if (sym) {
      EXPECT_TRUE(emulated(*spins).insert_breakpoint(static_cast<std::uint32_t>(sym->address)));
    }
  }

  template <typename F> void both(F &&f) {
    f(*skips);
    f(*spins);
  }

  // Runs both for `slices` slices of `slice` and compares them after each.
  void run_and_compare(Time slice, int slices) {
    for (int i = 0; i < slices && !::testing::Test::HasFailure(); ++i) {
      both([slice](Board &b) { b.run_for(slice); });
      expect_same(i);
    }
  }

  void expect_same(int slice) {
    EmulatedCore &a = emulated(*skips), &b = emulated(*spins);
    SCOPED_TRACE(::testing::Message() << "after slice " << slice);
    EXPECT_EQ(skips->now(), spins->now());
    EXPECT_EQ(a.retired(), b.retired());
    EXPECT_EQ(a.stats().cycles, b.stats().cycles);
    EXPECT_EQ(a.stats().exceptions, b.stats().exceptions);
    for (unsigned n = 0; n < dreg::kCount; ++n) {
      std::uint32_t x = 0, y = 0;
      const bool ok = a.read_register(n, x);
      EXPECT_EQ(ok, b.read_register(n, y)) << "register " << n;
      if (ok) {
        EXPECT_EQ(x, y) << "register " << n;
      }
    }
    std::vector<std::uint8_t> ram_a(kSramSize), ram_b(kSramSize);
    ASSERT_TRUE(a.read_bytes(kSramBase, ram_a));
    ASSERT_TRUE(b.read_bytes(kSramBase, ram_b));
    for (std::uint32_t i = 0; i < kSramSize; ++i)
      if (ram_a[i] != ram_b[i]) {
        ADD_FAILURE() << "RAM differs first at 0x" << std::hex << kSramBase + i;
        break;
      }
    EXPECT_EQ(b.stats().skipped_instructions, 0U) << "a breakpoint is set: nothing may be skipped";
  }
};

// The product image with the pedal pressed: the ramp's HAL_Delay polls the
// tick between ADC interrupts 540 cycles apart, and leaves when the SysTick
// handler has moved the tick 100 times.
TEST(PollingSkip, TheProductImagesTickWaitEndsAsSpinningWould) {
  if (!std::filesystem::exists(kProductImage))
    GTEST_SKIP() << kProductImage
                 << " is missing: build the image first (cmake --build --preset image)";
  Twins t(kProductImage, "HardFault_Handler");
  t.both([](Board &b) {
    b.set_pedal(3000);
    b.set_steering(2500);
  });
  t.run_and_compare(us(7919), 30); // past two of the 100 ms waits
  EXPECT_GT(emulated(*t.skips).stats().skipped_instructions,
            emulated(*t.skips).stats().instructions / 2)
      << "the wait was not skipped";
}

// The product image with the pedal released: control passes back to back,
// some 25 peripheral accesses each, the ADC interrupt every 540 cycles. The
// engine's run goes on past an access that leaves nothing due; the twin
// runs one instruction at a time, so an interrupt that became due at an
// access and was taken late would show.
TEST(PeripheralAccesses, EndTheRunExactlyWhenTheyLeaveAnInterruptDue) {
  if (!std::filesystem::exists(kProductImage))
    GTEST_SKIP() << kProductImage
                 << " is missing: build the image first (cmake --build --preset image)";
  Twins t(kProductImage, nullptr, true);
  t.both([](Board &b) {
    b.set_pedal(50);
    b.set_steering(2500);
  });
  t.run_and_compare(us(1231), 12);
  t.both([](Board &b) { b.set_pedal(3000); });
  t.run_and_compare(us(997), 6);
}

#ifdef VBOARD_TEST_IMAGE
constexpr std::uint32_t kStartTick = 1;

class PollingSkipOnTheTestImage : public ::testing::Test {
protected:
  void SetUp() override {
    t = std::make_unique<Twins>(VBOARD_TEST_IMAGE, "Error_Handler", stepping);
    t->both([](Board &b) { b.run_for(us(100)); }); // into the command loop
    // SysTick every 700 cycles: the command loop polls between interrupts.
    t->both([](Board &b) {
      b.write_var("argument", 700);
      b.write_var("command", kStartTick);
      b.run_for(us(20)); // the command loop takes it
    });
    ASSERT_EQ(skips().read_var("command"), 0U);
  }
  Board &skips() { return *t->skips; }
  bool stepping = false;
  std::unique_ptr<Twins> t;
};

void put(EmulatedCore &c, std::uint32_t address, const std::vector<std::uint16_t> &code) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t hw : code) {
    bytes.push_back(static_cast<std::uint8_t>(hw));
    bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  ASSERT_TRUE(c.write_bytes(address, bytes));
}

void put_word(EmulatedCore &c, std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> b = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  ASSERT_TRUE(c.write_bytes(address, b));
}

class AccessThatPends : public PollingSkipOnTheTestImage {
protected:
  AccessThatPends() { stepping = true; }
};

// A store to TIM1's EGR (UG, with the update interrupt enabled) pends the
// interrupt at once: it is taken before the next instruction, so the frame
// holds r2 as it was (the instructions after the store have not run). The
// twin runs one instruction at a time; a run that went on past the store
// would stack another r2 and retire more.
TEST_F(AccessThatPends, TheInterruptIsTakenBeforeTheNextInstruction) {
  constexpr std::uint32_t kTable = 0x20011000, kHandler = 0x20011200, kCode = 0x20010000;
  constexpr std::uint32_t kTim1 = 0x40010000, kApb2enr = 0x40023844, kIser0 = 0xE000E100,
                          kVtor = 0xE000ED08;
  t->both([&](Board &b) {
    EmulatedCore &c = emulated(b);
    // A vector table in RAM: the image's, and TIM1's update interrupt
    // (exception 16 + 25) going to a branch to itself.
    std::vector<std::uint8_t> table(4 * (16 + 26));
    ASSERT_TRUE(c.read_bytes(0x08000000, std::span(table).first(4 * (15 + 9))));
    ASSERT_TRUE(c.write_bytes(kTable, table));
    put_word(c, kTable + 4 * (16 + 25), kHandler | 1U);
    put(c, kHandler, {0xE7FE});
    put_word(c, kVtor, kTable);
    put_word(c, kApb2enr, 1U);     // TIM1 clocked
    put_word(c, kTim1 + 0x0C, 1U); // DIER.UIE
    put_word(c, kIser0, 1U << 25);
    // str r1, [r0, #0x14]; adds r2, #1 (three times); b .
    put(c, kCode, {0x6141, 0x3201, 0x3201, 0x3201, 0xE7FE});
    ASSERT_TRUE(c.write_register(0, kTim1));
    ASSERT_TRUE(c.write_register(1, 1));
    ASSERT_TRUE(c.write_register(2, 0));
    ASSERT_TRUE(c.write_register(dreg::kPc, kCode));
  });
  t->run_and_compare(us(3), 4);
  std::uint32_t ipsr = 0, sp = 0, stacked_r2 = 0;
  EmulatedCore &c = emulated(skips());
  ASSERT_TRUE(c.read_register(dreg::kXpsr, ipsr));
  EXPECT_EQ(ipsr & 0x1FFU, 16U + 25U) << "in TIM1's update handler";
  ASSERT_TRUE(c.read_register(dreg::kSp, sp));
  std::array<std::uint8_t, 4> r2{};
  ASSERT_TRUE(c.read_bytes(sp + 8, r2));
  stacked_r2 = r2[0] | r2[1] << 8 | r2[2] << 16 | static_cast<std::uint32_t>(r2[3]) << 24;
  EXPECT_EQ(stacked_r2, 0U);
}

TEST_F(PollingSkipOnTheTestImage, TheCommandLoopBetweenTickInterrupts) {
  t->run_and_compare(us(37), 40);
  t->run_and_compare(us(1013), 5);
  EXPECT_GT(emulated(*t->skips).stats().skipped_instructions, 0U);
}

// Loops put into RAM by the debugger and run in place of the command loop,
// with the tick interrupts still coming.
struct RamLoop {
  const char *name;
  std::vector<std::uint16_t> code; // Thumb, at kLoopAt; r0 = the word it reads, r1 = its value
  bool skippable;
  const char *reads = nullptr; // the image's variable, else a word of its own at kWordAt
};

constexpr std::uint32_t kLoopAt = 0x20010000, kWordAt = 0x20010100;

class PollingSkipOfRamLoops : public PollingSkipOnTheTestImage,
                              public ::testing::WithParamInterface<RamLoop> {};

TEST_P(PollingSkipOfRamLoops, SkipOnlyWhatCannotChangeAnything) {
  const RamLoop &loop = GetParam();
  const std::uint64_t before = emulated(*t->skips).stats().skipped_instructions;
  t->both([&loop](Board &b) {
    EmulatedCore &c = emulated(b);
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t hw : loop.code) {
      bytes.push_back(static_cast<std::uint8_t>(hw));
      bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
    }
    ASSERT_TRUE(c.write_bytes(kLoopAt, bytes));
    const std::array<std::uint8_t, 4> zero{};
    ASSERT_TRUE(c.write_bytes(kWordAt, zero));
    const auto var = loop.reads != nullptr ? c.symbol(loop.reads) : std::nullopt;
    ASSERT_TRUE(c.write_register(0, var ? static_cast<std::uint32_t>(var->address) : kWordAt));
    ASSERT_TRUE(c.write_register(1, var ? b.read_var(loop.reads) : 5U));
    ASSERT_TRUE(c.write_register(3, 0));
    ASSERT_TRUE(c.write_register(dreg::kPc, kLoopAt));
  });
  t->run_and_compare(us(41), 30);
  if (loop.reads != nullptr) {
    std::uint32_t seen = 0;
    ASSERT_TRUE(emulated(*t->skips).read_register(3, seen));
    EXPECT_GE(seen, 20U) << "the loop did not leave on each tick";
  }
  const std::uint64_t skipped = emulated(*t->skips).stats().skipped_instructions - before;
  if (loop.skippable) {
    EXPECT_GT(skipped, 0U);
  } else
    EXPECT_EQ(skipped, 0U) << "a loop that changes something was skipped";
}

INSTANTIATE_TEST_SUITE_P(
    Loops, PollingSkipOfRamLoops,
    ::testing::Values(
        // ldr r2, [r0]; cmp r2, r1; b loop: reads, stores nothing.
        RamLoop{"reads", {0x6802, 0x428A, 0xE7FC}, true},
        // str r1, [r0]; b loop: stores the same value every time.
        RamLoop{"stores", {0x6001, 0xE7FD}, false},
        // adds r2, #1; b loop: a register never comes back.
        RamLoop{"counts", {0x3201, 0xE7FD}, false},
        // ldr r2, [r0]; adds r2, #1; str r2, [r0]; b loop: counts in RAM.
        RamLoop{"counts in RAM", {0x6802, 0x3201, 0x6002, 0xE7FB}, false},
        // loop: ldr r2, [r0]; cmp r2, r1; beq loop; adds r3, #1; mov r1, r2; b loop:
        // waits for the tick handler to move `ticks`, leaves, counts, waits again.
        RamLoop{"leaves when the handler moves what it reads",
                {0x6802, 0x428A, 0xD0FC, 0x3301, 0x4611, 0xE7F9},
                true,
                "ticks"}),
    [](const ::testing::TestParamInfo<RamLoop> &i) {
      std::string n = i.param.name;
      for (char &ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// A loop parked at its fixed point (it waits while the word at kWordAt
// holds r1), then changed under it by the debugger while the tick
// interrupts go on: its code (the compare becomes a store of the value it
// read, so the registers stay as they were but the loop now stores), or
// the word it waits on (it leaves once, counts, and waits on the new
// value). A return from an interrupt into a parked loop resumes it on the
// proof kept when it was found (its states, and the code and data it
// read); a proof that missed the change would go on skipping a loop that
// now stores, or one that should have left. Each round puts the loop back
// as it was (it parks again), changes it and runs on to a deadline at
// another point of the tick period, so some rounds come back into the loop
// from the handler before anything else has probed it.
struct Change {
  const char *name;
  std::uint32_t at;
  std::vector<std::uint8_t> was, now;
  bool skippable_after; // the changed loop may still be skipped
};

class ParkedLoopChanged : public PollingSkipOnTheTestImage,
                          public ::testing::WithParamInterface<Change> {};

TEST_P(ParkedLoopChanged, EndsTheSkipOnTheNextReturn) {
  const Change &change = GetParam();
  t->both([](Board &b) {
    EmulatedCore &c = emulated(b);
    // loop: ldr r2, [r0]; cmp r2, r1; beq loop; adds r3, #1; mov r1, r2; b loop
    put(c, kLoopAt, {0x6802, 0x428A, 0xD0FC, 0x3301, 0x4611, 0xE7F9});
    put_word(c, kWordAt, 0);
    ASSERT_TRUE(c.write_register(0, kWordAt));
    ASSERT_TRUE(c.write_register(1, 0));
    ASSERT_TRUE(c.write_register(3, 0));
    ASSERT_TRUE(c.write_register(dreg::kPc, kLoopAt));
  });
  const auto skipped = [this] { return emulated(*t->skips).stats().skipped_instructions; };
  std::uint64_t skipped_as_it_was = 0, skipped_when_changed = 0;
  for (int round = 0; round < 12 && !HasFailure(); ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    t->both([&change](Board &b) { ASSERT_TRUE(emulated(b).write_bytes(change.at, change.was)); });
    const std::uint64_t before = skipped();
    t->run_and_compare(us(23), 2);
    skipped_as_it_was += skipped() - before;
    t->both([&change](Board &b) { ASSERT_TRUE(emulated(b).write_bytes(change.at, change.now)); });
    const std::uint64_t changed = skipped();
    t->run_and_compare(us(3) + 233 * static_cast<Time>(round), 1);
    skipped_when_changed += skipped() - changed;
  }
  EXPECT_GT(skipped_as_it_was, 0U) << "the loop was never parked";
  if (!change.skippable_after) {
    EXPECT_EQ(skipped_when_changed, 0U) << "a loop that stores was skipped";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ParkedLoopChanged,
    ::testing::Values(
        // cmp r2, r1 becomes str r2, [r0]: the flags hold beq, nothing else
        // the loop's registers show changes.
        Change{"its_code", kLoopAt + 2, {0x8A, 0x42}, {0x02, 0x60}, false},
        // The word it waits on moves on: it leaves once and waits on 7 (and
        // on 0 after the next round's write).
        Change{"the_word_it_waits_on", kWordAt, {0, 0, 0, 0}, {7, 0, 0, 0}, true}),
    [](const ::testing::TestParamInfo<Change> &i) { return std::string(i.param.name); });
#endif

} // namespace
} // namespace vboard
