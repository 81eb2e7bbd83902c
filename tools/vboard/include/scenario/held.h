// What a drive holds, told apart from its short glitches.
//
// Each control pass writes the throttle to both drives and lowers one of
// them a fraction of a microsecond later when the wheel is off centre; the
// drive holds the lowered value for the rest of the pass, about 100 ms. A
// table or a plot that showed every value as if held would make those
// sub-microsecond excursions look like 100 ms swings. So a value counts as
// held once it has lasted kGlitchLimit; anything shorter is a glitch, counted
// with its duration and value.
#pragma once

#include "vboard/time.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace scenario {

// Shorter than this is a glitch: far above the few core cycles between two
// writes of one pass on either core, far below the 100 ms of a pass.
inline constexpr vboard::Time kGlitchLimit = 100 * vboard::kTimePerUs;

struct Glitches {
  std::uint64_t count = 0;
  vboard::Time shortest = std::numeric_limits<vboard::Time>::max();
  std::uint32_t highest = 0;

  void add(vboard::Time duration, std::uint32_t value);
  void add(const Glitches &other);
  bool empty() const { return count == 0; }
  // "3 glitches, shortest 0.298us, highest 2800"
  std::string str() const;
};

class HeldValue {
public:
  explicit HeldValue(std::uint32_t initial = 0, vboard::Time limit = kGlitchLimit)
      : held_(initial), limit_(limit) {}

  // The raw value is `v` from `t` on (times never go backwards; the same
  // value again is no change).
  void change(vboard::Time t, std::uint32_t v);
  // Time has reached `t`: a new value that has lasted the limit is held.
  void advance(vboard::Time t);
  // The end of the record: a new value still pending is what the drive
  // was left holding.
  void finish();

  std::uint32_t held() const { return held_; }
  // Since when: the start of the value, not the moment it was recognised.
  vboard::Time held_since() const { return held_since_; }
  // Glitches since the last take.
  const Glitches &glitches() const { return glitches_; }
  Glitches take_glitches();

private:
  std::uint32_t held_;
  vboard::Time held_since_ = 0;
  vboard::Time limit_;
  struct Pending {
    vboard::Time since;
    std::uint32_t value;
  };
  std::optional<Pending> pending_;
  Glitches glitches_;
};

} // namespace scenario
