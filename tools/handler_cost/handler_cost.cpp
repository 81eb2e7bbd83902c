// What the interrupt handlers cost on the real instruction stream: the
// product image runs on the emulated core with a profiler attached, and each
// handler path is measured in instructions and estimated cycles (the core's
// cycle model, docs/emulated-core.md). Then the load the ADC stream puts on
// the core, and how fast both cores run the same work. Figures only;
// nothing is asserted.
//
//   handler_cost [--image build/image/firmware.elf] [--scenario scenarios/drive.scn] [--quick]
//   handler_cost --profile pressed|released --core native|emulated [--seconds S]
//
// --profile runs one case of the speed table alone and prints its figures,
// for a profiler (perf, callgrind) to look at.
#include "scenario/board_target.h"
#include "scenario/parser.h"
#include "scenario/recorders.h"
#include "scenario/runner.h"
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/emulated/thumb.h"
#include "vboard/emulated_core.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vboard;

constexpr std::uint32_t kAdcDr = 0x4001204C;
constexpr int kExcSysTick = exc::kSysTick;
constexpr int kExcAdc = exc::kIrqBase + irq::kAdc;
constexpr int kExcTim1Cc = exc::kIrqBase + irq::kTim1Cc;
constexpr int kExcUsart2 = exc::kIrqBase + irq::kUsart2;
constexpr double kHclk = 168e6;

// One handler run, from its entry to the end of its return, without the
// handlers that pre-empted it.
struct Run {
  std::uint64_t insns = 0, cycles = 0;
  Time elapsed = 0;                 // control passes: simulated time, handlers included
  std::uint64_t handler_cycles = 0; // control passes: cycles of the handlers within
  std::optional<std::uint64_t> to_dr_insns, to_dr_cycles; // ADC: entry to the data-register read
};

struct Stats {
  std::vector<Run> runs;
  double mean_insns() const {
    return mean([](const Run &r) { return double(r.insns); });
  }
  double mean_cycles() const {
    return mean([](const Run &r) { return double(r.cycles); });
  }
  template <typename F> double mean(F f) const {
    double s = 0;
    for (const Run &r : runs)
      s += f(r);
    return runs.empty() ? 0.0 : s / double(runs.size());
  }
  std::uint64_t max_cycles() const {
    std::uint64_t m = 0;
    for (const Run &r : runs)
      m = std::max(m, r.cycles);
    return m;
  }
  std::uint64_t min_cycles() const {
    std::uint64_t m = ~0ULL;
    for (const Run &r : runs)
      m = std::min(m, r.cycles);
    return runs.empty() ? 0 : m;
  }
};

// Instructions and cycles of the first `n` bytes' worth of a block, up to and
// including the first load from `offset` off a base register.
struct Prefix {
  std::uint32_t insns = 0, cycles = 0;
};

std::optional<std::uint32_t> load_offset(std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw1 & 0xF800U) == 0x6800U) return ((hw1 >> 6) & 0x1FU) * 4U; // LDR Rt, [Rn, #imm5*4]
  if ((hw1 & 0xFFF0U) == 0xF8D0U) return hw2 & 0xFFFU;              // LDR.W Rt, [Rn, #imm12]
  return std::nullopt;
}

class Profiler final : public EmulatedObserver {
public:
  Profiler(const Board &board, const ElfImage &image, std::uint32_t main_lo, std::uint32_t main_hi)
      : board_(board), image_(image), main_lo_(main_lo), main_hi_(main_hi) {}

  void on_entry(int e, bool tail_chained) override {
    stack_.push_back({e, {}, false});
    stack_.back().run.cycles =
        tail_chained ? EmulatedCore::kTailChainCycles : EmulatedCore::kEntryCycles;
  }
  void on_return(int e) override {
    if (stack_.empty()) return;
    Frame f = stack_.back();
    stack_.pop_back();
    f.run.cycles += EmulatedCore::kReturnCycles;
    handler_cycles_ += f.run.cycles;
    handlers_[e].runs.push_back(f.run);
  }
  void on_access(std::uint32_t address, bool write) override {
    if (!write && address == kAdcDr && !stack_.empty() && stack_.back().exc == kExcAdc &&
        !stack_.back().run.to_dr_cycles)
      stack_.back().dr_in_next_block = true;
  }
  void on_block(std::uint32_t address, std::uint32_t insns, std::uint32_t cycles) override {
    if (stack_.empty()) {
      thread_block(address, insns, cycles);
      return;
    }
    Frame &f = stack_.back();
    if (f.dr_in_next_block) {
      const Prefix p = prefix_to_load(address, kAdcDr & 0x3FFU, insns, cycles);
      f.run.to_dr_insns = f.run.insns + p.insns;
      f.run.to_dr_cycles = f.run.cycles + p.cycles;
      f.dr_in_next_block = false;
    }
    f.run.insns += insns;
    f.run.cycles += cycles;
  }

