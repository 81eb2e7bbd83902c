// The plot of a run: a gnuplot script drawing the table the runner wrote.
#pragma once

#include "scenario/held.h"
#include "scenario/scenario.h"

#include <array>

#include <string>
#include <vector>

namespace scenario {

// Something that happened at one time, marked on the time axis.
struct PlotMark {
  enum class Kind { stop, frame, bad_frame, serial_error, pulses } kind;
  Time time = 0;
  std::string label;
};

struct PlotJob {
  std::string data_csv; // as PlotData writes it, with these columns
  std::vector<std::string> columns;
  std::string image; // where gnuplot writes
  bool svg = false;  // else PNG
  std::string title; // the scenario and the verdict
  Time end = 0;
  std::vector<PlotMark> marks;
  std::array<Glitches, 2> glitches; // of dac1 and dac2, for their key
};

// The marks a scenario's statements make (serial frames, good or with a bad
// checksum, serial errors, pulse trains), plus a firmware stop if there was one.
std::vector<PlotMark> plot_marks(const Scenario &scenario, std::optional<Time> stopped_at,
                                 std::string_view stop_name);

// Top panel: pedal, steering, throotle and both drives (the values they
// hold) over time, each visible where they coincide; the drives' glitches as
// points with their count, shortest and highest in the key; the marks on the
// time axis. Bottom panel: each switch input and every one of its outputs,
// a floating input dotted at mid height.
std::string plot_script(const PlotJob &job);

} // namespace scenario
