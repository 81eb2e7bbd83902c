// The emulated core's own test image on the engine and on the Unicorn-based
// reference side by side, from power-on through the image's start-up and a
// series of its commands, with every register compared every 50
// instructions or so. There are no exceptions here (the engine alone has no
// exception logic): the commands that need interrupts are left out, and the
// ones that fault end their run with the fault compared.
#include "lockstep.h"

#include "vboard/bus.h"
#include "vboard/emulated/elf_image.h"

#include <gtest/gtest.h>

namespace lockstep {
namespace {

#ifdef VBOARD_TEST_IMAGE

constexpr std::uint32_t kImageFlash = 0x100000, kCcmBase = 0x10000000, kCcmSize = 0x10000;
constexpr std::uint32_t kScs = 0xE000E000, kFlashRegs = 0x40023C00;

// Plain registers that hold what is written (the System Control Space and
// the flash interface as the image uses them with no interrupts).
class Scratch final : public vboard::Peripheral {
public:
  std::string_view name() const override { return "scratch"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    std::uint32_t v = 0;
    std::memcpy(&v, &bytes_[offset & 0xFFFU], size);
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    std::memcpy(&bytes_[offset & 0xFFFU], &value, size);
  }

private:
  std::array<std::uint8_t, 0x1004> bytes_{};
};

class ImagePair {
public:
  explicit ImagePair(const vboard::ElfImage &elf)
      : eflash_(kImageFlash, 0xFF), esram_(kSramSize), eccm_(kCcmSize), uflash_(kImageFlash, 0xFF),
        usram_(kSramSize), uccm_(kCcmSize), uscs_(0x1000), uacr_(0x400) {
    for (const auto &s : elf.segments()) {
      if (s.load_address - kFlashBase >= kImageFlash) continue;
      std::memcpy(&eflash_[s.load_address - kFlashBase], s.bytes.data(), s.bytes.size());
      std::memcpy(&uflash_[s.load_address - kFlashBase], s.bytes.data(), s.bytes.size());
    }
    engine_.map_flash(eflash_.data(), kImageFlash);
    engine_.map_sram(esram_.data(), kSramSize);
    engine_.map_ccm(eccm_.data(), kCcmSize);
    bus_.map(kScs, 0x1000, scs_);
    bus_.map(kFlashRegs & ~0x3FFU, 0x400, acr_);
    engine_.set_bus(&bus_);
    vboard::engine::SystemConfig cfg;
    cfg.cpacr = 0xFU << 20; // the reference never checks CPACR
    engine_.configure(cfg);

    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open");
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4);
    uc_mem_map_ptr(uc_, kFlashBase, kImageFlash, UC_PROT_READ | UC_PROT_EXEC, uflash_.data());
    uc_mem_map_ptr(uc_, 0, kImageFlash, UC_PROT_READ | UC_PROT_EXEC, uflash_.data());
    uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, usram_.data());
    uc_mem_map_ptr(uc_, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, uccm_.data());
    uc_mem_map_ptr(uc_, kScs, 0x1000, UC_PROT_READ | UC_PROT_WRITE, uscs_.data());
    uc_mem_map_ptr(uc_, kFlashRegs & ~0x3FFU, 0x400, UC_PROT_READ | UC_PROT_WRITE, uacr_.data());

    // Power-on: SP and PC from the vector table.
    std::uint32_t sp = 0, pc = 0;
    std::memcpy(&sp, &eflash_[0], 4);
    std::memcpy(&pc, &eflash_[4], 4);
    auto &st = engine_.state();
    st.r[13] = sp;
    st.r[15] = pc & ~1U;
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    upc_ = pc & ~1U;
  }
  ~ImagePair() { uc_close(uc_); }
  ImagePair(const ImagePair &) = delete;
  ImagePair &operator=(const ImagePair &) = delete;