  void reset() {
    handlers_.clear();
    passes_.clear();
    pass_ = {};
    pass_started_ = false;
  }
  const Stats &handler(int e) { return handlers_[e]; }
  const std::vector<Run> &passes() const { return passes_; }

private:
  struct Frame {
    int exc;
    Run run;
    bool dr_in_next_block;
  };

  // The control pass loops inside main. While passes run back to back the
  // branch back within main's own code that is taken most often is the one
  // closing the loop; its target starts each pass.
  void thread_block(std::uint32_t address, std::uint32_t insns, std::uint32_t cycles) {
    const bool in_main = address >= main_lo_ && address < main_hi_;
    if (in_main && last_main_block_ != 0 && address < last_main_block_) ++back_targets_[address];
    if (in_main) last_main_block_ = address;
    if (pass_head_ != 0 && address == pass_head_) {
      if (pass_started_) {
        pass_.elapsed = board_.now() - pass_start_;
        pass_.handler_cycles = handler_cycles_ - pass_handler_start_;
        passes_.push_back(pass_);
      }
      pass_ = {};
      pass_started_ = true;
      pass_start_ = board_.now();
      pass_handler_start_ = handler_cycles_;
    }
    pass_.insns += insns;
    pass_.cycles += cycles;
  }

public:
  // Fixes the start of a pass from the branches seen so far.
  void find_pass_head() {
    std::uint64_t best = 0;
    for (const auto &[addr, n] : back_targets_)
      if (n > best) {
        best = n;
        pass_head_ = addr;
      }
  }

private:
  Prefix prefix_to_load(std::uint32_t address, std::uint32_t offset, std::uint32_t insns,
                        std::uint32_t cycles) const {
    // The block's cost beyond its instructions' own cycles (wait states, a
    // branch refill) is counted as spent before the load.
    Prefix p;
    std::uint32_t own = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> steps; // cycles, is the load
    std::uint32_t at = address;
    for (std::uint32_t i = 0; i < insns; ++i) {
      const auto hw1 = halfword(at), hw2 = halfword(at + 2);
      const thumb::Insn in = thumb::classify(hw1, hw2);
      own += in.cycles;
      const bool hit = (in.flags & thumb::kLoad) && load_offset(hw1, hw2) == offset;
      steps.emplace_back(in.cycles, hit ? 1U : 0U);
      at += in.length;
    }
    p.cycles = cycles > own ? cycles - own : 0;
    for (const auto &[c, hit] : steps) {
      ++p.insns;
      p.cycles += c;
      if (hit) return p;
    }
    return p; // not recognised: the whole block
  }

  std::uint16_t halfword(std::uint32_t address) const {
    for (const ElfSegment &s : image_.segments()) {
      if (address >= s.load_address && address + 2 <= s.load_address + s.bytes.size()) {
        const std::size_t i = address - s.load_address;
        return static_cast<std::uint16_t>(s.bytes[i] | (s.bytes[i + 1] << 8));
      }
    }
    return 0;
  }

  const Board &board_;
  const ElfImage &image_;
  std::uint32_t main_lo_, main_hi_;
  std::uint64_t handler_cycles_ = 0, pass_handler_start_ = 0;
  Time pass_start_ = 0;
  std::vector<Frame> stack_;
  std::map<int, Stats> handlers_;
  std::vector<Run> passes_;
  Run pass_;
  bool pass_started_ = false;
  std::uint32_t last_main_block_ = 0, pass_head_ = 0;
  std::map<std::uint32_t, std::uint64_t> back_targets_;
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Speed {
  double sim_s, wall_s, cpu_s;
};

template <typename F> Speed timed(F run) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  const double sim = run();
  const double cpu = cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  return {sim, wall, cpu};
}

void print_row(const char *what, const Stats &s, const char *budget = "") {
  fmt::print("  {:<40} {:>7} {:>9.1f} {:>9.1f} {:>6} {:>6}  {}\n", what, s.runs.size(),
             s.mean_insns(), s.mean_cycles(), s.min_cycles(), s.max_cycles(), budget);
}

