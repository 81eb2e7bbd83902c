// A progress bar for long runs on an interactive terminal.
#pragma once

#include "vboard/time.h"

#include <chrono>
#include <iosfwd>

namespace scenario {

class ProgressBar {
public:
  // Draws on `out` once the run has taken a second of wall time.
  ProgressBar(std::ostream &out, vboard::Time end) : out_(out), end_(end) {}
  // `end`: where the run ends as far as is known now.
  void update(vboard::Time t, vboard::Time end);
  // Wipes the bar so other output starts on a clean line; it comes back with
  // the next update.
  void clear();

private:
  using Clock = std::chrono::steady_clock;
  std::ostream &out_;
  vboard::Time end_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
  bool shown_ = false;
};

} // namespace scenario
