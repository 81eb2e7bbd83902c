// Progress of long runs: a bar with the time left on an interactive
// terminal, a line every few seconds when the error stream goes to a file or
// a pipe (a CI log, `2>log`).
#pragma once

#include "vboard/time.h"

#include <chrono>
#include <iosfwd>

namespace scenario {

enum class Progress { none, bar, lines };

class ProgressBar {
public:
  // Shows on `out` once the run has taken a second of wall time.
  ProgressBar(std::ostream &out, vboard::Time end, Progress style = Progress::bar)
      : out_(out), end_(end), style_(style) {}
  // `end`: where the run ends as far as is known now.
  void update(vboard::Time t, vboard::Time end);
  // Wipes the bar so other output starts on a clean line; it comes back with
  // the next update.
  void clear();

private:
  using Clock = std::chrono::steady_clock;
  std::ostream &out_;
  vboard::Time end_;
  Progress style_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
  bool shown_ = false;
};

} // namespace scenario
