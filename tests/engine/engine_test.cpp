// The engine on its own, where the architecture's documented behaviour is
// the reference: faults and what retires before them, exception return,
// hints, the special registers, the exclusive monitor, the decode cache,
// breakpoints and watchpoints, the bus, and the cycle each instruction
// costs.
#include "cores/emulated/engine/engine.h"
#include "vboard/bus.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace vboard::engine {
namespace {

constexpr std::uint32_t kFlash = 0x08000000, kSram = 0x20000000;

class Bench {
public:
  Bench() : flash_(0x10000, 0), sram_(0x20000, 0) {
    engine.map_flash(flash_.data(), static_cast<std::uint32_t>(flash_.size()));
    engine.map_sram(sram_.data(), static_cast<std::uint32_t>(sram_.size()));
    SystemConfig cfg;
    cfg.cpacr = 0xFU << 20;
    engine.configure(cfg);
    engine.state().r[13] = kSram + 0x8000;
  }
  // Halfwords at `addr` (flash or SRAM); PC there.
  void code(std::initializer_list<std::uint16_t> hws, std::uint32_t addr = kFlash) {
    std::vector<std::uint16_t> v(hws);
    v.push_back(0xBF00); // a NOP after the last, to step onto
    engine.write_memory(addr, v.data(), static_cast<std::uint32_t>(v.size() * 2));
    engine.state().r[15] = addr;
  }
  void config(std::uint32_t ccr, std::uint32_t cpacr = 0xFU << 20) {
    SystemConfig cfg = engine.config();
    cfg.ccr = ccr;
    cfg.cpacr = cpacr;
    engine.configure(cfg);
  }
  Stop steps(unsigned n) {
    Stop s;
    for (unsigned i = 0; i < n; ++i) {
      s = engine.step();
      // CPS and MSR stop for the caller to look at the masks; they retired.
      if (s.reason != StopReason::step && s.reason != StopReason::system) break;
    }
    return s;
  }
  std::uint32_t word(std::uint32_t a) {
    std::uint32_t v = 0;
    engine.read(a, v);
    return v;
  }
  CpuState &st() { return engine.state(); }

  Engine engine;

private:
  std::vector<std::uint8_t> flash_, sram_;
};

// ------------------------------------------------------------------ faults

struct FaultCase {
  const char *name;
  std::vector<std::uint16_t> code;
  std::uint32_t r0, r1;
  std::uint32_t ccr;
  FaultKind fault;
  std::uint32_t pc;      // where the fault is taken
  std::uint64_t retired; // instructions retired before it
  std::uint32_t addr;    // the fault address where one is reported
};

class EngineFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EngineFaults, AreTakenOnTheRightInstructionWithNothingRetiredPastIt) {
  const FaultCase &c = GetParam();
  Bench b;
  b.config(c.ccr);
  std::vector<std::uint16_t> code = c.code;
  code.push_back(0xBF00);
  b.engine.write_memory(kFlash, code.data(), static_cast<std::uint32_t>(code.size() * 2));
  b.st().r[15] = kFlash;
  b.st().r[0] = c.r0;
  b.st().r[1] = c.r1;
  const Stop s = b.engine.run(1000);
  EXPECT_EQ(s.reason, StopReason::fault) << c.name;
  EXPECT_EQ(s.fault, c.fault) << c.name;
  EXPECT_EQ(s.pc, c.pc) << c.name;
  EXPECT_EQ(b.st().r[15], c.pc) << c.name;
  EXPECT_EQ(b.engine.instructions(), c.retired) << c.name;
  if (c.addr != 0) {
    EXPECT_EQ(s.addr, c.addr) << c.name;
  }
}