  void poke(std::uint32_t addr, std::uint32_t v) {
    std::memcpy(&esram_[addr - kSramBase], &v, 4);
    std::memcpy(&usram_[addr - kSramBase], &v, 4);
  }
  std::uint32_t peek(std::uint32_t addr) const {
    std::uint32_t v = 0;
    std::memcpy(&v, &esram_[addr - kSramBase], 4);
    return v;
  }

  // Steps both one instruction at a time (the reference runs an IT block
  // in one go: the engine follows it to the same address) for at least `n`
  // instructions, or to `stop_at`, or until the word at `watch` changes,
  // then compares everything. Returns what differs, "fault" when both
  // stopped on the same kind of fault, or what went wrong.
  std::string chunk(unsigned n, vboard::engine::Stop &stop, std::uint32_t stop_at = 0,
                    std::uint32_t watch = 0) {
    const std::string before = state_text();
    const std::uint32_t watched = watch != 0 ? peek(watch) : 0;
    for (unsigned k = 0;;) {
      const uc_err e = uc_emu_start(uc_, upc_ | 1U, 0xFFFFFFFE, 0, 1);
      upc_ = read(UC_ARM_REG_PC);
      for (unsigned i = 0; i < 6; ++i) {
        stop = engine_.step();
        ++k;
        using vboard::engine::StopReason;
        if (stop.reason != StopReason::step && stop.reason != StopReason::system &&
            stop.reason != StopReason::hint)
          return fault_outcome(stop, e);
        if (engine_.state().r[15] == upc_ && engine_.state().itstate == 0) break;
      }
      if (e != UC_ERR_OK)
        return fmt::format("reference stopped: {} at {:08x}", uc_strerror(e), upc_);
      if (engine_.state().r[15] != upc_)
        return fmt::format("engine at {:08x}, reference at {:08x}\n  from\n    {}",
                           engine_.state().r[15], upc_, before);
      const std::uint32_t pc = upc_;
      if (pc == stop_at || k >= n || (watch != 0 && peek(watch) != watched)) break;
    }
    const std::string d = differences();
    if (!d.empty()) return fmt::format("at {:08x} after the state\n    {}\n{}", upc_, before, d);
    return {};
  }

  vboard::engine::Engine &engine() { return engine_; }

private:
  // The engine stopped on a fault (or another stop): the reference must
  // have stopped on the same instruction with the same kind of error.
  static std::string fault_outcome(const vboard::engine::Stop &stop, uc_err e) {
    if (stop.reason != vboard::engine::StopReason::fault)
      return "engine stop " + std::to_string(static_cast<int>(stop.reason));
    const bool bus = stop.fault == FaultKind::precise_bus;
    const bool reference_bus =
        e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_WRITE_PROT;
    const bool undefined = stop.fault == FaultKind::undefinstr;
    if ((bus && reference_bus) || (undefined && e == UC_ERR_INSN_INVALID)) return "fault";
    return fmt::format("engine fault {} at {:08x}, reference: {}", static_cast<int>(stop.fault),
                       stop.pc, uc_strerror(e));
  }

  std::string state_text() {
    const auto &s = engine_.state();
    std::string t;
    for (unsigned i = 0; i < 16; ++i)
      t += fmt::format("r{}={:08x}{}", i, s.r[i], i % 4 == 3 ? "\n    " : " ");
    return t + fmt::format("xpsr={:08x}", s.xpsr());
  }

