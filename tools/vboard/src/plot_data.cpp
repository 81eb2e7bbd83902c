/*
 * Writes a sparse CSV for plotting: begin fixes the columns and prints the header, sample adds a
 * row when a shown value or a glitch calls for one, and end closes the table. The dac columns pass
 * through a hold stage, so a row carries the settled code and brief excursions go to separate
 * glitch columns. begin must run first, because sample picks its input by the positions found
 * there.
 */
#include "scenario/plot_data.h"

#include "scenario/wiring.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <ostream>

namespace scenario {

namespace {

std::vector<std::string> plotted_names() {
  std::vector<std::string> names = {"pedal", "steering", "throotle", "dac1", "dac2"};
  for (const auto &m : kMirrors) {
    names.emplace_back(m.input);
    for (const char *o : m.outputs)
      if (o) names.emplace_back(o);
  }
  return names;
}

} // namespace

// A bin of at least 1 keeps the division by bin_ in sample from dividing by zero.
PlotData::PlotData(std::ostream &out, Time bin) : out_(out), bin_(std::max<Time>(bin, 1)) {}

void PlotData::begin(const std::vector<Signal> &signals) {
  columns_ = {"time_s"};
  picked_.clear();
  widths_.clear();
  for (const auto &name : plotted_names()) {
    auto it = std::find_if(signals.begin(), signals.end(),
                           [&](const Signal &s) { return s.name == name; });
    if (it == signals.end()) continue;
    // Taken before the push, so it indexes current_, which has no time column: with pedal,
    // steering and throotle found, dac1 gets 3 though its heading is columns_[4].
    if (name == "dac1" || name == "dac2") drives_[name == "dac1" ? 0 : 1].column = picked_.size();
    columns_.push_back(name);
    picked_.push_back(static_cast<std::size_t>(it - signals.begin()));
    widths_.push_back(it->width);
  }
  // The glitch headings come last, in drive order, as write_row prints them.
  for (std::size_t d = 0; d < drives_.size(); ++d)
    if (drives_[d].column) columns_.push_back(fmt::format("dac{}_glitch", d + 1));
  for (std::size_t i = 0; i < columns_.size(); ++i)
    fmt::print(out_, "{}{}", i ? "," : "", columns_[i]);
  fmt::print(out_, "\n");
}

void PlotData::write_row(Time t, std::array<std::optional<std::uint32_t>, 2> glitch) {
  // Held values are known a little after they started: never back in time.
  t = std::max(t, last_time_);
  fmt::print(out_, "{:.9f}", vboard::to_seconds(t));
  for (std::size_t c = 0; c < current_.size(); ++c) {
    std::uint32_t v = current_[c];
    if (widths_[c] == 1)
      fmt::print(out_, ",{}", v == kFloating ? "0.5" : v == kUnknown ? "NaN" : v ? "1" : "0");
    else
      fmt::print(out_, ",{}", v);
  }
  for (std::size_t d = 0; d < drives_.size(); ++d) {
    if (!drives_[d].column) continue;
    if (glitch[d])
      fmt::print(out_, ",{}", *glitch[d]);
    else
      fmt::print(out_, ",NaN");
  }
  fmt::print(out_, "\n");
  written_ = current_;
  last_time_ = t;
  any_row_ = true;
}

void PlotData::sample(Time t, std::span<const std::uint32_t> values) {
  current_.resize(picked_.size());
  for (std::size_t c = 0; c < picked_.size(); ++c)
    current_[c] = values[picked_[c]];
  std::array<std::optional<std::uint32_t>, 2> glitch;
  Time row_time = t;
  for (std::size_t d = 0; d < drives_.size(); ++d) {
    auto &dr = drives_[d];
    if (!dr.column) continue;
    std::uint32_t raw = current_[*dr.column];
    if (!dr.hold) {
      dr.hold.emplace(raw);
      dr.raw = raw;
    }
    if (raw != dr.raw) {
      dr.hold->change(t, raw);
      dr.raw = raw;
    }
    dr.hold->advance(t);
    auto g = dr.hold->take_glitches();
    if (!g.empty()) {
      total_[d].add(g);
      std::uint64_t bin = static_cast<std::uint64_t>(t / bin_);
      // One glitch is plotted per bin and drive: with bin_ 1000, one taken at 1200 fills the
      // column, another at 1900 goes only into total_, and 2000 opens a new bin.
      if (dr.last_bin != bin) glitch[d] = g.highest;
      dr.last_bin = bin;
    }
    current_[*dr.column] = dr.hold->held();
    // A newly held value is drawn from when it started.
    const bool newly_held = !written_.empty() && current_[*dr.column] != written_[*dr.column];
    if (newly_held && dr.hold->held_since() < row_time)
      row_time = std::max(dr.hold->held_since(), last_time_);
  }
  // A glitch to code 0 still makes a row, since the test is for presence, not value.
  if (!any_row_ || current_ != written_ || glitch[0] || glitch[1]) write_row(row_time, glitch);
}

void PlotData::end(Time t) {
  for (auto &dr : drives_) {
    if (!dr.hold || !dr.column) continue;
    // Settles a value still waiting to be held, so the closing row can show it.
    dr.hold->finish();
    current_[*dr.column] = dr.hold->held();
  }
  if (any_row_) write_row(t, {});
  out_.flush();
}

} // namespace scenario