constexpr std::uint32_t kTrapUnaligned = 0x208, kTrapDiv0 = 0x210, kNoTrap = 0x200;

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineFaults,
    ::testing::Values(
        FaultCase{"UDF", {0xBF00, 0xDE00}, 0, 0, kNoTrap, FaultKind::undefinstr, kFlash + 2, 1, 0},
        FaultCase{"UDF.W", {0xF7F0, 0xA000}, 0, 0, kNoTrap, FaultKind::undefinstr, kFlash, 0, 0},
        FaultCase{"BLX immediate (no ARM state)",
                  {0xF000, 0xE800},
                  0,
                  0,
                  kNoTrap,
                  FaultKind::undefinstr,
                  kFlash,
                  0,
                  0},
        // LDRD, LDM and LDREX fault on an unaligned address whatever CCR says.
        FaultCase{"LDRD unaligned",
                  {0xE9D0, 0x2300},
                  kSram + 2,
                  0,
                  kNoTrap,
                  FaultKind::unaligned,
                  kFlash,
                  0,
                  kSram + 2},
        FaultCase{"LDM unaligned",
                  {0xBF00, 0xC806},
                  kSram + 1,
                  0,
                  kNoTrap,
                  FaultKind::unaligned,
                  kFlash + 2,
                  1,
                  kSram + 1},
        FaultCase{"LDREX unaligned",
                  {0xE850, 0x1F00},
                  kSram + 2,
                  0,
                  kNoTrap,
                  FaultKind::unaligned,
                  kFlash,
                  0,
                  kSram + 2},
        FaultCase{"VLDR unaligned",
                  {0xED90, 0x0A00},
                  kSram + 2,
                  0,
                  kNoTrap,
                  FaultKind::unaligned,
                  kFlash,
                  0,
                  kSram + 2},
        // A single LDR only when CCR.UNALIGN_TRP is set.
        FaultCase{"LDR unaligned, trapped",
                  {0x6801},
                  kSram + 1,
                  0,
                  kTrapUnaligned,
                  FaultKind::unaligned,
                  kFlash,
                  0,
                  kSram + 1},
        FaultCase{"SDIV by zero, trapped",
                  {0xFB90, 0xF2F1},
                  7,
                  0,
                  kTrapDiv0,
                  FaultKind::divbyzero,
                  kFlash,
                  0,
                  0},
        // A reserved address: a precise bus fault on the load, with the
        // instructions before it retired.
        FaultCase{"load from 0x30000000",
                  {0x2200, 0x2300, 0x6801},
                  0x30000000,
                  0,
                  kNoTrap,
                  FaultKind::precise_bus,
                  kFlash + 4,
                  2,
                  0x30000000},
        FaultCase{"store to flash",
                  {0x6001},
                  kFlash + 0x100,
                  0,
                  kNoTrap,
                  FaultKind::precise_bus,
                  kFlash,
                  0,
                  kFlash + 0x100},
        FaultCase{"LDM second word unmapped",
                  {0xC806},
                  0x2001FFFC,
                  0,
                  kNoTrap,
                  FaultKind::precise_bus,
                  kFlash,
                  0,
                  0x20020000},
        // BX to an even address retires; the next instruction takes INVSTATE.
        FaultCase{"BX to an even address",
                  {0x4700},
                  kFlash + 0x40,
                  0,
                  kNoTrap,
                  FaultKind::invstate,
                  kFlash + 0x40,
                  1,
                  0},
        FaultCase{"branch to nowhere",
                  {0x4700},
                  0x30000001,
                  0,
                  kNoTrap,
                  FaultKind::fetch_bus,
                  0x30000000,
                  1,
                  0}),
    [](const ::testing::TestParamInfo<FaultCase> &p) {
      std::string n = p.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Engine, FaultsLeaveRegistersAsTheyWere) {
  Bench b;
  // LDM r0!, {r1, r2} with the second word unmapped: no register written,
  // no write-back.
  b.code({0xC806});
  b.st().r[0] = 0x2001FFFC;
  b.st().r[1] = 11;
  b.st().r[2] = 22;
  EXPECT_EQ(b.engine.run(100).fault, FaultKind::precise_bus);
  EXPECT_EQ(b.st().r[0], 0x2001FFFCU);
  EXPECT_EQ(b.st().r[1], 11U);
  EXPECT_EQ(b.st().r[2], 22U);
}

TEST(Engine, DivideByZeroGivesZeroUnlessTrapped) {
  Bench b;
  b.code({0xFB90, 0xF2F1, 0xFBB0, 0xF3F1}); // SDIV r2, r0, r1; UDIV r3, r0, r1
  b.st().r[0] = 7;
  b.st().r[2] = b.st().r[3] = 99;
  b.steps(2);
  EXPECT_EQ(b.st().r[2], 0U);
  EXPECT_EQ(b.st().r[3], 0U);
  // INT_MIN / -1 is INT_MIN, no fault.
  b.code({0xFB90, 0xF2F1});
  b.st().r[0] = 0x80000000;
  b.st().r[1] = 0xFFFFFFFF;
  EXPECT_EQ(b.steps(1).reason, StopReason::step);
  EXPECT_EQ(b.st().r[2], 0x80000000U);
}

