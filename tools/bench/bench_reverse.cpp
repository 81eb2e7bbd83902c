// What reverse execution costs on the real image (emulated core): the wall
// time of a reverse-continue over one second of history, of a reverse step,
// and the memory the history holds per second of board time. It drives the
// debugging session's history as the gdb server does (1 ms slices), without
// a debugger in the way. The figures are printed, never checked.
#include "scenario/history.h"
#include "vboard/board.h"
#include "vboard/core.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main() {
  const std::string image = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";
  if (!std::filesystem::exists(image)) {
    fmt::print("bench_reverse: {} is missing (make image builds it)\n", image);
    return 0;
  }
  vboard::BoardOptions options;
  options.core = vboard::CoreKind::emulated;
  options.firmware = image;
  vboard::Board board(options);
  auto *core = dynamic_cast<vboard::Debuggable *>(&board.core());
  if (core == nullptr) throw std::logic_error("the emulated core offers no debugging interface");

  scenario::History history(*core, board, {});
  const vboard::Time span = vboard::kTimePerSecond;

  // One second recorded as the gdb server runs the board.
  auto t0 = Clock::now();
  for (vboard::Time t = vboard::ms(1); t <= span; t += vboard::ms(1))
    history.resume(t, false);
  const double record_s = seconds_since(t0);
  const scenario::HistoryFigures f = history.figures();
  const double mib = static_cast<double>(f.bytes) / (1024.0 * 1024.0);
  const double spacing_ms = vboard::to_us(scenario::HistoryOptions{}.spacing) / 1000.0;

  // Back to a breakpoint the firmware passes once, at the start: the whole
  // second is searched, then replayed to the hit.
  const auto main_fn = board.core().symbol("main");
  if (!main_fn) throw std::logic_error("the image has no main");
  history.insert_breakpoint(static_cast<std::uint32_t>(main_fn->address) & ~1U);
  t0 = Clock::now();
  const auto stop = history.continue_back();
  const double back_s = seconds_since(t0);
  const vboard::Time landed = history.now();
  history.remove_breakpoint(static_cast<std::uint32_t>(main_fn->address) & ~1U);

  // Reverse steps, from the end of the history.
  history.resume(span, false);
  constexpr int kSteps = 50;
  t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i)
    history.step_back();
  const double step_s = seconds_since(t0) / kSteps;

  fmt::print("reverse execution on the emulated core (firmware.elf), checkpoints every {:.0f} ms\n",
             spacing_ms);
  fmt::print("  recording 1 s of board time           {:8.3f} s wall\n", record_s);
  fmt::print("  history held for 1 s                  {:8.1f} MiB ({} checkpoints, {} log "
             "entries)\n",
             mib, f.checkpoints, f.log_entries);
  fmt::print("  memory per second of history          {:8.1f} MiB/s\n", mib);
  fmt::print("  reverse-continue over 1 s of history  {:8.3f} s wall (landed at {:.6f} s, {})\n",
             back_s, vboard::to_seconds(landed), stop ? "at the breakpoint" : "history start");
  fmt::print("  reverse-step                          {:8.1f} ms wall each\n", step_s * 1e3);
  return 0;
}
