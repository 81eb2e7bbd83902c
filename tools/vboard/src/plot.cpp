#include "scenario/plot.h"

#include "scenario/wiring.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace scenario {

namespace {

// gnuplot strings in single quotes take everything literally except '' for '.
std::string quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "''";
    else
      q.push_back(c);
  }
  return q + "'";
}

// Strong colours that hold up on white, one per kind of mark.
const char *mark_colour(PlotMark::Kind k) {
  switch (k) {
  case PlotMark::Kind::stop:
    return "#cc0000";
  case PlotMark::Kind::frame:
    return "#006400";
  case PlotMark::Kind::bad_frame:
  case PlotMark::Kind::serial_error:
    return "#d2691e";
  case PlotMark::Kind::pulses:
    return "#4b0082";
  }
  return "#000000";
}

} // namespace

std::vector<PlotMark> plot_marks(const Scenario &scenario, std::optional<Time> stopped_at,
                                 std::string_view stop_name) {
  std::vector<PlotMark> marks;
  for (const auto &st : scenario.statements) {
    if (const auto *s = std::get_if<SerialSend>(&st.action)) {
      // A frame's last byte is its checksum: the sum of the others mod 256.
      bool good = s->bytes.size() >= 2 &&
                  static_cast<std::uint8_t>(
                      std::accumulate(s->bytes.begin(), s->bytes.end() - 1, 0U)) == s->bytes.back();
      marks.push_back({good ? PlotMark::Kind::frame : PlotMark::Kind::bad_frame, st.time,
                       fmt::format("{} {}", vboard::to_string(s->port),
                                   good ? "frame" : "bytes, bad checksum")});
    } else if (const auto *e = std::get_if<SerialError>(&st.action)) {
      marks.push_back(
          {PlotMark::Kind::serial_error, st.time,
           fmt::format("{} {} error", vboard::to_string(e->port), e->noise ? "noise" : "framing")});
    } else if (const auto *p = std::get_if<PulseTrain>(&st.action)) {
      marks.push_back({PlotMark::Kind::pulses, st.time,
                       fmt::format("{} pulses on {}", p->count, p->pin.str())});
    }
  }
  if (stopped_at)
    marks.push_back({PlotMark::Kind::stop, *stopped_at, fmt::format("stop: {}", stop_name)});
  return marks;
}