struct Options {
  std::string image;
  std::string scenario;
  bool quick = false;
  std::string profile; // "pressed" or "released": that case alone
  CoreKind core = CoreKind::emulated;
  double seconds = 1.0;
};

constexpr std::uint16_t kPedalPressed = 3000, kPedalReleased = 50;

// A board in one case of the speed table, past its start-up.
std::unique_ptr<Board> speed_board(const Options &o, CoreKind kind, std::uint16_t pedal,
                                   EmulatedEngine engine = EmulatedEngine::environment) {
  BoardOptions bo;
  bo.core = kind;
  bo.engine = engine;
  if (kind == CoreKind::emulated) bo.firmware = o.image;
  auto b = std::make_unique<Board>(bo);
  b->set_pedal(pedal);
  b->set_steering(2500);
  b->run_for(ms(30));
  return b;
}

Speed speed_run(Board &b, double seconds) {
  return timed([&] {
    const Time t0 = b.now();
    b.run_for(static_cast<Time>(seconds * double(kTimeHz)));
    return to_seconds(b.now() - t0);
  });
}

std::unique_ptr<Board> emulated(const Options &o) {
  BoardOptions b;
  b.core = CoreKind::emulated;
  b.firmware = o.image;
  return std::make_unique<Board>(b);
}

void handler_report(const Options &o) {
  auto board = emulated(o);
  auto &core = static_cast<EmulatedCore &>(board->core());
  const auto main_sym = core.image().symbol("main");
  Profiler prof(*board, core.image(), main_sym ? main_sym->address : 0,
                main_sym ? main_sym->address + main_sym->size : 0);
  board->set_pedal(50);
  board->set_steering(2000);
  board->run_for(ms(30)); // start-up and clock switch
  core.set_observer(&prof);
  board->run_for(ms(2)); // passes back to back show where each one starts
  prof.find_pass_head();

  // --- the ADC stream and the tick, passes back to back
  const Time span = o.quick ? ms(20) : ms(100);
  prof.reset();
  const auto c0 = board->chip().adc.conversions();
  board->run_for(span);
  const double rate = double(board->chip().adc.conversions() - c0) / to_seconds(span);
  const Stats adc = prof.handler(kExcAdc);
  const Stats tick = prof.handler(kExcSysTick);
  Stats pass_free;
  pass_free.runs = prof.passes();

  Stats dr;
  for (const Run &r : adc.runs)
    if (r.to_dr_cycles) {
      Run path;
      path.insns = *r.to_dr_insns;
      path.cycles = *r.to_dr_cycles;
      dr.runs.push_back(path);
    }

  // --- TIM1 capture, one channel at a time
  const std::array<Pin, 4> capture_pins = {PE(9), PE(11), PE(13), PE(14)};
  std::array<Stats, 4> capture;
  for (std::size_t ch = 0; ch < capture_pins.size(); ++ch) {
    prof.reset();
    board->pulse(capture_pins[ch], us(100), us(500), 20);
    board->run_for(ms(11));
    capture[ch] = prof.handler(kExcTim1Cc);
  }

  // --- USART2: frames of four bytes, 25 ms apart (a new frame each time)
  prof.reset();
  const std::array<std::uint8_t, 4> frame = {0x55, 0x04, 0x10, 0x69};
  const int frames = o.quick ? 2 : 5;
  for (int i = 0; i < frames; ++i) {
    board->serial_send(SerialPort::usart2, frame);
    board->run_for(ms(25));
  }
  const Stats &rx = prof.handler(kExcUsart2);
  Stats per_byte, closing;
  for (std::size_t i = 0; i < rx.runs.size(); ++i)
    (i % frame.size() == frame.size() - 1 ? closing : per_byte).runs.push_back(rx.runs[i]);
  const bool frames_ok = board->read_var("PaketGeldiFlag") == 1U;

  // --- passes with the ramp wait
  prof.reset();
  board->set_pedal(3000);
  board->run_for(o.quick ? ms(250) : ms(450));
  Stats pass_wait;
  pass_wait.runs = prof.passes();
  core.set_observer(nullptr);

  fmt::print("Handler cost on {} (emulated core, cycle model of docs/emulated-core.md)\n", o.image);
  fmt::print("Cycles count entry (12) and return (10); a tail-chained entry costs 6 instead.\n\n");
  fmt::print("  {:<40} {:>7} {:>9} {:>9} {:>6} {:>6}\n", "path", "runs", "insns", "cycles", "min",
             "max");
  print_row("ADC: entry to the data-register read", dr, "budget 40");
  print_row("ADC handler, per conversion", adc, "budget 80 (of 544 between conversions)");
  for (std::size_t ch = 0; ch < capture.size(); ++ch)
    print_row(fmt::format("TIM1 capture, channel {}", ch + 1).c_str(), capture[ch]);
  print_row("USART2, per byte", per_byte);
  print_row("USART2, closing byte of a frame", closing,
            frames_ok ? "(frame accepted)" : "(FRAME NOT ACCEPTED)");
  print_row("SysTick", tick);
  fmt::print(
      "\n  Control pass: instructions executed (a wait the core skipped is not counted), the\n"
      "  pass's time, and its own cycles (time at 168 MHz less the handlers within it)\n");
  fmt::print("  {:<40} {:>7} {:>9} {:>12} {:>12}\n", "pass", "passes", "insns", "time us",
             "own cycles");
  const auto pass_row = [](const char *what, const std::vector<Run> &passes, bool waits) {
    double insns = 0, elapsed = 0, own = 0;
    int n = 0;
    for (const Run &r : passes) {
      if ((to_us(r.elapsed) > 50000.0) != waits) continue; // the first pass after a pedal change
      insns += double(r.insns);
      elapsed += to_us(r.elapsed);
      own += to_us(r.elapsed) * kHclk / 1e6 - double(r.handler_cycles);
      ++n;
    }
    if (n == 0) return;
    fmt::print("  {:<40} {:>7} {:>9.1f} {:>12.1f} {:>12.0f}\n", what, n, insns / n, elapsed / n,
               own / n);
  };
  pass_row("without the ramp wait (pedal 50)", pass_free.runs, false);
  pass_row("with the ramp wait (pedal 3000)", pass_wait.runs, true);

  const double load = rate * adc.mean_cycles() / kHclk;
  fmt::print(
      "\nADC stream: {:.0f} conversions/s; {:.1f} cycles each; interrupt load {:.1f} % of the core "
      "(budget 15 %)\n",
      rate, adc.mean_cycles(), 100.0 * load);
  fmt::print("SysTick: {:.2f} % of the core\n\n", 100.0 * 1000.0 * tick.mean_cycles() / kHclk);
}

