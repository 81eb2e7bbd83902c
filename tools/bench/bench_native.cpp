// Speed of the native board: simulated seconds per wall-clock second with
// the ADC converting at its full rate, once with the pedal above the
// threshold (each pass waits 100 ms) and once below it (passes run back to
// back). Figures only; nothing is asserted.
#include "vboard/board.h"
#include "vboard/chip.h"

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
  double sim_s;
  double wall_s;
  double cpu_s;
  std::uint64_t conversions;
  std::uint64_t overruns;
};

Figures run(std::uint16_t pedal, vboard::Time span) {
  using namespace vboard;
  Board b;
  b.set_pedal(pedal);
  b.set_steering(2500);
  b.run_for(ms(50)); // start-up
  const auto c0 = b.chip().adc.conversions();
  const Time t0 = b.now();
  const auto w0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  b.run_for(span);
  const double cpu1 = cpu_seconds();
  const auto w1 = std::chrono::steady_clock::now();
  return Figures{to_seconds(b.now() - t0), std::chrono::duration<double>(w1 - w0).count(),
                 cpu1 - cpu0, b.chip().adc.conversions() - c0, b.chip().adc.overruns()};
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto span = static_cast<vboard::Time>(seconds * static_cast<double>(vboard::kTimeHz));
  fmt::print("native board, {:.1f} simulated s per case\n", seconds);
  fmt::print("{:<28} {:>8} {:>8} {:>8} {:>12} {:>11} {:>14} {:>9}\n", "case", "sim s", "wall s",
             "cpu s", "sim s/wall s", "sim s/cpu s", "conversions/s", "overruns");
  for (const auto &[name, pedal] :
       {std::pair{"pedal above threshold", 3000}, std::pair{"pedal below threshold", 50}}) {
    if (!only.empty() && std::string(name).find(only) == std::string::npos) continue;
    const Figures f = run(static_cast<std::uint16_t>(pedal), span);
    fmt::print("{:<28} {:>8.2f} {:>8.3f} {:>8.3f} {:>12.1f} {:>11.1f} {:>14.0f} {:>9}\n", name,
               f.sim_s, f.wall_s, f.cpu_s, f.sim_s / f.wall_s, f.sim_s / f.cpu_s,
               static_cast<double>(f.conversions) / f.sim_s, f.overruns);
  }
  return 0;
}
