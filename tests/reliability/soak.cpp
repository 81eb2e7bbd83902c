// Randomized soak of the whole firmware on the native board: pedal, steering,
// the other four analog inputs, the five switches, frames (good, spoilt and
// junk) on USART2, pulse trains on the four capture inputs and now and then
// an ADC interrupt held off past a conversion, all drawn from a seeded
// generator. Invariants are checked every millisecond of simulated time.
//
//   VBOARD_SOAK_SECONDS  simulated seconds per seed (default: 150, 3 under
//                        the sanitizers)
//   VBOARD_SOAK_SEEDS    comma-separated seeds (default: 1,2,3,4)
//
// A failure names its seed and the simulated time; the same seed replays the
// same run:
//   VBOARD_SOAK_SEEDS=3 VBOARD_SOAK_SECONDS=600 build/host/tests/reliability/reliability_soak
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vboard {
namespace {

constexpr std::uint16_t kThreshold = 75;
// Longest control pass: the 100 ms ramp wait (at most 101 ms) and the rest
// of the pass, interrupts included, with room to spare.
constexpr Time kPass = ms(105);
constexpr Time kCheckStep = ms(1);

// Switch inputs and the outputs that follow them.
struct Mirror {
  Pin in;
  std::vector<Pin> outs;
};
const std::array<Mirror, 5> kMirrors = {{
    {PB(11), {PD(6), PB(12), PA(7)}},
    {PE(6), {PB(5)}},
    {PE(4), {PD(2), PB(14), PB(15)}},
    {PE(2), {PE(5)}},
    {PB(8), {PB(7)}},
}};
// The six ranks of the ADC scan and the sample each one ends up in.
struct Rank {
  Pin pin;
  const char *sample;
};
const std::array<Rank, 6> kRanks = {{{PC(2), "direksiyondeger1"},
                                     {PC(4), "direksiyondeger2"},
                                     {PB(0), "direksiyondeger3"},
                                     {PC(1), "gazdeger"},
                                     {PB(1), "okunandeger5"},
                                     {PC(5), "okunandeger6"}}};
const std::array<Pin, 4> kCapturePins = {PE(9), PE(11), PE(13), PE(14)};

std::uint64_t env_number(const char *name, std::uint64_t fallback) {
  const char *v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<std::uint64_t> soak_seeds() {
  const char *v = std::getenv("VBOARD_SOAK_SEEDS");
  if (v == nullptr || *v == '\0') return {1, 2, 3, 4};
  std::vector<std::uint64_t> seeds;
  std::stringstream in(v);
  std::string item;
  while (std::getline(in, item, ','))
    seeds.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return seeds;
}

class Soak {
public:
  explicit Soak(std::uint64_t seed) : seed_(seed), rng_(seed) {
    for (const auto &r : kRanks)
      addr_.push_back(address(r.sample));
    throttle_ = address("throotle");
    paket_ = address("Paket");
    flag_ = address("PaketGeldiFlag");
    for (std::size_t i = 0; i < kRanks.size(); ++i)
      set_rank(i, static_cast<std::uint16_t>(100 * (i + 1)));
    set_rank(3, 0);    // pedal released
    set_rank(1, 2000); // wheel straight
    for (const auto &m : kMirrors)
      set_switch(m.in, false);
  }

  // Runs for `duration` of simulated time; the first broken invariant ends
  // the run and is returned.
  std::optional<std::string> run(Time duration) {
    const Time end = b_.now() + duration;
    Time next_action = ms(50);
    while (!failure_ && b_.now() < end) {
      if (b_.now() >= next_action) {
        act();
        next_action = b_.now() + ms(pick(5, 400));
      }
      b_.run_until(std::min({next_action, end, b_.now() + kCheckStep}));
      check();
    }
    return failure_;
  }

  std::uint64_t frames_received() const { return frames_received_; }
  std::uint64_t overruns_injected() const { return overruns_injected_; }
  std::uint64_t overruns() const { return overruns_seen_; }
  Time pedal_pressed_time() const { return pressed_time_; }

private:
  // --- the generator ----------------------------------------------------
  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  void act() {
    const std::uint32_t what = pick(0, 99);
    if (what < 30) {
      move_pedal();
    } else if (what < 45) {
      set_rank(1, steering_code());
    } else if (what < 50) {
      // The ranks nobody reads: distinct values show a rotated scan.
      const std::size_t r = std::array<std::size_t, 4>{0, 2, 4, 5}[pick(0, 3)];
      set_rank(r, static_cast<std::uint16_t>(pick(0, 4095)));
    } else if (what < 65) {
      const auto &m = kMirrors[pick(0, 4)];
      set_switch(m.in, !switches_[index_of(m.in)]);
    } else if (what < 85) {
      serial();
    } else if (what < 97) {
      const Pin pin = kCapturePins[pick(0, 3)];
      const Time period = us(pick(200, 20000));
      b_.pulse(pin, std::min(period / 2, us(pick(2, 200))), period, pick(1, 300));
    } else {
      hold_off_adc();
    }
  }

  void move_pedal() {
    std::uint16_t code;
    const std::uint32_t kind = pick(0, 9);
    if (kind < 6)
      code = static_cast<std::uint16_t>(pick(kThreshold + 1, 4095));
    else if (kind < 8)
      code = static_cast<std::uint16_t>(pick(kThreshold - 2, kThreshold + 2)); // at the edge
    else
      code = static_cast<std::uint16_t>(pick(0, kThreshold));
    set_rank(3, code);
  }

  std::uint16_t steering_code() {
    return chance(0.5) ? static_cast<std::uint16_t>(pick(1800, 2200))
                       : static_cast<std::uint16_t>(pick(0, 4095));
  }

  // One serial episode, once the line has been quiet long enough for the
  // receiver to restart framing: a good frame (sometimes two back to back,
  // sometimes with a noise error on a byte), a frame with a spoilt checksum
  // or a burst of junk.
  void serial() {
    if (b_.now() < serial_free_ + ms(25)) return;
    const std::uint32_t kind = pick(0, 9);
    std::vector<std::uint8_t> bytes;
    if (kind < 2) {
      for (std::uint32_t i = pick(1, 20); i > 0; --i)
        bytes.push_back(static_cast<std::uint8_t>(pick(0, 255)));
      expected_.reset();
    } else {
      auto f = frame();
      if (kind == 2) {
        f.back() = static_cast<std::uint8_t>(f.back() ^ pick(1, 255));
        // Junk before may have happened to hold a good frame: take its flag.
        b_.core().write_memory(flag_, 0, 4);
      }
      if (kind == 3) {
        const auto second = frame();
        bytes = f;
        f = second;
      }
      bytes.insert(bytes.end(), f.begin(), f.end());
      if (kind != 2)
        expected_ = f;
      else
        expected_.reset();
      if (kind == 4) b_.serial_inject_error(SerialPort::usart2, chance(0.5));
    }
    const Time gap = chance(0.2) ? us(pick(0, 5000)) : 0;
    b_.serial_send(SerialPort::usart2, bytes, gap);
    const Time frame_time = b_.chip().usart2.frame_time();
    serial_free_ = b_.now() + bytes.size() * frame_time + (bytes.size() - 1) * gap;
    if (expected_) expect_at_ = serial_free_ + ms(2);
    bad_sent_ = kind == 2;
  }

  std::vector<std::uint8_t> frame() {
    std::vector<std::uint8_t> f;
    const std::uint32_t payload = pick(0, 8);
    f.push_back(static_cast<std::uint8_t>(pick(0, 255)));
    f.push_back(static_cast<std::uint8_t>(payload + 3));
    for (std::uint32_t i = 0; i < payload; ++i)
      f.push_back(static_cast<std::uint8_t>(pick(0, 255)));
    unsigned sum = 0;
    for (const auto v : f)
      sum += v;
    f.push_back(static_cast<std::uint8_t>(sum & 0xFFU));
    return f;
  }

  // The ADC interrupt held off past a conversion (3.24 us): an overrun.
  void hold_off_adc() {
    const Time d = us(pick(4, 40));
    b_.hold_off_irq(irq::kAdc, d);
    hold_end_ = b_.now() + d;
    ++overruns_injected_;
  }

  void set_rank(std::size_t r, std::uint16_t code) {
    b_.set_analog(kRanks[r].pin, code);
    codes_[r] = code;
    code_since_[r] = b_.now();
    if (r == 3) max_pedal_ = std::max<std::uint32_t>(max_pedal_, code);
  }

  void set_switch(Pin p, bool high) {
    b_.drive_input(p, high);
    switches_[index_of(p)] = high;
    switch_since_[index_of(p)] = b_.now();
  }

  static std::size_t index_of(Pin p) {
    for (std::size_t i = 0; i < kMirrors.size(); ++i)
      if (kMirrors[i].in == p) return i;
    return 0;
  }

  // --- the invariants ---------------------------------------------------
  void check() {
    const Time now = b_.now();
    if (b_.state() != RunState::running)
      return fail("the firmware stopped in " + std::string(to_string(b_.state())));

    const std::uint32_t throttle = read(throttle_, 2);
    const std::uint32_t pedal_sample = read(addr_[3], 2);
    max_pedal_ = std::max<std::uint32_t>(max_pedal_, pedal_sample);
    if (throttle > 4095) return fail("throotle = " + std::to_string(throttle));
    if (throttle > max_pedal_)
      return fail("throotle = " + std::to_string(throttle) + " above every pedal sample (" +
                  std::to_string(max_pedal_) + ")");
    if (codes_[3] > kThreshold) pressed_time_ += now - last_check_;
    last_check_ = now;

    // A drive output above the throttle. Within a pass the throttle is
    // updated a few microseconds before the outputs are written, so only a
    // state seen at two checks in a row counts.
    const std::uint32_t d1 = b_.dac_code(1), d2 = b_.dac_code(2);
    const bool above = d1 > throttle || d2 > throttle;
    if (above && above_before_)
      return fail("drive outputs " + std::to_string(d1) + "/" + std::to_string(d2) +
                  " above throotle " + std::to_string(throttle));
    above_before_ = above;

    // Pedal at 75 or below for a whole pass: throttle and outputs are 0.
    if (codes_[3] <= kThreshold && now >= code_since_[3] + kPass &&
        (throttle != 0 || d1 != 0 || d2 != 0))
      return fail("pedal at " + std::to_string(codes_[3]) + " for a pass, yet throotle " +
                  std::to_string(throttle) + ", outputs " + std::to_string(d1) + "/" +
                  std::to_string(d2));

    // Each sample follows its own rank: a steady input is in its sample
    // after one pass (a scan turned by a lost conversion would show here).
    for (std::size_t r = 0; r < kRanks.size(); ++r) {
      if (now < code_since_[r] + kPass || now < hold_end_ + kPass) continue;
      const std::uint32_t v = read(addr_[r], 2);
      if (v + 1 < codes_[r] || v > codes_[r] + 1U)
        return fail(std::string(kRanks[r].sample) + " = " + std::to_string(v) + ", its input " +
                    kRanks[r].pin.str() + " has been at " + std::to_string(codes_[r]));
    }

    // Switch outputs follow their inputs within a pass; two stay high.
    for (std::size_t i = 0; i < kMirrors.size(); ++i) {
      if (now < switch_since_[i] + kPass) continue;
      for (const Pin out : kMirrors[i].outs)
        if (b_.pin_high(out) != switches_[i])
          return fail(out.str() + " does not follow " + kMirrors[i].in.str());
    }
    if (now > ms(200) && (!b_.pin_high(PD(11)) || !b_.pin_high(PB(13))))
      return fail("PD11 or PB13 is not held high");

    // The ADC: overruns only where one was injected, and the scan always
    // goes on.
    const auto &adc = b_.chip().adc;
    if (adc.overruns() != overruns_seen_) {
      overruns_seen_ = adc.overruns();
      if (now > hold_end_ + kCheckStep) return fail("an ADC overrun nobody injected");
    }
    if (now > ms(50) && now > hold_end_ + us(100) && !adc.converting())
      return fail("the ADC scan stopped");

    // A good frame after a pause lands in Paket and raises the flag; the
    // soak is its consumer and takes it.
    if (expected_ && now >= expect_at_) {
      for (std::size_t j = 0; j < expected_->size(); ++j)
        if (read(paket_ + 4 * j, 4) != (*expected_)[j])
          return fail("a good frame after a pause is not in Paket (slot " + std::to_string(j) +
                      ")");
      if (read(flag_, 4) != 1U) return fail("a good frame did not raise PaketGeldiFlag");
      b_.core().write_memory(flag_, 0, 4);
      ++frames_received_;
      expected_.reset();
    } else if (bad_sent_ && now >= serial_free_ + ms(2)) {
      if (read(flag_, 4) != 0U) return fail("a frame with a spoilt checksum raised the flag");
      bad_sent_ = false;
    }
  }

  std::uint64_t address(const char *name) {
    const auto sym = b_.core().symbol(name);
    if (!sym) throw std::runtime_error(std::string("no firmware variable ") + name);
    return sym->address;
  }
  std::uint32_t read(std::uint64_t a, unsigned size) { return b_.core().read_memory(a, size); }

  void fail(std::string what) {
    if (failure_) return;
    std::ostringstream s;
    s << "seed " << seed_ << ", at " << to_seconds(b_.now()) << " s: " << what
      << " (replay: VBOARD_SOAK_SEEDS=" << seed_ << ")";
    failure_ = s.str();
  }

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  Board b_;
  std::vector<std::uint64_t> addr_;
  std::uint64_t throttle_ = 0, paket_ = 0, flag_ = 0;
  std::array<std::uint16_t, 6> codes_{};
  std::array<Time, 6> code_since_{};
  std::array<bool, 5> switches_{};
  std::array<Time, 5> switch_since_{};
  std::uint32_t max_pedal_ = 0;
  bool above_before_ = false;
  Time hold_end_ = 0;
  std::uint64_t overruns_seen_ = 0, overruns_injected_ = 0;
  Time serial_free_ = 0, expect_at_ = 0;
  std::optional<std::vector<std::uint8_t>> expected_;
  bool bad_sent_ = false;
  std::uint64_t frames_received_ = 0;
  Time pressed_time_ = 0, last_check_ = 0;
  std::optional<std::string> failure_;
};

class SoakTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SoakTest, InvariantsHoldThroughout) {
  const Time duration = ms(1000) * env_number("VBOARD_SOAK_SECONDS", VBOARD_SOAK_DEFAULT_SECONDS);
  Soak soak(GetParam());
  const auto failure = soak.run(duration);
  EXPECT_FALSE(failure) << *failure;
  std::printf("seed %llu: %.0f simulated s (pedal pressed %.0f s), %llu good frames taken, "
              "%llu ADC hold-offs injected, %llu overruns, scan restarted after each\n",
              static_cast<unsigned long long>(GetParam()), to_seconds(duration),
              to_seconds(soak.pedal_pressed_time()),
              static_cast<unsigned long long>(soak.frames_received()),
              static_cast<unsigned long long>(soak.overruns_injected()),
              static_cast<unsigned long long>(soak.overruns()));
}

std::string seed_name(const ::testing::TestParamInfo<std::uint64_t> &p) {
  return "seed" + std::to_string(p.param);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest, ::testing::ValuesIn(soak_seeds()), seed_name);

} // namespace
} // namespace vboard