// Control passes per simulated second with the pedal released, on either
// core: each pass writes 0 to both DAC channels, so the loads of channel 1
// count them. The two cores' cost models should give about the same figure.
double passes_per_second(const Options &o, CoreKind kind, double seconds) {
  const auto b = speed_board(o, kind, kPedalReleased);
  std::uint64_t loads = 0;
  b->chip().dac.set_change_hook(
      [](void *ctx, int ch, std::uint16_t) {
        if (ch == 1) ++*static_cast<std::uint64_t *>(ctx);
      },
      &loads);
  const Time span = static_cast<Time>(seconds * double(kTimeHz));
  b->run_for(span);
  b->chip().dac.set_change_hook(nullptr, nullptr);
  return double(loads) / to_seconds(span);
}

// The rows of the speed table: the native core, the emulated core (the
// engine of our own, what --core emulated runs), and the reference back-end
// on Unicorn that the tests hold the engine against.
struct SpeedRow {
  CoreKind kind;
  EmulatedEngine engine;
  const char *label;
};
constexpr SpeedRow kSpeedRows[] = {{CoreKind::native, EmulatedEngine::environment, "native"},
                                   {CoreKind::emulated, EmulatedEngine::own, "emulated"},
                                   {CoreKind::emulated, EmulatedEngine::reference, "reference"}};