TEST(Engine, FpuUseWhileCpacrDeniesItIsNocp) {
  Bench b;
  b.code({0xED90, 0x0A00}); // VLDR s0, [r0]
  b.st().r[0] = kSram;
  b.config(kNoTrap, 0);
  EXPECT_EQ(b.engine.run(100).fault, FaultKind::nocp);
  // Privileged access only, from unprivileged thread mode.
  b.config(kNoTrap, 0x5U << 20);
  b.st().set_control(CpuState::kControlNpriv);
  EXPECT_EQ(b.engine.run(100).fault, FaultKind::nocp);
  b.st().set_control(0);
  EXPECT_EQ(b.steps(1).reason, StopReason::step);
}

TEST(Engine, AFirstFpInstructionOpensAContextWithFpdscrModes) {
  Bench b;
  SystemConfig cfg = b.engine.config();
  cfg.fpdscr = 0x03000000; // DN, FZ
  b.engine.configure(cfg);
  b.code({0xEE00, 0x0A10, 0xEE00, 0x0A10}); // VMOV s0, r0 twice
  b.st().fp.fpscr = 0xF040009F;             // flags, RMode bit, cumulative flags
  b.steps(1);
  EXPECT_EQ(b.st().fp.fpscr, 0xF300009FU);
  EXPECT_EQ(b.st().control & CpuState::kControlFpca, CpuState::kControlFpca);
  b.st().fp.fpscr = 0x00400000;
  b.steps(1); // a context exists: nothing changes
  EXPECT_EQ(b.st().fp.fpscr, 0x00400000U);
}

// ------------------------------------------------------------------ control

TEST(Engine, ExceptionReturnIsReportedInHandlerModeOnly) {
  struct Case {
    const char *name;
    std::vector<std::uint16_t> code;
  };
  const Case cases[] = {
      {"BX lr", {0x4770}}, {"POP {pc}", {0xBD00}}, {"LDR pc, [sp]", {0xF8DD, 0xF000}}};
  for (const Case &c : cases) {
    Bench b;
    std::vector<std::uint16_t> code = c.code;
    b.engine.write_memory(kFlash, code.data(), static_cast<std::uint32_t>(code.size() * 2));
    b.st().r[15] = kFlash;
    b.st().set_ipsr(15);
    b.st().r[14] = 0xFFFFFFF9;
    b.engine.write(b.st().r[13], 0xFFFFFFF9U);
    const Stop s = b.engine.run(100);
    EXPECT_EQ(s.reason, StopReason::exception_return) << c.name;
    EXPECT_EQ(s.addr, 0xFFFFFFF9U) << c.name;
    EXPECT_EQ(s.pc, kFlash) << c.name;
    EXPECT_EQ(b.engine.instructions(), 1U) << c.name;
  }
  // Thread mode: a branch like any other (and nothing to fetch there).
  Bench b;
  b.code({0x4770});
  b.st().r[14] = 0xFFFFFFF9;
  EXPECT_EQ(b.engine.run(100).fault, FaultKind::fetch_bus);
}

TEST(Engine, HintsAndTrapsStopForTheCaller) {
  struct Case {
    std::uint16_t hw;
    StopReason reason;
    Hint hint;
    bool retires;
    std::uint32_t imm;
  };
  const Case cases[] = {{0xBF30, StopReason::sleep, Hint::wfi, true, 0},
                        {0xBF20, StopReason::sleep, Hint::wfe, true, 0},
                        {0xBF40, StopReason::hint, Hint::sev, true, 0},
                        {0xBF10, StopReason::hint, Hint::yield, true, 0},
                        {0xDF05, StopReason::svc, Hint::none, true, 5},
                        {0xBE03, StopReason::bkpt, Hint::none, false, 3}};
  for (const Case &c : cases) {
    Bench b;
    b.code({0xBF00, c.hw});
    const Stop s = b.engine.run(100);
    EXPECT_EQ(s.reason, c.reason) << std::hex << c.hw;
    EXPECT_EQ(s.hint, c.hint) << std::hex << c.hw;
    EXPECT_EQ(s.pc, kFlash + 2) << std::hex << c.hw;
    EXPECT_EQ(s.imm, c.imm) << std::hex << c.hw;
    EXPECT_EQ(b.st().r[15], c.retires ? kFlash + 4 : kFlash + 2) << std::hex << c.hw;
  }
}