std::string plot_script(const PlotJob &job) {
  auto has = [&](std::string_view c) {
    return std::find(job.columns.begin(), job.columns.end(), c) != job.columns.end();
  };
  double end_s = std::max(vboard::to_seconds(job.end), 1e-3);
  std::string s;
  if (job.svg)
    s += "set terminal svg size 1280,900 font ',10' background '#ffffff'\n";
  else
    s += "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
         "  set terminal pngcairo size 1280,900 font ',10'\n"
         "} else {\n"
         "  set terminal png size 1280,900\n"
         "}\n";
  s += "set termoption noenhanced\n";
  s += fmt::format("set output {}\n", quote(job.image));
  s += "set datafile separator ','\n";
  s += fmt::format("data = {}\n", quote(job.data_csv));
  s += fmt::format("set multiplot title {}\n", quote(job.title));
  s += fmt::format("set xrange [0:{}]\n", end_s);
  s += "set lmargin 12\nset rmargin 12\nset grid\nset key top left horizontal\n";

  // Top panel: the analog story in DAC/ADC codes, volts on the right.
  s += "set origin 0,0.36\nset size 1,0.60\nset format x ''\n";
  s += "set ylabel 'code (0..4095)'\nset yrange [-100:4600]\nset ytics nomirror\n";
  s += fmt::format("set y2label 'volts'\nset y2range [{}:{}]\nset y2tics\n", -100 * kVref / 4095,
                   4600 * kVref / 4095);
  // What happened when: a dotted line and a label per mark, at the top.
  int n = 0;
  for (const auto &m : job.marks) {
    double t = vboard::to_seconds(m.time);
    const char *c = mark_colour(m.kind);
    s += fmt::format("set arrow {} from {},graph 0 to {},graph 1 nohead lw {} dt 3 lc rgb '{}'\n",
                     ++n, t, t, m.kind == PlotMark::Kind::stop ? 2 : 1, c);
    s += fmt::format("set label {} {} at {},graph 0.99 rotate by 90 right font ',8' tc rgb '{}'\n",
                     n, quote(m.label), t, c);
  }
  // Wide lines under narrow ones, so traces that coincide all stay visible:
  // drive 1 widest, then the pedal, drive 2, and throotle dashed on top.
  struct Trace {
    const char *column;
    const char *title;
    const char *style;
  };
  const Trace traces[] = {{"dac1", "dac1: drive 1 (PA4)", "lw 7 lc rgb '#e41a1c'"},
                          {"pedal", "pedal (PC1)", "lw 4.5 lc rgb '#1f50c8'"},
                          {"dac2", "dac2: drive 2 (PA5)", "lw 2.5 lc rgb '#2a9d2a'"},
                          {"steering", "steering (PC4)", "lw 2 lc rgb '#8e44ad'"},
                          {"throotle", "throotle", "lw 1.5 dt 2 lc rgb '#000000'"}};
  std::string plots;
  for (const auto &tr : traces) {
    if (!has(tr.column)) continue;
    plots += fmt::format("{}{} using 1:'{}' with steps {} title '{}'", plots.empty() ? "" : ", ",
                         plots.empty() ? "data" : "''", tr.column, tr.style, tr.title);
  }
  // Glitches: a point where they happen, at the value they reached.
  const struct {
    const char *column;
    const char *name;
    const char *colour;
  } glitch_traces[] = {{"dac1_glitch", "dac1", "#e41a1c"}, {"dac2_glitch", "dac2", "#2a9d2a"}};
  for (std::size_t d = 0; d < 2; ++d) {
    const auto &g = job.glitches[d];
    if (g.empty() || !has(glitch_traces[d].column)) continue;
    plots += fmt::format(", '' using 1:'{}' with points pt 2 ps 0.8 lc rgb '{}' title {}",
                         glitch_traces[d].column, glitch_traces[d].colour,
                         quote(fmt::format("{} glitches: {}", glitch_traces[d].name, g.str())));
  }
  s += "plot " + plots + "\n";
  s += "unset arrow\nunset label\n";

  // Bottom panel: each switch input solid, each of its outputs dashed just
  // above it, so a three-output switch shows three lines.
  s += "set origin 0,0.02\nset size 1,0.36\nset format x '%g'\nset xlabel 'time (s)'\n";
  s += "unset y2tics\nunset y2label\n"
       "set ylabel 'switches: input solid, outputs dashed, floating dotted'\n"
       "set key off\n";
  static constexpr const char *kColours[] = {"#e41a1c", "#1f50c8", "#2a9d2a", "#8e44ad", "#d2691e"};
  std::string tics;
  plots.clear();
  double offset = 0;
  int k = 0;
  for (auto it = kMirrors.rbegin(); it != kMirrors.rend(); ++it, ++k) {
    if (!has(it->input)) continue;
    const char *colour = kColours[k % 5];
    tics += fmt::format("{}'{}' {}", tics.empty() ? "" : ", ", it->input, offset + 0.3);
    // Driven: solid at its level. Floating (0.5 in the data): dotted grey at
    // mid height, so an input left open all run is not taken for a low one.
    plots += fmt::format("{}{} using 1:(column('{}')==0.5 ? NaN : column('{}')*0.6+{}) with steps "
                         "lw 2 lc rgb '{}'",
                         plots.empty() ? "" : ", ", plots.empty() ? "data" : "''", it->input,
                         it->input, offset, colour);
    plots += fmt::format(", '' using 1:(column('{}')==0.5 ? {} : NaN) with steps lw 1 dt 3 "
                         "lc rgb '#888888'",
                         it->input, offset + 0.3);
    double lift = 0.08;
    int dash = 2;
    for (const char *o : it->outputs) {
      if (!o || !has(o)) continue;
      plots += fmt::format(", '' using 1:(column('{}')==0.5 ? NaN : column('{}')*0.6+{}) with "
                           "steps lw 1.5 dt {} lc rgb '{}'",
                           o, o, offset + lift, dash++, colour);
      lift += 0.08;
    }
    offset += 1.2;
  }
  s += fmt::format("set yrange [-0.2:{}]\nset ytics ({})\n", std::max(offset, 1.0), tics);
  if (!plots.empty()) s += "plot " + plots + "\n";
  s += "unset multiplot\n";
  return s;
}

} // namespace scenario
