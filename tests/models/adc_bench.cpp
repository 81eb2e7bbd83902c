// Cost of one ADC end of conversion on the host: the event, the sample of
// the pin, DR and EOC, the interrupt line, and the handler's DR read that
// acknowledges it. The vehicle's scan makes about 309,000 of these per
// simulated second, so this figure times 309,000 is the share of a wall
// second that the ADC alone takes per simulated second.
#include "vboard/models/adc.h"

#include "fake_soc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace vboard;

namespace {

// The NVIC side reduced to remembering the level: the recording lines of the
// test fixture would measure their own history instead.
class LevelLines final : public InterruptLines {
public:
  void set_line(int, bool l) override { level = l; }
  bool level = false;
};

void configure(Adc &adc, std::uint32_t cr2) {
  adc.common().write(0x04, 1U << 16, 4);                  // PCLK2 / 4
  adc.write(0x04, (1U << 8) | (1U << 5) | (1U << 26), 4); // SCAN, EOCIE, OVRIE
  std::uint32_t smpr = 0;
  for (unsigned ch = 0; ch < 10; ++ch)
    smpr |= 3U << (3 * ch); // 56 cycles everywhere
  adc.write(0x0C, smpr, 4);
  adc.write(0x10, smpr, 4);
  adc.write(0x34, 12U | 14U << 5 | 8U << 10 | 11U << 15 | 9U << 20 | 15U << 25, 4);
  adc.write(0x2C, 5U << 20, 4);
  adc.write(0x08, cr2 | 1U, 4);
  adc.write(0x08, cr2 | 1U | (1U << 30), 4);
}

double run(bool with_reads, std::uint64_t conversions) {
  test::FakeSoc board;
  LevelLines lines;
  Adc adc{Soc{board.sched, board.clocks, lines, board.pins}};
  board.pins.set_volts(PC(1), 1.2);
  // CONT | EOCS with reads (the firmware's case); CONT alone without, so that
  // no overrun stops the scan.
  configure(adc, with_reads ? (1U << 1) | (1U << 10) : (1U << 1));
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t sink = 0;
  while (adc.conversions() < conversions) {
    board.sched.advance_to(board.sched.next());
    if (with_reads) sink += adc.read(0x4C, 4);
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (adc.overrun()) std::printf("unexpected overrun (sink %u)\n", sink);
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         static_cast<double>(conversions);
}

// The event queue alone: one event that schedules itself again, the floor
// under any model's per-event cost.
struct Ticker {
  Scheduler &sched;
  std::uint64_t count = 0;
  Event ev{this, &Ticker::tick};
  static void tick(void *self) {
    auto *t = static_cast<Ticker *>(self);
    ++t->count;
    t->sched.schedule_in(t->ev, 1088);
  }
};

double run_queue_only(std::uint64_t events) {
  Scheduler sched;
  Ticker ticker{sched};
  sched.schedule_in(ticker.ev, 1088);
  const auto t0 = std::chrono::steady_clock::now();
  while (ticker.count < events)
    sched.advance_to(sched.next());
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(events);
}

} // namespace

int main(int argc, char **argv) {
  // Conversions per run; fewer for a run under an instruction counter.
  const std::uint64_t kConversions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000'000;
  const double bare = run(false, kConversions);
  const double read = run(true, kConversions);
  const double queue = run_queue_only(kConversions);
  std::printf("event queue alone (one self-rescheduling event): %6.2f ns\n", queue);
  std::printf("ADC end of conversion, event path only:      %6.2f ns\n", bare);
  std::printf("ADC end of conversion with the DR read:      %6.2f ns\n", read);
  // At 50 simulated seconds per wall second, one simulated second has 20 ms.
  std::printf("wall time per simulated second at 308,824 conversions: %.2f ms of the 20 ms "
              "that 50x real time allows\n",
              read * 308'824.0 / 1e6);
  return 0;
}
