// The product image over every shipped scenario on the engine back-end,
// held against the Unicorn-based reference (product_lockstep.h): registers
// compared at every exception entry and return and at least every 5,000
// instructions, RAM as the reference stores to it, all of RAM every 200,000.
// By default the first 50 ms of simulated time of each scenario (3 ms in
// the sanitizer build);
// VBOARD_LOCKSTEP_MS=<n> another slice, VBOARD_LOCKSTEP_WHOLE=1 whole
// scenarios. Where the two part, the run is played again comparing after
// every instruction from the last point they agreed, and the first
// instruction that differs is reported with the state before it.
#include "product_lockstep.h"

#include "scenario/board_target.h"
#include "scenario/forwarding_target.h"
#include "scenario/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace product_lockstep {
namespace {

const std::string kImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";

// The scenarios this tree ships.
std::vector<std::string> shipped_scenarios() {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(VBOARD_SOURCE_DIR "/scenarios"))
    if (e.path().extension() == ".scn") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The simulated time each scenario runs for.
vboard::Time default_slice() {
  const char *whole = std::getenv("VBOARD_LOCKSTEP_WHOLE");
  if (whole != nullptr && whole[0] == '1') return std::numeric_limits<vboard::Time>::max();
  if (const char *ms = std::getenv("VBOARD_LOCKSTEP_MS"); ms != nullptr && ms[0] != '\0')
    return vboard::ms(std::strtoull(ms, nullptr, 10));
#ifdef __SANITIZE_ADDRESS__
  // The instrumented build runs some thirty times slower: the start-up and
  // the first few hundred interrupts.
  return vboard::ms(3);
#else
  return vboard::ms(50);
#endif
}

// Thrown to end a scenario's run where the slice ends or the two part.
struct Stop {};

// The runner's target: the real board, run through the lockstep.
// The instruction at `address` as the ARM toolchain's disassembler shows it
// (empty when the toolchain is not installed).
std::string disassemble(std::uint32_t address) {
  const std::string command = fmt::format(
      "arm-none-eabi-objdump -d --start-address={:#x} --stop-address={:#x} '{}' 2>/dev/null",
      address, address + 2, kImage);
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out, last;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr)
    if (std::strchr(line.data(), '\t') != nullptr) last = line.data();
  pclose(pipe);
  // "8001f3a:\t6181      \tstr\tr1, [r0, #24]": the part after the bytes.
  const auto tab = last.find('\t', last.find('\t') + 1);
  if (tab == std::string::npos) return {};
  out = last.substr(tab + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  for (char &c : out)
    if (c == '\t') c = ' ';
  return out;
}

class LockstepTarget final : public scenario::ForwardingTarget {
public:
  LockstepTarget(std::unique_ptr<scenario::Target> inner, Options options, vboard::Time end)
      : ForwardingTarget(std::move(inner)), lockstep_(*board(), std::move(options)), end_(end) {}

  Lockstep &lockstep() { return lockstep_; }

  void run_until(vboard::Time t) override {
    if (!lockstep_.run_until(std::min(t, end_)) || now() >= end_) throw Stop{};
  }
  void write_var(std::string_view name, std::uint32_t value, std::size_t index) override {
    ForwardingTarget::write_var(name, value, index);
    lockstep_.ram_written_from_outside();
  }

private:
  Lockstep lockstep_;
  vboard::Time end_;
};

struct Outcome {
  std::string mismatch;
  std::uint64_t last_agreed = 0, instructions = 0;
  vboard::Time simulated = 0;
  Figures figures;
  double seconds = 0;
};

// Done to the pair before the run (a fault planted in the reference).
using Plant = std::function<void(LockstepTarget &)>;

Outcome play(const std::string &name, Options options, vboard::Time slice,
             const Plant &plant = {}) {
  const std::string path = std::string(VBOARD_SOURCE_DIR) + "/scenarios/" + name + ".scn";
  auto parsed = scenario::parse_file(path);
  if (!parsed) throw std::runtime_error(parsed.error.str(path));
  const scenario::Scenario &sc = *parsed.scenario;
  vboard::BoardOptions board;
  board.core = vboard::CoreKind::emulated;
  board.engine = vboard::EmulatedEngine::own;
  board.crystal = sc.crystal;
  board.firmware = kImage;
  options.disassemble = disassemble;
  const std::clock_t cpu = std::clock();
  LockstepTarget target(scenario::make_board_target(board), options, std::min(slice, sc.end));
  if (plant) plant(target);

  if (auto bad = scenario::check(sc, target)) throw std::runtime_error(bad->str(path));
  scenario::Probe probe(target);
  std::vector<scenario::Recorder *> recorders;
  scenario::RunOptions run_options;
  run_options.sample = vboard::ms(1);
  try {
    scenario::run(sc, target, probe, recorders, run_options);
  } catch (const Stop &) {
  }
  target.lockstep().finish();
  Outcome o;
  o.mismatch = target.lockstep().mismatch();
  o.last_agreed = target.lockstep().last_agreed();
  o.instructions = target.lockstep().retired();
  o.simulated = target.now();
  o.figures = target.lockstep().figures();
  o.seconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  return o;
}

class ProductImage : public ::testing::TestWithParam<std::string> {};

TEST_P(ProductImage, RunsAsOnTheReference) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is missing: make image";
  const std::string &name = GetParam();
  const Outcome o = play(name, {}, default_slice());
  const Figures &f = o.figures;
  std::printf(
      "%s.scn: %.1f ms simulated, %llu instructions (%llu checked, %llu the engine's alone), "
      "%llu entries, %llu returns, %llu peripheral accesses, %llu "
      "comparisons, %.1f s of CPU\n",
      name.c_str(), static_cast<double>(o.simulated) / static_cast<double>(vboard::kTimePerMs),
      static_cast<unsigned long long>(o.instructions), static_cast<unsigned long long>(f.checked),
      static_cast<unsigned long long>(f.unchecked), static_cast<unsigned long long>(f.entries),
      static_cast<unsigned long long>(f.returns), static_cast<unsigned long long>(f.accesses),
      static_cast<unsigned long long>(f.syncs), o.seconds);
  if (o.mismatch.empty()) return;
  // Again, comparing after every instruction from the last agreement.
  Options fine;
  fine.fine_from = o.last_agreed;
  const Outcome close = play(name, fine, default_slice());
  FAIL() << name << ".scn: the engine and the reference part\n"
         << (close.mismatch.empty() ? o.mismatch : close.mismatch) << "\n(first seen as:\n"
         << o.mismatch << ")";
}