void speed_report(const Options &o) {
  const double pass_s = o.quick ? 0.02 : 0.1;
  fmt::print(
      "Control passes per simulated second, pedal released: native {:.0f}, emulated {:.0f}\n\n",
      passes_per_second(o, CoreKind::native, pass_s),
      passes_per_second(o, CoreKind::emulated, pass_s));
  fmt::print("Speed: simulated seconds per wall-clock (and per CPU) second, full ADC stream\n");
  fmt::print("  {:<38} {:>9} {:>7} {:>8} {:>12} {:>13}\n", "case", "core", "sim s", "wall s",
             "x real time", "x (CPU time)");
  const double seconds = o.quick ? 0.2 : 1.0;
  for (const auto &[name, pedal] :
       {std::pair{"pedal pressed (100 ms waits)", kPedalPressed},
        std::pair{"pedal released (passes back to back)", kPedalReleased}}) {
    for (const auto &[kind, engine, label] : kSpeedRows) {
      const auto b = speed_board(o, kind, pedal, engine);
      const Speed s = speed_run(*b, seconds);
      fmt::print("  {:<38} {:>9} {:>7.2f} {:>8.3f} {:>12.2f} {:>13.2f}\n", name, label, s.sim_s,
                 s.wall_s, s.sim_s / s.wall_s, s.sim_s / s.cpu_s);
    }
  }
  if (o.scenario.empty() || !std::filesystem::exists(o.scenario)) return;
  const auto parsed = scenario::parse_file(o.scenario);
  if (!parsed) {
    fmt::print("  {}: {}\n", o.scenario, parsed.error.str(o.scenario));
    return;
  }
  for (const auto &[kind, engine, label] : kSpeedRows) {
    BoardOptions bo;
    bo.crystal = parsed.scenario->crystal;
    bo.core = kind;
    bo.engine = engine;
    if (kind == CoreKind::emulated) bo.firmware = o.image;
    auto target = scenario::make_board_target(bo);
    scenario::Probe probe(*target);
    scenario::RunResult result;
    const Speed s = timed([&] {
      result = scenario::run(*parsed.scenario, *target, probe, {}, scenario::RunOptions{});
      return to_seconds(result.end);
    });
    fmt::print("  {:<38} {:>9} {:>7.2f} {:>8.3f} {:>12.2f} {:>13.2f}  ({} held, {} failed)\n",
               std::filesystem::path(o.scenario).filename().string(), label, s.sim_s, s.wall_s,
               s.sim_s / s.wall_s, s.sim_s / s.cpu_s, result.held, result.failures.size());
  }
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  o.image = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";
  o.scenario = std::string(VBOARD_SOURCE_DIR) + "/scenarios/drive.scn";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick")
      o.quick = true;
    else if (a == "--image" && i + 1 < argc)
      o.image = argv[++i];
    else if (a == "--scenario" && i + 1 < argc)
      o.scenario = argv[++i];
    else if (a == "--profile" && i + 1 < argc &&
             (std::string_view(argv[i + 1]) == "pressed" ||
              std::string_view(argv[i + 1]) == "released"))
      o.profile = argv[++i];
    else if (a == "--core" && i + 1 < argc &&
             (std::string_view(argv[i + 1]) == "native" ||
              std::string_view(argv[i + 1]) == "emulated"))
      o.core = std::string_view(argv[++i]) == "native" ? CoreKind::native : CoreKind::emulated;
    else if (a == "--seconds" && i + 1 < argc && std::atof(argv[i + 1]) > 0)
      o.seconds = std::atof(argv[++i]);
    else {
      fmt::print(stderr,
                 "usage: handler_cost [--image firmware.elf] [--scenario file.scn] [--quick]\n"
                 "       handler_cost --profile pressed|released --core native|emulated "
                 "[--seconds S]\n");
      return 2;
    }
  }
  if (!std::filesystem::exists(o.image)) {
    fmt::print("handler_cost: {} is missing; build the image first (cmake --preset image && cmake "
               "--build build/image)\n",
               o.image);
    return 0;
  }
  if (!o.profile.empty()) {
    const auto b = speed_board(o, o.core, o.profile == "pressed" ? kPedalPressed : kPedalReleased);
    const EmulatedStats before = o.core == CoreKind::emulated
                                     ? static_cast<EmulatedCore &>(b->core()).stats()
                                     : EmulatedStats{};
    const Speed s = speed_run(*b, o.seconds);
    fmt::print("{} {}: {:.2f} simulated s in {:.3f} CPU s, {:.2f} x real time (CPU time)\n",
               o.profile, o.core == CoreKind::native ? "native" : "emulated", s.sim_s, s.cpu_s,
               s.sim_s / s.cpu_s);
    if (o.core == CoreKind::emulated) {
      const auto &st = static_cast<EmulatedCore &>(b->core()).stats();
      fmt::print("  per simulated second: {:.0f} instructions, {:.0f} blocks, {:.0f} exceptions, "
                 "{:.0f} idle skips\n",
                 double(st.instructions - before.instructions) / s.sim_s,
                 double(st.blocks - before.blocks) / s.sim_s,
                 double(st.exceptions - before.exceptions) / s.sim_s,
                 double(st.idle_skips - before.idle_skips) / s.sim_s);
    }
    return 0;
  }
  handler_report(o);
  speed_report(o);
  return 0;
}