TEST(Engine, SpecialRegistersKeepOnlyWhatTheChipImplements) {
  Bench b;
  // MSR BASEPRI, r0; MRS r1, BASEPRI; MSR PSP, r2; MRS r3, PSP
  b.code({0xF380, 0x8811, 0xF3EF, 0x8111, 0xF382, 0x8809, 0xF3EF, 0x8309});
  b.st().r[0] = 0xFF;
  b.st().r[2] = 0x20001003;
  EXPECT_EQ(b.engine.run(100).reason, StopReason::system); // BASEPRI changed: the caller looks
  b.engine.run(100);
  EXPECT_EQ(b.st().r[1], 0xF0U);
  EXPECT_EQ(b.st().r[3], 0x20001000U);

  // BASEPRI_MAX only raises the priority (lowers the value), and 0 is ignored.
  Bench m;
  m.code({0xF380, 0x8812});
  for (auto [from, write, to] : {std::array<std::uint32_t, 3>{0x40, 0x80, 0x40},
                                 {0x40, 0x20, 0x20},
                                 {0x40, 0, 0x40},
                                 {0, 0x80, 0x80}}) {
    m.st().basepri = from;
    m.st().r[0] = write;
    m.st().r[15] = kFlash;
    m.steps(1);
    EXPECT_EQ(m.st().basepri, to) << from << " " << write;
  }
}

TEST(Engine, ControlSpselSwapsTheStackPointers) {
  Bench b;
  b.code({0xF380, 0x8814, 0xF3BF, 0x8F6F, 0xF3EF, 0x8108}); // MSR CONTROL, r0; ISB; MRS r1, MSP
  b.st().r[13] = 0x20002000;
  b.st().sp_other = 0x20003000; // PSP
  b.st().r[0] = 2;
  b.steps(3);
  EXPECT_EQ(b.st().r[13], 0x20003000U);
  EXPECT_EQ(b.st().r[1], 0x20002000U);
  EXPECT_EQ(b.st().msp(), 0x20002000U);
}

TEST(Engine, UnprivilegedCodeCannotMaskButCanCallSvc) {
  Bench b;
  // CPSID i; MSR BASEPRI, r0; SVC #1
  b.code({0xB672, 0xF380, 0x8811, 0xDF01});
  b.st().set_control(CpuState::kControlNpriv);
  b.st().r[0] = 0x80;
  const Stop s = b.engine.run(100);
  EXPECT_EQ(s.reason, StopReason::svc);
  EXPECT_EQ(b.st().primask, 0U);
  EXPECT_EQ(b.st().basepri, 0U);
}

TEST(Engine, TheExclusiveMonitorPassesOneStoreAfterALoad) {
  Bench b;
  // LDREX r1, [r0]; STREX r2, r1, [r0]; STREX r3, r1, [r0];
  // LDREX r1, [r0]; CLREX; STREX r4, r1, [r0]
  b.code({0xE850, 0x1F00, 0xE840, 0x1200, 0xE840, 0x1300, 0xE850, 0x1F00, 0xF3BF, 0x8F2F, 0xE840,
          0x1400});
  b.st().r[0] = kSram + 0x100;
  b.steps(6);
  EXPECT_EQ(b.st().r[2], 0U);
  EXPECT_EQ(b.st().r[3], 1U);
  EXPECT_EQ(b.st().r[4], 1U);
}

TEST(Engine, SingleStepsKeepTheItStateBetweenSteps) {
  Bench b;
  b.code({0xBF0C, 0x2001, 0x2002}); // ITE EQ; MOVS r0, #1; MOVS r0, #2
  b.st().z = 1;
  b.steps(1);
  EXPECT_NE(b.st().itstate, 0U);
  b.steps(1);
  b.steps(1);
  EXPECT_EQ(b.st().r[0], 1U);
  EXPECT_EQ(b.st().itstate, 0U);
  EXPECT_EQ(b.st().r[15], kFlash + 6);
}

// ------------------------------------------------------------------ memory

