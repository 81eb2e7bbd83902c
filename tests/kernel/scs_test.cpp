// Exception selection of the interrupt controller: priorities, grouping,
// tie-breaks, PRIMASK and level-sensitive lines.
#include "vboard/models/rcc.h"
#include "vboard/models/scs.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vboard {
namespace {

class ScsTest : public ::testing::Test {
protected:
  Scheduler sched;
  Rcc rcc{sched, RccOptions{}};
  Scs scs{sched, rcc};

  void enable(int irq, std::uint8_t prio_byte) {
    scs.write(0x100 + static_cast<std::uint32_t>(irq / 32) * 4, 1U << (irq % 32), 4);
    scs.write(0x400 + static_cast<std::uint32_t>(irq), prio_byte, 1);
  }
  void group4() { scs.write(0xD0C, 0x05FA0300, 4); }
};

TEST_F(ScsTest, AircrNeedsItsKey) {
  scs.write(0xD0C, 0x00000300, 4);
  EXPECT_EQ(scs.read(0xD0C, 4), 0xFA050000U);
  group4();
  EXPECT_EQ(scs.read(0xD0C, 4), 0xFA050300U);
}

TEST_F(ScsTest, PriorityBytesKeepTheUpperFourBits) {
  scs.write(0x400 + irq::kUsart2, 0x1F, 1);
  EXPECT_EQ(scs.read(0x400 + irq::kUsart2, 1), 0x10U);
  scs.write(0xD20, 0x00F00000, 4); // SysTick priority byte is the top byte of SHPR3
  EXPECT_EQ(scs.priority_byte(exc::kSysTick), 0x00);
}

TEST_F(ScsTest, MoreUrgentPreemptsEqualWaitsAndNumberBreaksTies) {
  group4();
  enable(irq::kAdc, 0x00);
  enable(irq::kTim1Cc, 0x00);
  enable(irq::kUsart2, 0x10);

  scs.set_line(irq::kUsart2, true);
  const int usart = exc::kIrqBase + irq::kUsart2;
  ASSERT_EQ(scs.exception_to_take(), usart);
  scs.activate(usart);

  // Level 0 pre-empts the running level-1 handler; with two pending at
  // level 0 the lower exception number (ADC) goes first.
  scs.set_line(irq::kTim1Cc, true);
  scs.set_line(irq::kAdc, true);
  const int adc = exc::kIrqBase + irq::kAdc;
  ASSERT_EQ(scs.exception_to_take(), adc);
  scs.activate(adc);
  scs.set_line(irq::kAdc, false);

  // Equal level does not pre-empt the running ADC handler.
  EXPECT_EQ(scs.exception_to_take(), 0);
  scs.deactivate(adc);
  EXPECT_EQ(scs.exception_to_take(), exc::kIrqBase + irq::kTim1Cc);
}

TEST_F(ScsTest, PrimaskHoldsOffConfigurableButNotHardFault) {
  group4();
  enable(irq::kAdc, 0x00);
  scs.set_line(irq::kAdc, true);
  scs.set_primask(true);
  EXPECT_EQ(scs.exception_to_take(), 0);
  scs.set_pending(exc::kHardFault);
  EXPECT_EQ(scs.exception_to_take(), exc::kHardFault);
}

TEST_F(ScsTest, LevelLinePendsAgainOnReturnWhileHigh) {
  group4();
  enable(irq::kAdc, 0x00);
  const int adc = exc::kIrqBase + irq::kAdc;
  scs.set_line(irq::kAdc, true);
  scs.activate(adc);
  scs.deactivate(adc); // the handler did not clear its flag
  EXPECT_TRUE(scs.pending(adc));
  scs.activate(adc);
  scs.set_line(irq::kAdc, false);
  scs.deactivate(adc);
  EXPECT_FALSE(scs.pending(adc));
}

// Fault injection holds off what can wait (device lines, SysTick, PendSV)
// and refuses every other number before it indexes anything: SysTick
// once reached the table of hold-off ends as line -1.
TEST_F(ScsTest, HoldOffTakesWhatCanWaitAndRefusesTheRest) {
  for (const int e : {-1, 0, exc::kReset, exc::kNmi, exc::kHardFault, exc::kBusFault, exc::kSvc,
                      Scs::kExceptions, Scs::kExceptions + 100})
    EXPECT_THROW(scs.hold_off(e, us(10)), std::out_of_range) << e;

  // SysTick pended while held off is taken when the hold ends, not before.
  scs.hold_off(exc::kSysTick, us(10));
  scs.write(0xD04, 1U << 26, 4); // PENDSTSET
  EXPECT_EQ(scs.exception_to_take(), 0);
  sched.advance_to(us(10) - 1);
  EXPECT_EQ(scs.exception_to_take(), 0);
  sched.advance_to(us(10));
  EXPECT_EQ(scs.exception_to_take(), exc::kSysTick);

  // A device line among several pending: the held one waits, the other goes.
  enable(irq::kAdc, 0x00);
  enable(irq::kUsart2, 0x00);
  const int adc = exc::kIrqBase + irq::kAdc;
  scs.hold_off(adc, us(20));
  scs.set_line(irq::kAdc, true);
  scs.set_line(irq::kUsart2, true);
  scs.write(0xD04, 1U << 25, 4); // PENDSTCLR
  EXPECT_EQ(scs.exception_to_take(), exc::kIrqBase + irq::kUsart2);
}

TEST_F(ScsTest, SysTickReloadsEveryLoadPlusOneCycles) {
  scs.write(0x014, 15999, 4); // 1 ms at 16 MHz
  scs.write(0x018, 0, 4);
  scs.write(0x010, 7, 4);
  sched.advance_to(ms(1) - 1);
  EXPECT_FALSE(scs.pending(exc::kSysTick));
  sched.advance_to(ms(1));
  EXPECT_TRUE(scs.pending(exc::kSysTick));
  EXPECT_NE(scs.read(0x010, 4) & (1U << 16), 0U); // COUNTFLAG, cleared by the read
  EXPECT_EQ(scs.read(0x010, 4) & (1U << 16), 0U);
}

TEST(SchedulerTest, RunsEventsInTimeThenSchedulingOrder) {
  Scheduler s;
  std::vector<int> order;
  struct Rec {
    std::vector<int> *out;
    int id;
  };
  Rec a{&order, 1}, b{&order, 2}, c{&order, 3};
  auto cb = [](void *p) {
    auto *r = static_cast<Rec *>(p);
    r->out->push_back(r->id);
  };
  Event ea(&a, cb), eb(&b, cb), ec(&c, cb);
  s.schedule(ea, 20);
  s.schedule(eb, 10);
  s.schedule(ec, 20);
  s.schedule(ea, 20); // rescheduling moves it behind c
  s.advance_to(19);
  EXPECT_EQ(order, (std::vector<int>{2}));
  s.advance_to(100);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(s.now(), 100U);
}

// The native core steps time without looking at the queue or the NVIC while
// the step stays below the horizon; the horizon must come down for every
// event scheduled earlier, and to 0 for anything the core must look at.
TEST(SchedulerTest, HorizonIsTheNextEventOrTheLimitAndZeroWhileAttentionIsCalled) {
  Scheduler s;
  Event e1(nullptr, [](void *) {}), e2(nullptr, [](void *) {});
  EXPECT_EQ(s.horizon(), Scheduler::kNever);
  s.set_limit(100);
  EXPECT_EQ(s.horizon(), 100U);
  s.schedule(e1, 60);
  EXPECT_EQ(s.horizon(), 60U);
  s.call_attention();
  s.schedule(e2, 40); // attention outlasts a change of the queue
  EXPECT_EQ(s.horizon(), 0U);
  s.clear_attention();
  EXPECT_EQ(s.horizon(), 40U);
  s.advance_to(45); // e2 ran
  EXPECT_EQ(s.horizon(), 60U);
  s.cancel(e1);
  EXPECT_EQ(s.horizon(), 100U);
  s.step_to(70);
  EXPECT_EQ(s.now(), 70U);
}

TEST_F(ScsTest, WhatMayChangeTheExceptionToTakeCallsTheCoresAttention) {
  constexpr int kAdcExc = exc::kIrqBase + irq::kAdc;
  const struct {
    const char *what;
    void (*act)(Scs &, Scheduler &);
  } cases[] = {
      {"a line goes high", [](Scs &c, Scheduler &) { c.set_line(irq::kAdc, true); }},
      {"an enable is written", [](Scs &c, Scheduler &) { c.write(0x100, 1U << 5, 4); }},
      {"a priority is written", [](Scs &c, Scheduler &) { c.write(0x400 + 5, 0x40, 1); }},
      {"SysTick is pended", [](Scs &c, Scheduler &) { c.write(0xD04, 1U << 26, 4); }},
      {"a return with the line still high",
       [](Scs &c, Scheduler &s) {
         c.set_line(irq::kAdc, true);
         c.activate(kAdcExc);
         s.clear_attention();
         c.deactivate(kAdcExc);
       }},
  };
  for (const auto &c : cases) {
    sched.set_limit(1000);
    sched.clear_attention();
    ASSERT_EQ(sched.horizon(), 1000U);
    c.act(scs, sched);
    EXPECT_EQ(sched.horizon(), 0U) << c.what;
  }
}

// Priorities, grouping and enables are worked out when written; a line
// pending alone is judged by what was written last, and a restored state
// brings its own back.
TEST_F(ScsTest, ALinePendingAloneIsJudgedByTheLatestPrioritiesGroupingAndEnables) {
  constexpr int kAdcExc = exc::kIrqBase + irq::kAdc;
  constexpr int kUsartExc = exc::kIrqBase + irq::kUsart2;
  enable(irq::kAdc, 0x10);
  enable(irq::kUsart2, 0x20);
  scs.write(0xD0C, 0x05FA0500, 4); // PRIGROUP 5: bits [7:6] group, [5:4] sub-priority
  scs.activate(kUsartExc);
  scs.set_line(irq::kAdc, true);
  EXPECT_EQ(scs.exception_to_take(), 0) << "0x10 and 0x20 share group 0 under PRIGROUP 5";
  const Scs::State same_group = scs.save();

  scs.write(0x400 + irq::kAdc, 0x00, 1);
  EXPECT_EQ(scs.exception_to_take(), 0) << "a better sub-priority does not pre-empt";
  scs.deactivate(kUsartExc);
  EXPECT_EQ(scs.exception_to_take(), kAdcExc) << "thread mode";
  scs.write(0x180, 1U << irq::kAdc, 4); // ICER
  EXPECT_EQ(scs.exception_to_take(), 0) << "disabled";
  scs.write(0x100, 1U << irq::kAdc, 4); // ISER
  EXPECT_EQ(scs.exception_to_take(), kAdcExc) << "enabled again";
  scs.set_primask(true);
  EXPECT_EQ(scs.exception_to_take(), 0) << "PRIMASK";
  scs.set_primask(false);

  scs.write(0xD0C, 0x05FA0300, 4); // PRIGROUP 3: four bits of group
  scs.activate(kUsartExc);         // at group 0x20 now
  EXPECT_EQ(scs.exception_to_take(), kAdcExc) << "0x00 pre-empts 0x20 with four group bits";
  scs.deactivate(kUsartExc);

  scs.restore(same_group);
  EXPECT_EQ(scs.group_priority(kAdcExc), 0x00);
  EXPECT_EQ(scs.exception_to_take(), 0) << "restored: same group as the active handler";
  scs.deactivate(kUsartExc);
  EXPECT_EQ(scs.exception_to_take(), kAdcExc) << "restored, then returned to thread mode";
}

// The execution priority is the most urgent group priority among all the
// active exceptions, under the priority bytes and the grouping as they are
// now: an exception that leaves from below the top of the active ones, or
// whose level changes while it is active, moves the level the ones above it
// run at.
TEST_F(ScsTest, TheExecutionPriorityFollowsEveryActiveExceptionAsItIsNow) {
  group4();
  constexpr int kLow = exc::kIrqBase + irq::kUsart2;  // entered first, at 0x80
  constexpr int kHigh = exc::kIrqBase + irq::kTim1Cc; // pre-empts it, at 0x40
  constexpr int kWaiting = exc::kIrqBase + irq::kAdc; // pending at 0x20
  enable(irq::kUsart2, 0x80);
  enable(irq::kTim1Cc, 0x40);
  enable(irq::kAdc, 0x20);
  scs.activate(kLow);
  scs.activate(kHigh);
  EXPECT_EQ(scs.execution_priority(), 0x40);

  // The one below the top raised to 0x00 while active: it sets the level.
  scs.write(0x400 + irq::kUsart2, 0x00, 1);
  EXPECT_EQ(scs.execution_priority(), 0x00);
  scs.set_pending(kWaiting);
  EXPECT_EQ(scs.exception_to_take(), 0) << "0x20 does not pre-empt an active 0x00";

  // It leaves from below the top (a debugger's reset, a forged frame): the
  // level is the top one's again, and what it held off comes in.
  scs.deactivate(kLow);
  EXPECT_FALSE(scs.active(kLow));
  EXPECT_EQ(scs.execution_priority(), 0x40);
  EXPECT_EQ(scs.exception_to_take(), kWaiting);
  EXPECT_NE(scs.read(0xD04, 4) & (1U << 11), 0U) << "RETTOBASE: one active left";
  scs.deactivate(kHigh);
  EXPECT_EQ(scs.execution_priority(), Scs::kThreadPriority);
}

// BASEPRI masks by group priority: only its group part counts, under the
// grouping AIRCR sets now.
TEST_F(ScsTest, BasepriMasksByItsGroupPart) {
  constexpr int kTim = exc::kIrqBase + irq::kTim1Cc;
  enable(irq::kTim1Cc, 0x60);
  struct Case {
    std::uint32_t aircr, basepri;
    bool masked;
  } const cases[] = {
      {0x05FA0300, 0x00, false}, // BASEPRI 0: off
      {0x05FA0300, 0x70, false}, // 0x60 above 0x70
      {0x05FA0300, 0x60, true},  // equal: masked
      {0x05FA0300, 0x40, true},
      {0x05FA0500, 0x70, true}, // two group bits: 0x60 and 0x70 are both group 0x40
      {0x05FA0500, 0x80, false},
  };
  for (const Case &c : cases) {
    scs.write(0xD0C, c.aircr, 4);
    EXPECT_EQ(scs.masked_by_basepri(kTim, c.basepri), c.masked)
        << std::hex << "AIRCR " << c.aircr << ", BASEPRI " << c.basepri;
  }
}

// ICSR.VECTACTIVE names the exception running now (the one on top), not
// the highest-numbered active one: a handler pre-empted by a lower-numbered
// exception is still active, but not running.
TEST_F(ScsTest, VectactiveIsTheRunningException) {
  group4();
  constexpr int kPreempted = exc::kIrqBase + irq::kUsart2; // the higher number
  constexpr int kRunning = exc::kIrqBase + irq::kTim1Cc;
  enable(irq::kUsart2, 0x80);
  enable(irq::kTim1Cc, 0x40);
  const auto vectactive = [this] { return static_cast<int>(scs.read(0xD04, 4) & 0x1FFU); };
  EXPECT_EQ(vectactive(), 0) << "thread mode";
  scs.activate(kPreempted);
  EXPECT_EQ(vectactive(), kPreempted);
  scs.activate(kRunning);
  EXPECT_EQ(vectactive(), kRunning);
  scs.deactivate(kRunning);
  EXPECT_EQ(vectactive(), kPreempted);
}

// A fault handler (or an operating system restoring a context) writes the
// active bits of SHCSR: they are the system handlers' state itself.
TEST_F(ScsTest, ShcsrActiveBitsAreTheHandlersStateAndClearingOneBelowTheTopMovesTheLevel) {
  group4();
  constexpr int kIrq = exc::kIrqBase + irq::kTim1Cc;
  constexpr int kWaiting = exc::kIrqBase + irq::kAdc;
  scs.write(0xD1C, 0x80000000U, 4); // SVCall at 0x80 (SHPR2)
  enable(irq::kTim1Cc, 0x40);
  enable(irq::kAdc, 0x20);
  scs.activate(exc::kSvc);
  scs.activate(kIrq);
  scs.write(0xD1C, 0x00000000U, 4); // SVCall raised to 0x00 while active
  scs.set_pending(kWaiting);
  scs.write(0xD24, scs.read(0xD24, 4) | (1U << 18), 4); // UsageFault on, as firmware does it
  EXPECT_EQ(scs.read(0xD24, 4), (1U << 18) | (1U << 7)) << "SVCALLACT reads live";
  EXPECT_EQ(scs.exception_to_take(), 0);

  scs.write(0xD24, scs.read(0xD24, 4) & ~(1U << 7), 4); // SVCALLACT cleared
  EXPECT_FALSE(scs.active(exc::kSvc));
  EXPECT_EQ(scs.exception_to_take(), kWaiting) << "back at the interrupt's 0x40";
  EXPECT_EQ(scs.shcsr() & (1U << 18), 1U << 18) << "the enable stays";

  // Set again (the context restored): active under the running handler,
  // whose return still comes off the top.
  scs.write(0xD24, (1U << 18) | (1U << 7), 4);
  EXPECT_TRUE(scs.active(exc::kSvc));
  EXPECT_EQ(scs.exception_to_take(), 0);
  scs.deactivate(kIrq);
  EXPECT_EQ(scs.execution_priority(), 0x00);
  EXPECT_TRUE(scs.active(exc::kSvc));

  // The pending bits likewise.
  scs.write(0xD24, (1U << 18) | (1U << 7) | (1U << 15), 4); // SVCALLPENDED
  EXPECT_TRUE(scs.pending(exc::kSvc));
  scs.write(0xD24, (1U << 18) | (1U << 7), 4);
  EXPECT_FALSE(scs.pending(exc::kSvc));
}

// PRIGROUP written while exceptions are active: group priorities are those
// of the new grouping at every comparison, the level already taken
// included. Where the new grouping puts nested exceptions at one level (the
// order the architecture leaves unpredictable), that level holds off
// everything of it until the last of them has returned.
TEST_F(ScsTest, AGroupingChangeMovesTheLevelAlreadyTaken) {
  constexpr int kOuter = exc::kIrqBase + irq::kUsart2; // 0x40
  constexpr int kInner = exc::kIrqBase + irq::kTim1Cc; // 0x20
  constexpr int kWaiting = exc::kIrqBase + irq::kAdc;  // 0x00, sub-priority only under PRIGROUP 6
  group4();
  enable(irq::kUsart2, 0x40);
  enable(irq::kTim1Cc, 0x20);
  enable(irq::kAdc, 0x00);
  scs.activate(kOuter);
  scs.activate(kInner);
  scs.write(0xD0C, 0x05FA0600, 4); // PRIGROUP 6: only bit 7 is group: all three at 0x00
  EXPECT_EQ(scs.execution_priority(), 0x00);
  scs.set_pending(kWaiting);
  EXPECT_EQ(scs.exception_to_take(), 0);
  scs.deactivate(kInner);
  EXPECT_EQ(scs.exception_to_take(), 0) << "the outer one is at 0x00 too";

  group4(); // and back: the outer one runs at 0x40 again
  EXPECT_EQ(scs.execution_priority(), 0x40);
  EXPECT_EQ(scs.exception_to_take(), kWaiting);
  scs.write(0xD0C, 0x05FA0600, 4);
  scs.deactivate(kOuter);
  EXPECT_EQ(scs.exception_to_take(), kWaiting) << "thread mode";
}

} // namespace
} // namespace vboard
