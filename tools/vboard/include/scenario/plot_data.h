// The table the plot draws from: the drives as they hold (held.h) with their
// glitches as points of their own, so a sub-microsecond excursion each pass
// is a dot rather than a vertical line every 100 ms, and floating switch
// inputs apart from driven ones.
#pragma once

#include "scenario/held.h"
#include "scenario/recorders.h"

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace scenario {

class PlotData final : public Recorder {
public:
  // At most one glitch point per drive per `bin` of time: enough to see
  // where glitches happen, a few hundred points across the picture.
  PlotData(std::ostream &out, Time bin);
  void begin(const std::vector<Signal> &signals) override;
  void sample(Time t, std::span<const std::uint32_t> values) override;
  void end(Time t) override;

  // Columns: time_s, then those of the plotted signals the board has;
  // dac1_glitch and dac2_glitch (NaN but at a glitch point); a floating
  // pin is 0.5.
  const std::vector<std::string> &columns() const { return columns_; }
  // Every glitch of the run, per drive.
  const std::array<Glitches, 2> &glitches() const { return total_; }

private:
  void write_row(Time t, std::array<std::optional<std::uint32_t>, 2> glitch);
  std::ostream &out_;
  Time bin_;
  std::vector<std::string> columns_;
  std::vector<std::size_t> picked_; // signal index per value column
  std::vector<unsigned> widths_;
  std::vector<std::uint32_t> current_;
  std::vector<std::uint32_t> written_;
  struct Drive {
    std::optional<std::size_t> column; // into picked_
    std::optional<HeldValue> hold;
    std::uint32_t raw = 0;
    std::optional<std::uint64_t> last_bin;
  };
  std::array<Drive, 2> drives_;
  std::array<Glitches, 2> total_;
  Time last_time_ = 0;
  bool any_row_ = false;
};

} // namespace scenario