TEST(Engine, StoresOverDecodedCodeDropTheDecode) {
  Bench b;
  // In SRAM: STR r1, [r0] then MOVS r0, #7, which the store rewrites as
  // MOVS r0, #5 after it has run (and been decoded) once.
  b.code({0x6001, 0x2007}, kSram);
  b.st().r[15] = kSram + 2;
  b.steps(1);
  ASSERT_EQ(b.st().r[0], 7U);
  b.st().r[15] = kSram;
  b.st().r[0] = kSram + 2;
  b.st().r[1] = 0xBF002005;
  b.steps(2);
  EXPECT_EQ(b.st().r[0], 5U);

  // A debugger's write into flash drops the decode too, alias included.
  b.code({0x2007});
  b.steps(1);
  const std::uint16_t movs9 = 0x2009;
  b.engine.write_memory(kFlash, &movs9, 2);
  b.st().r[15] = kFlash;
  b.steps(1);
  EXPECT_EQ(b.st().r[0], 9U);
}

TEST(Engine, BreakpointsStopBeforeAndWatchpointsAfterTheInstruction) {
  Bench b;
  b.code({0xBF00, 0x6001, 0xBF00, 0xBF00}); // NOP; STR r1, [r0]; NOP; NOP
  b.st().r[0] = kSram + 0x100;
  b.engine.set_watchpoints({{kSram + 0x100, 4, false, true}});
  b.engine.set_breakpoints({kFlash + 6});
  Stop s = b.engine.run(100);
  EXPECT_EQ(s.reason, StopReason::watchpoint);
  EXPECT_EQ(s.pc, kFlash + 2);
  EXPECT_EQ(s.addr, kSram + 0x100);
  EXPECT_EQ(b.st().r[15], kFlash + 4);
  s = b.engine.run(100);
  EXPECT_EQ(s.reason, StopReason::breakpoint);
  EXPECT_EQ(b.st().r[15], kFlash + 6);
  EXPECT_EQ(b.engine.instructions(), 3U);
  // Resuming passes over the breakpoint it stands on.
  EXPECT_EQ(b.engine.step().reason, StopReason::step);
  EXPECT_EQ(b.st().r[15], kFlash + 8);
}

class Register final : public Peripheral {
public:
  std::string_view name() const override { return "reg"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    last_read = offset;
    return size == 4 ? 0x12345678U : 0U;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) override {
    last_write = offset;
    written = value;
  }
  std::uint32_t last_read = 0, last_write = 0, written = 0;
};

TEST(Engine, PeripheralAccessesGoThroughTheBusAtTheirBusCost) {
  Bench b;
  Bus bus;
  Register reg;
  bus.map(0x40000400, 0x400, reg); // APB1
  b.engine.set_bus(&bus);
  SystemConfig cfg = b.engine.config();
  cfg.apb1_cycles = 5;
  b.engine.configure(cfg);
  b.code({0x6841, 0x6042}); // LDR r1, [r0, #4]; STR r2, [r0, #4]
  b.st().r[0] = 0x40000400;
  b.st().r[2] = 77;
  b.steps(2);
  EXPECT_EQ(b.st().r[1], 0x12345678U);
  EXPECT_EQ(reg.last_read, 4U);
  EXPECT_EQ(reg.written, 77U);
  EXPECT_EQ(b.engine.cycles(), (2U + 5U) + (1U + 5U));
}

// ------------------------------------------------------------------ timing

struct TimingCase {
  const char *name;
  std::vector<std::uint16_t> code;
  unsigned insns;
  std::uint32_t r0, r1, r2;
  std::uint64_t cycles;
};

class Timing : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Timing, ChargesTheDocumentedCycles) {
  const TimingCase &c = GetParam();
  Bench b;
  std::vector<std::uint16_t> code = c.code;
  for (int i = 0; i < 8; ++i)
    code.push_back(0xBF00);
  b.engine.write_memory(kFlash, code.data(), static_cast<std::uint32_t>(code.size() * 2));
  b.st().r[15] = kFlash;
  b.st().r[0] = c.r0;
  b.st().r[1] = c.r1;
  b.st().r[2] = c.r2;
  b.steps(c.insns);
  EXPECT_EQ(b.engine.cycles(), c.cycles) << c.name;
}

constexpr std::uint32_t kData = kSram + 0x100;