INSTANTIATE_TEST_SUITE_P(Lockstep, ProductImage, ::testing::ValuesIn(shipped_scenarios()),
                         [](const ::testing::TestParamInfo<std::string> &p) {
                           std::string n = p.param;
                           std::replace_if(
                               n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// The check itself: a fault planted in the reference's copy of the flash is
// found, and the report names the planted instruction (after the second,
// instruction by instruction run) with what differs.
struct Planted {
  const char *name;
  const char *function;
  // The replacement of the function's first halfword that matches (nullopt:
  // not this one).
  std::function<std::optional<std::uint16_t>(std::uint16_t h)> replace;
  const char *expected; // in the report
};

void PrintTo(const Planted &p, std::ostream *os) { *os << p.name; }

class PlantedFault : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedFault, IsReportedAtItsInstruction) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " is missing: make image";
  const Planted &p = GetParam();
  std::uint32_t at = 0;
  const Plant plant = [&](LockstepTarget &t) {
    const auto *core = dynamic_cast<vboard::EmulatedCore *>(&t.board()->core());
    ASSERT_NE(core, nullptr);
    const auto sym = core->image().symbol(p.function);
    ASSERT_TRUE(sym) << p.function;
    std::vector<std::uint8_t> code(sym->size);
    ASSERT_TRUE(t.debuggable()->read_bytes(sym->address, code));
    for (std::uint32_t i = 0; i + 1 < code.size(); i += 2) {
      std::uint16_t h = 0;
      std::memcpy(&h, &code[i], 2);
      if (const auto r = p.replace(h)) {
        at = sym->address + i;
        t.lockstep().patch_reference(at, *r);
        return;
      }
    }
    FAIL() << "nothing to plant in " << p.function;
  };
  const Outcome o = play("drive", {}, vboard::ms(3), plant);
  ASSERT_NE(at, 0U);
  ASSERT_FALSE(o.mismatch.empty()) << "the planted fault went unseen";
  Options fine;
  fine.fine_from = o.last_agreed;
  const Outcome close = play("drive", fine, vboard::ms(3), plant);
  EXPECT_NE(close.mismatch.find(fmt::format("1 instruction from {:08x}", at)), std::string::npos)
      << close.mismatch;
  EXPECT_NE(close.mismatch.find(p.expected), std::string::npos) << close.mismatch;
  EXPECT_NE(close.mismatch.find("state before:"), std::string::npos) << close.mismatch;
}

INSTANTIATE_TEST_SUITE_P(Lockstep, PlantedFault,
                         ::testing::Values(
                             // A different result: its first instruction loads a constant instead.
                             Planted{"Register", "HAL_NVIC_SetPriority",
                                     [](std::uint16_t) -> std::optional<std::uint16_t> {
                                       return std::uint16_t{0x23A5}; // movs r3, #0xa5
                                     },
                                     "r3: engine"},
                             // A different register stored: its PUSH of two low registers and LR
                             // pushes r0 and r3 instead.
                             Planted{"Memory", "HAL_NVIC_SetPriority",
                                     [](std::uint16_t h) -> std::optional<std::uint16_t> {
                                       if ((h & 0xFF00U) != 0xB500U ||
                                           std::popcount(h & 0xFFU) != 2)
                                         return {};
                                       return static_cast<std::uint16_t>(0xB509U);
                                     },
                                     "memory 2"},
                             // A different value written to a peripheral: STR Rt, [Rn, #imm]
                             // stores the next register over.
                             Planted{"PeripheralWrite", "HAL_GPIO_WritePin",
                                     [](std::uint16_t h) -> std::optional<std::uint16_t> {
                                       if ((h & 0xF800U) != 0x6000U) return {};
                                       return static_cast<std::uint16_t>(h ^ 3U);
                                     },
                                     "the reference made a write"}),
                         [](const ::testing::TestParamInfo<Planted> &p) {
                           return std::string(p.param.name);
                         });

} // namespace
} // namespace product_lockstep
