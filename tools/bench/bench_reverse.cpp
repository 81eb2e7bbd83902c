// What reverse execution costs on the real image (emulated core): the wall
// time of a reverse-continue over one second of history, of a reverse step,
// and the memory the history holds per second of board time. It drives the
// debugging session's history as the gdb server does (1 ms slices), without
// a debugger in the way. The figures are printed, never checked.
#include "scenario/history.h"
#include "vboard/board.h"
#include "vboard/core.h"
#include "vboard/debug.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_since(std::clock_t c0) {
  return static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
}

struct Figures {
  double record_wall, record_cpu, back_wall, back_cpu, step_wall;
  scenario::HistoryFigures held;
  bool found;
};

Figures measure(const std::string &image, std::uint16_t pedal) {
  vboard::BoardOptions options;
  options.core = vboard::CoreKind::emulated;
  options.firmware = image;
  vboard::Board board(options);
  auto *core = dynamic_cast<vboard::Debuggable *>(&board.core());
  if (core == nullptr) throw std::logic_error("the emulated core offers no debugging interface");
  board.set_analog(vboard::PC(1), pedal);

  scenario::History history(*core, board, {});
  const vboard::Time span = vboard::kTimePerSecond;
  Figures f{};

  // One second recorded as the gdb server runs the board.
  auto t0 = Clock::now();
  auto c0 = std::clock();
  for (vboard::Time t = vboard::ms(1); t <= span; t += vboard::ms(1))
    history.resume(t, false);
  f.record_wall = seconds_since(t0);
  f.record_cpu = cpu_since(c0);
  f.held = history.figures();

  // Back to a breakpoint the firmware passes once, at the start: the whole
  // second is searched, then replayed to the hit.
  const auto main_fn = board.core().symbol("main");
  if (!main_fn) throw std::logic_error("the image has no main");
  const auto at = static_cast<std::uint32_t>(main_fn->address) & ~1U;
  history.insert_breakpoint(at);
  t0 = Clock::now();
  c0 = std::clock();
  f.found = history.continue_back().has_value();
  f.back_wall = seconds_since(t0);
  f.back_cpu = cpu_since(c0);
  history.remove_breakpoint(at);

  // Reverse steps, from the end of the history.
  history.resume(span, false);
  constexpr int kSteps = 50;
  t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i)
    history.step_back();
  f.step_wall = seconds_since(t0) / kSteps;
  return f;
}

// A run to an instruction count 10 ms of board time ahead, from the same
// instant: the core's run_to_count, and single steps to the same count
// (what the engine back-end did before it ran in slices). Seconds of CPU.
std::pair<double, double> run_to_count_figures(const std::string &image, std::uint16_t pedal) {
  vboard::BoardOptions options;
  options.core = vboard::CoreKind::emulated;
  options.firmware = image;
  vboard::Board board(options);
  auto *core = dynamic_cast<vboard::Debuggable *>(&board.core());
  if (core == nullptr) throw std::logic_error("the emulated core offers no debugging interface");
  board.set_analog(vboard::PC(1), pedal);
  core->resume(vboard::ms(20), false);
  const vboard::Snapshot at = board.snapshot();
  core->resume(vboard::ms(30), false);
  const std::uint64_t count = core->retired();

  board.restore(at);
  auto c0 = std::clock();
  core->run_to_count(count, vboard::ms(40));
  const double sliced = cpu_since(c0);
  board.restore(at);
  c0 = std::clock();
  while (core->retired() < count &&
         core->resume(vboard::ms(40), true).cause == vboard::StopCause::step) {
  }
  return {sliced, cpu_since(c0)};
}

} // namespace

int main() {
  const std::string image = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";
  if (!std::filesystem::exists(image)) {
    fmt::print("bench_reverse: {} is missing (make image builds it)\n", image);
    return 0;
  }
  fmt::print("reverse execution on the emulated core (firmware.elf), a checkpoint every {} ms;\n"
             "1 s of board time recorded in 1 ms slices, then a reverse-continue back to main\n"
             "(the whole second searched) and 50 reverse steps from its end\n\n",
             vboard::to_us(scenario::HistoryOptions{}.spacing) / 1000.0);
  fmt::print("{:<34} {:>14} {:>14} {:>14} {:>10}\n", "", "record 1 s", "reverse-cont.",
             "reverse-step", "memory");
  for (const auto &[label, pedal] : {std::pair{"pedal released (busy control pass)", 0},
                                     std::pair{"pedal pressed (waits in HAL_Delay)", 2500}}) {
    const Figures f = measure(image, static_cast<std::uint16_t>(pedal));
    fmt::print("{:<34} {:>6.2f} s wall {:>6.2f} s wall {:>6.1f} ms wall {:>5.1f} MiB/s\n", label,
               f.record_wall, f.back_wall, f.step_wall * 1e3,
               static_cast<double>(f.held.bytes) / (1024.0 * 1024.0));
    fmt::print("{:<34} {:>6.2f} s cpu  {:>6.2f} s cpu  {:>14} {:>4} chkpts{}\n", "", f.record_cpu,
               f.back_cpu, "", f.held.checkpoints, f.found ? "" : " (main not found!)");
  }
  fmt::print("\nrun to a count 10 ms of board time ahead (CPU):\n");
  for (const auto &[label, pedal] : {std::pair{"pedal released (busy control pass)", 0},
                                     std::pair{"pedal pressed (waits in HAL_Delay)", 2500}}) {
    const auto [sliced, stepped] = run_to_count_figures(image, static_cast<std::uint16_t>(pedal));
    fmt::print("{:<34} run_to_count {:>7.3f} s   single steps {:>7.3f} s\n", label, sliced,
               stepped);
  }
  return 0;
}