INSTANTIATE_TEST_SUITE_P(
    Engine, Timing,
    ::testing::Values(
        TimingCase{"three ALU instructions", {0x3001, 0x3001, 0x3001}, 3, 0, 0, 0, 3},
        TimingCase{"two independent loads pipeline", {0x6808, 0x684A}, 2, 0, kData, 0, 2 + 1},
        TimingCase{"a load using the last load's result does not",
                   {0x6808, 0x6802},
                   2,
                   kData,
                   kData,
                   0,
                   2 + 2},
        TimingCase{"store with an immediate offset", {0x6008}, 1, 0, kData, 0, 1},
        TimingCase{"store [Rn, Rm] alone", {0x5088}, 1, 0, kData, 0, 2},
        TimingCase{"store [Rn, Rm] after a load", {0x684B, 0x5088}, 2, 0, kData, 0, 2 + 1},
        TimingCase{"load after a store", {0x6008, 0x684B}, 2, 0, kData, 0, 1 + 2},
        TimingCase{"LDRD", {0xE9D1, 0x2300}, 1, 0, kData, 0, 3},
        TimingCase{"PUSH four", {0xB40F}, 1, 0, 0, 0, 5},
        TimingCase{"LDM three", {0xC90E}, 1, 0, kData, 0, 4},
        TimingCase{"taken branch to a 16-bit target", {0xE000, 0xBF00, 0xBF00}, 2, 0, 0, 0, 1 + 3},
        TimingCase{"taken branch to a 32-bit target at a halfword",
                   {0xE001, 0xBF00, 0xBF00, 0xF3AF, 0x8000},
                   2,
                   0,
                   0,
                   0,
                   1 + 4},
        TimingCase{"branch not taken", {0xD000, 0xBF00}, 2, 0, 0, 0, 2},
        TimingCase{"UDIV, quotient 0", {0xFBB0, 0xF2F1}, 1, 5, 10, 0, 2},
        TimingCase{"UDIV, 4 quotient bits", {0xFBB0, 0xF2F1}, 1, 100, 10, 0, 4},
        TimingCase{"UDIV, 32 quotient bits", {0xFBB0, 0xF2F1}, 1, 0xFFFFFFFF, 1, 0, 12},
        TimingCase{"SDIV by magnitude", {0xFB90, 0xF2F1}, 1, 0xFFFFFF9C, 10, 0, 4},
        TimingCase{"UDIV by zero", {0xFBB0, 0xF2F1}, 1, 5, 0, 0, 2}),
    [](const ::testing::TestParamInfo<TimingCase> &p) {
      std::string n = p.param.name;
      for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Engine, FlashWaitStatesFollowThePrefetchAndCacheSettings) {
  // 16 NOPs from a line boundary (two 16-byte lines), then B back to the
  // start and the first NOP again: LATENCY = 5. The run starts in sequence
  // (the caller marks a real branch target with note_branch()).
  struct Case {
    const char *name;
    std::uint32_t acr;
    std::uint64_t cycles;
  };
  constexpr std::uint32_t kLatency = 5, kPrefetch = 1U << 8, kIcache = 1U << 9;
  const Case cases[] = {
      // every line fetched costs 5: three in sequence, then the branch
      // target's line again
      {"no prefetch, no cache", kLatency, 16 + 1 + 1 + 2 + 5 * 3 + 5},
      // lines in sequence are free; the branch target's line costs 5 (it is
      // no longer in the fetch buffer)
      {"prefetch", kLatency | kPrefetch, 16 + 1 + 1 + 2 + 5},
      // the cache holds the first line when the branch comes back to it
      {"prefetch and cache", kLatency | kPrefetch | kIcache, 16 + 1 + 1 + 2},
  };
  for (const Case &c : cases) {
    Bench b;
    std::vector<std::uint16_t> code(16, 0xBF00);
    code.push_back(0xE7EE); // B to the start: -36 from pc + 4
    b.engine.write_memory(kFlash, code.data(), static_cast<std::uint32_t>(code.size() * 2));
    b.st().r[15] = kFlash;
    SystemConfig cfg = b.engine.config();
    cfg.flash_acr = c.acr;
    b.engine.configure(cfg);
    b.steps(18);
    EXPECT_EQ(b.st().r[15], kFlash + 2) << c.name;
    EXPECT_EQ(b.engine.cycles(), c.cycles) << c.name;
  }
}

TEST(Engine, CountsRetiredInstructionsIncludingFailedConditions) {
  Bench b;
  b.code({0xBF18, 0x2001, 0x2002}); // IT NE; MOVS r0, #1 (skipped); MOVS r0, #2
  b.st().z = 1;
  b.steps(3);
  EXPECT_EQ(b.engine.instructions(), 3U);
  EXPECT_EQ(b.st().r[0], 2U);
  EXPECT_EQ(b.engine.cycles(), 3U);
}

} // namespace
} // namespace vboard::engine
