// Small tools shared by the board tests: waiting for a condition on the
// simulated clock, finding the end of a control pass, register addresses.
#pragma once

#include "vboard/board.h"
#include "vboard/chip.h"

#include <cstdint>
#include <optional>

namespace vboard {

// Registers the tests look at (debugger reads, no side effects).
inline constexpr std::uint32_t kDacDhr12r1 = 0x40007408, kDacDhr12r2 = 0x40007414;
inline constexpr std::uint32_t kAdcSr = 0x40012000, kAdcCr2 = 0x40012008;
inline constexpr std::uint32_t kUsart2Brr = 0x40004408, kUsart2Cr1 = 0x4000440C;
inline constexpr std::uint32_t kUsart3Brr = 0x40004808, kUart4Brr = 0x40004C08;
inline constexpr std::uint32_t kTim1Cnt = 0x40010024;

// Runs until `done` holds, checking every `step`; the time it first held,
// or nullopt once `limit` (absolute) has passed.
template <typename F> std::optional<Time> run_until_true(Board &b, Time limit, Time step, F done) {
  while (b.now() < limit) {
    b.run_for(step);
    if (done()) return b.now();
  }
  return std::nullopt;
}

// Lets the firmware make one more register access (or one wait step): the
// finest look the board gives at a running handler.
inline void step_once(Board &b) { b.run_until(b.now() + 1); }

// Access by access until `done` holds; false if `span` of simulated time
// passed first.
template <typename F> bool step_until(Board &b, Time span, F done) {
  const Time limit = b.now() + span;
  while (!done()) {
    if (b.now() >= limit) return false;
    step_once(b);
  }
  return true;
}

// Runs the start sequence through to the first control pass (PD11 goes high
// in its first step). False if that never happened.
inline bool run_to_first_pass(Board &b) {
  return run_until_true(b, b.now() + ms(100), us(1), [&] { return b.pin_high(PD(11)); })
      .has_value();
}

// The switch mirrors are the last step of a control pass, so flipping switch
// PE2 and watching PE5 follow marks the end of the pass under way. Returns
// the time PE5 followed, seen within `resolution`.
inline std::optional<Time> await_pass_end(Board &b, Time limit = ms(250),
                                          Time resolution = us(250)) {
  const bool level = !b.pin_high(PE(2));
  b.drive_input(PE(2), level);
  return run_until_true(b, b.now() + limit, resolution, [&] { return b.pin_high(PE(5)) == level; });
}

// The DAC data holding registers: what the firmware wrote last, with no
// wait for the move to the output register.
inline std::uint32_t dhr(Board &b, int channel) {
  return b.peek(channel == 1 ? kDacDhr12r1 : kDacDhr12r2);
}

} // namespace vboard