  std::string differences() {
    const auto &s = engine_.state();
    std::string out;
    static constexpr int ids[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    for (unsigned i = 0; i < 16; ++i) {
      const std::uint32_t u = read(ids[i]);
      if (u != s.r[i]) out += fmt::format("  r{}: engine {:08x}, reference {:08x}\n", i, s.r[i], u);
    }
    const std::uint32_t ux = read(UC_ARM_REG_XPSR);
    if (ux != s.xpsr())
      out += fmt::format("  xpsr: engine {:08x}, reference {:08x}\n", s.xpsr(), ux);
    for (int i = 0; i < 32; ++i) {
      const std::uint32_t u = read(UC_ARM_REG_S0 + i);
      if (u != s.fp.s[static_cast<unsigned>(i)])
        out += fmt::format("  s{}: engine {:08x}, reference {:08x}\n", i,
                           s.fp.s[static_cast<unsigned>(i)], u);
    }
    const std::uint32_t uf = read(UC_ARM_REG_FPSCR);
    if (uf != s.fp.fpscr)
      out += fmt::format("  fpscr: engine {:08x}, reference {:08x}\n", s.fp.fpscr, uf);
    if (esram_ != usram_) out += "  SRAM differs\n";
    return out;
  }

  std::uint32_t read(int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }

  std::vector<std::uint8_t> eflash_, esram_, eccm_;
  vboard::Bus bus_;
  Scratch scs_, acr_;
  vboard::engine::Engine engine_;
  std::vector<std::uint8_t> uflash_, usram_, uccm_, uscs_, uacr_;
  uc_engine *uc_ = nullptr;
  std::uint32_t upc_ = 0;
};

// The image's commands that run without interrupts (test_image.cpp's
// Command), with the argument each gets; `faults` for those that end in a
// fault.
struct Command {
  const char *name;
  std::uint32_t number, argument;
  bool faults;
  bool fpu; // needs the FPU's data-processing instructions
};

bool fpu_arithmetic_present() {
  vboard::engine::VfpOp op;
  return vboard::engine::vfp_decode(0xEE300A00U, op); // VADD.F32 s0, s0, s0
}

class TestImage : public ::testing::TestWithParam<Command> {};

TEST_P(TestImage, RunsAsOnTheReference) {
  const Command &c = GetParam();
  if (c.fpu && !fpu_arithmetic_present())
    GTEST_SKIP() << "the FPU's data-processing instructions are not in yet";
  const vboard::ElfImage elf = vboard::ElfImage::load(VBOARD_TEST_IMAGE);
  const auto symbol = [&](const char *name) {
    const auto sym = elf.symbol(name);
    if (!sym) throw std::runtime_error(std::string("test image: no symbol ") + name);
    return sym->address;
  };
  ImagePair pair(elf);
  vboard::engine::Stop stop;
  // Power-on to image_main, compared along the way.
  const std::uint32_t main = symbol("image_main");
  for (unsigned i = 0; pair.engine().state().r[15] != main; ++i) {
    ASSERT_LT(i, 10000U) << "start-up never reached image_main";
    const std::string d = pair.chunk(50, stop, main);
    ASSERT_TRUE(d.empty()) << "start-up: " << d;
    if (pair.engine().state().r[15] == main) break;
  }
  pair.poke(symbol("argument"), c.argument);
  pair.poke(symbol("command"), c.number);
  const std::uint32_t done = symbol("commands_done");
  for (unsigned i = 0; pair.peek(done) == 0; ++i) {
    ASSERT_LT(i, 100000U) << c.name << " never finished";
    const std::string d = pair.chunk(50, stop, 0, done);
    if (c.faults && d == "fault") return;
    ASSERT_TRUE(d.empty()) << c.name << ": " << d;
  }
  EXPECT_FALSE(c.faults) << c.name << " finished where it should fault";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, TestImage,
    ::testing::Values(
        Command{"Sequence0", 15, 0, false, false}, Command{"Sequence1", 15, 1, false, false},
        Command{"Sequence2", 15, 2, false, false}, Command{"Sequence3", 15, 3, false, false},
        Command{"Sequence4", 15, 4, false, false}, Command{"Sequence5", 15, 5, false, false},
        Command{"Sequence6", 15, 6, false, false}, Command{"Sequence7", 15, 7, false, false},
        Command{"Sequence8", 15, 8, false, false}, Command{"TimedLoop", 11, 0x705, false, false},
        Command{"BadRead", 5, 0, true, false}, Command{"Undefined", 7, 0, true, false},
        Command{"Compute", 14, 300, false, true}, Command{"Float", 12, 0, false, true}),
    [](const ::testing::TestParamInfo<Command> &p) { return std::string(p.param.name); });

#endif

} // namespace
} // namespace lockstep
