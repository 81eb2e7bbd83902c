/*
 * Samples the board into one flat vector of numbers and writes it out as a value change dump, a
 * CSV file or a text table. Probe sets the order once, so index i means the same signal in its
 * signal list, its sources and the value vectors. A writer gets the list in begin, then vectors in
 * time order through sample, and a final time in end; begin must come first, since it prepares the
 * columns or identifiers. Writers remember what they last wrote and compare new samples against
 * it, so repeated values normally add no output.
 */
#include "scenario/recorders.h"

#include "scenario/values.h"
#include "scenario/wiring.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <ostream>

namespace scenario {

namespace {

using vboard::PA;
using vboard::PB;
using vboard::PC;
using vboard::PD;
using vboard::PE;

// Every digital pin the firmware configures, grouped as the board uses them.
constexpr std::array kDigitalPins = {
    // switch inputs and the outputs that mirror them
    PB(11), PE(6), PE(4), PE(2), PB(8), PD(6), PB(12), PA(7), PB(5), PD(2), PB(14), PB(15), PE(5),
    PB(7),
    // held high by every control pass
    PD(11), PB(13),
    // serial lines: USART2 TX/RX, UART4 TX/RX, USART3 TX/RX/CK
    PA(2), PA(3), PA(0), PA(1), PD(8), PD(9), PC(12),
    // TIM1 capture inputs, channels 1 to 4
    PE(9), PE(11), PE(13), PE(14),
    // spare outputs and inputs
    PA(15), PC(9), PC(11), PC(13), PD(0), PD(10), PE(7), PE(12), PE(8), PE(10), PE(15)};

struct AnalogInput {
  const char *name;
  Pin pin;
};
// The six ADC1 inputs in scan order of interest: pedal and steering first.
constexpr std::array kAnalogInputs = {AnalogInput{"pedal", PC(1)}, AnalogInput{"steering", PC(4)},
                                      AnalogInput{"PC2", PC(2)},   AnalogInput{"PB0", PB(0)},
                                      AnalogInput{"PB1", PB(1)},   AnalogInput{"PC5", PC(5)}};

struct FirmwareVar {
  const char *name;
  unsigned width;
};
constexpr std::array kFirmwareVars = {FirmwareVar{"throotle", 16},
                                      FirmwareVar{"gazdeger", 16},
                                      FirmwareVar{"direksiyondeger2", 16},
                                      FirmwareVar{"PaketGeldiFlag", 32},
                                      FirmwareVar{"BufferIdx", 32},
                                      FirmwareVar{"capture_value_TIM1_CH1", 32},
                                      FirmwareVar{"capture_value_TIM1_CH2", 32},
                                      FirmwareVar{"capture_value_TIM1_CH3", 32},
                                      FirmwareVar{"capture_value_TIM1_CH4", 32}};

std::uint32_t level_value(vboard::Level l) {
  switch (l) {
  case vboard::Level::low:
    return 0;
  case vboard::Level::high:
    return 1;
  case vboard::Level::floating:
    return kFloating;
  case vboard::Level::analog:
    break;
  }
  return kUnknown;
}

char level_char(std::uint32_t v) { return "01zx"[std::min<std::uint32_t>(v, 3)]; }

// A state's position is its recorded code. The legend in VcdWriter::begin spells out the same
// numbers and TableWriter::sample takes 0 as running, so a reordering has to change those too.
constexpr vboard::RunState kStates[] = {
    vboard::RunState::running,           vboard::RunState::error_handler,
    vboard::RunState::hardfault_handler, vboard::RunState::default_handler,
    vboard::RunState::nmi_handler,       vboard::RunState::other_stop};

// Codes past the table come back as other_stop, including the 6 that state_code gives for a state
// not listed.
vboard::RunState state_of_code(std::uint32_t c) {
  return c < std::size(kStates) ? kStates[c] : vboard::RunState::other_stop;
}

} // namespace

// --- Probe -----------------------------------------------------------------

Probe::Probe(const Target &target) : target_(target) {
  // signals_ and sources_ grow in pairs; a push to one without the other would shift each later
  // value under the wrong name.
  for (Pin p : kDigitalPins) {
    signals_.push_back({"pins", p.str(), 1});
    sources_.push_back({Kind::pin, p, 0, {}});
  }
  for (const auto &a : kAnalogInputs) {
    signals_.push_back({"analog", a.name, 12});
    sources_.push_back({Kind::analog, a.pin, 0, {}});
    // Codes start at 0 until analog_applied reports one. The order is that of the analog sources,
    // which read relies on when it walks both lists.
    analog_.emplace_back(a.pin, 0);
  }
  for (int ch = 1; ch <= 2; ++ch) {
    signals_.push_back({"drive", fmt::format("dac{}", ch), 12});
    sources_.push_back({Kind::dac, {}, ch, {}});
  }
  signals_.push_back({"firmware", "state", 3});
  sources_.push_back({Kind::state, {}, 0, {}});
  for (const auto &v : kFirmwareVars) {
    if (!target.has_var(v.name)) continue;
    signals_.push_back({"firmware", v.name, v.width});
    sources_.push_back({Kind::var, {}, 0, v.name});
  }
  // Groups the pins by port, and both drives under kDacSource, so refresh can reread just what one
  // change may have touched. Analog codes, state and variables are left out and are updated by
  // read alone.
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].kind == Kind::pin) by_source_[sources_[i].pin.port].push_back(i);
    if (sources_[i].kind == Kind::dac) by_source_[Target::kDacSource].push_back(i);
  }
}

// values must already have been filled by read, as the indices are used without a size check. The
// result tells whether a reread value differs; a source outside the table changes nothing and
// gives false.
bool Probe::refresh(std::vector<std::uint32_t> &values, int source) const {
  if (source < 0 || static_cast<std::size_t>(source) >= by_source_.size()) return false;
  bool changed = false;
  for (std::size_t i : by_source_[static_cast<std::size_t>(source)]) {
    const auto &s = sources_[i];
    std::uint32_t v =
        s.kind == Kind::pin ? level_value(target_.pin_level(s.pin)) : target_.dac_code(s.channel);
    changed = changed || v != values[i];
    values[i] = v;
  }
  return changed;
}

std::optional<std::size_t> Probe::find(std::string_view name) const {
  for (std::size_t i = 0; i < signals_.size(); ++i)
    if (signals_[i].name == name) return i;
  return std::nullopt;
}

// Analog inputs are not read back from the target: the code passed here is what read reports until
// the next call for that pin. A pin not in analog_ is ignored.
void Probe::analog_applied(Pin pin, std::uint16_t code) {
  for (auto &[p, c] : analog_)
    if (p == pin) c = code;
}

void Probe::read(std::vector<std::uint32_t> &values) const {
  values.resize(sources_.size());
  std::size_t analog_i = 0;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    const auto &s = sources_[i];
    switch (s.kind) {
    case Kind::pin:
      values[i] = level_value(target_.pin_level(s.pin));
      break;
    case Kind::analog:
      values[i] = analog_[analog_i++].second;
      break;
    case Kind::dac:
      values[i] = target_.dac_code(s.channel);
      break;
    case Kind::state:
      values[i] = state_code(target_.state());
      break;
    case Kind::var:
      values[i] = target_.read_var(s.var, 0);
      break;
    }
  }
}

std::uint32_t Probe::state_code(vboard::RunState s) {
  auto it = std::find(std::begin(kStates), std::end(kStates), s);
  return static_cast<std::uint32_t>(it - std::begin(kStates));
}

// --- VCD -------------------------------------------------------------------

VcdWriter::VcdWriter(std::ostream &out, std::string comment)
    : out_(out), comment_(std::move(comment)) {}

// Widened to 128 bits because t * 1000 could overflow a narrower type. A unit is just under 3 ns,
// so distinct times stay distinct: 1 gives (1000 + 168) / 336 = 3, and 2 gives 6.
std::uint64_t VcdWriter::to_ns(Time t) {
  // 336 time units per microsecond: round to the nearest nanosecond.
  return static_cast<std::uint64_t>(
      (static_cast<unsigned __int128>(t) * 1000 + vboard::kTimePerUs / 2) / vboard::kTimePerUs);
}

void VcdWriter::begin(const std::vector<Signal> &signals) {
  signals_ = signals;
  ids_.clear();
  // Identifiers from the printable range '!'..'~', shortest first; without
  // '#' and '$', which some readers take for a time stamp or a keyword.
  std::string alphabet;
  for (char c = '!'; c <= '~'; ++c)
    if (c != '#' && c != '$') alphabet.push_back(c);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    std::string id;
    std::size_t n = i;
    // Base-92 digits, lowest first: signals 0 to 91 get one character, and 92 gets '!' followed by
    // '"'. The do-while gives signal 0 its character too.
    do {
      id.push_back(alphabet[n % alphabet.size()]);
      n /= alphabet.size();
    } while (n != 0);
    ids_.push_back(id);
  }
  fmt::print(out_, "$version vboard scenario runner $end\n");
  fmt::print(out_, "$comment {} $end\n", comment_);
  fmt::print(out_, "$comment firmware.state: 0 running, 1 Error_Handler, 2 HardFault_Handler, "
                   "3 Default_Handler, 4 NMI_Handler, 5 other stop $end\n");
  fmt::print(out_, "$timescale 1ns $end\n");
  fmt::print(out_, "$scope module board $end\n");
  std::string scope;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // Signals of one scope must be adjacent, since a change of scope closes the open module; a
    // scope that came back would be opened a second time.
    if (signals[i].scope != scope) {
      if (!scope.empty()) fmt::print(out_, "$upscope $end\n");
      scope = signals[i].scope;
      fmt::print(out_, "$scope module {} $end\n", scope);
    }
    // Numbers (codes, variables, the run state) as reals: logic analysers'
    // importers that take single wires only skip a real, but stop reading
    // the file at a vector value of more than one bit, losing every edge of
    // the serial line after it.
    if (signals[i].width == 1)
      fmt::print(out_, "$var wire 1 {} {} $end\n", ids_[i], signals[i].name);
    else
      fmt::print(out_, "$var real 64 {} {} $end\n", ids_[i], signals[i].name);
  }
  if (!scope.empty()) fmt::print(out_, "$upscope $end\n");
  fmt::print(out_, "$upscope $end\n$enddefinitions $end\n");
  last_.clear();
  last_ns_.reset();
}

// A wire value touches its identifier, as in 1!, while a real needs a space between them, as in
// r4095 !.
void VcdWriter::write_value(std::size_t i, std::uint32_t v) {
  if (signals_[i].width == 1) {
    fmt::print(out_, "{}{}\n", level_char(v), ids_[i]);
    return;
  }
  fmt::print(out_, "r{} {}\n", v, ids_[i]);
}

void VcdWriter::sample(Time t, std::span<const std::uint32_t> values) {
  std::uint64_t ns = to_ns(t);
  if (last_.empty()) {
    fmt::print(out_, "#{}\n$dumpvars\n", ns);
    for (std::size_t i = 0; i < values.size(); ++i)
      write_value(i, values[i]);
    fmt::print(out_, "$end\n");
    last_.assign(values.begin(), values.end());
    last_ns_ = ns;
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == last_[i]) continue;
    // The stamp is written just before the first change at that nanosecond, so samples without a
    // change leave no stamp and one time is not stamped twice.
    if (last_ns_ != ns) {
      fmt::print(out_, "#{}\n", ns);
      last_ns_ = ns;
    }
    write_value(i, values[i]);
    last_[i] = values[i];
  }
}

void VcdWriter::end(Time t) {
  // A closing time stamp, so viewers show the whole run.
  std::uint64_t ns = to_ns(t);
  // Left out when the last stamp is already at or past this time, which keeps the stamps
  // increasing.
  if (!last_ns_ || *last_ns_ < ns) fmt::print(out_, "#{}\n", ns);
  out_.flush();
}

// --- CSV -------------------------------------------------------------------

namespace {
const std::vector<std::string> &csv_wanted() {
  static const std::vector<std::string> names = {
      "pedal",    "steering", "gazdeger", "direksiyondeger2",
      "throotle", "dac1",     "dac2",     "PB11",
      "PE6",      "PE4",      "PE2",      "PB8",
      "PD6",      "PB12",     "PA7",      "PB5",
      "PD2",      "PB14",     "PB15",     "PE5",
      "PB7",      "PD11",     "PB13",     "state"};
  return names;
}
} // namespace

CsvWriter::CsvWriter(std::ostream &out) : out_(out) {}

// A name no signal carries is dropped here and also finds no match in begin, so headings and
// values stay aligned. Each drive adds a volts column, which write_row must print right after the
// code.
std::vector<std::string> CsvWriter::columns(const std::vector<Signal> &signals) {
  std::vector<std::string> out{"time_s"};
  for (const auto &name : csv_wanted()) {
    if (std::none_of(signals.begin(), signals.end(),
                     [&](const Signal &s) { return s.name == name; }))
      continue;
    out.push_back(name);
    if (name == "dac1" || name == "dac2") out.push_back(name + "_V");
  }
  return out;
}

void CsvWriter::begin(const std::vector<Signal> &signals) {
  signals_ = signals;
  picked_.clear();
  // The same walk as in columns, but for indices. Names must be unique among the signals: a second
  // match would add a value without a heading.
  for (const auto &name : csv_wanted())
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (signals[i].name == name) picked_.push_back(i);
  auto cols = columns(signals);
  for (std::size_t i = 0; i < cols.size(); ++i)
    fmt::print(out_, "{}{}", i ? "," : "", cols[i]);
  fmt::print(out_, "\n");
}

void CsvWriter::write_row(Time t, std::span<const std::uint32_t> values) {
  fmt::print(out_, "{:.6f}", vboard::to_seconds(t));
  for (std::size_t i : picked_) {
    const auto &s = signals_[i];
    std::uint32_t v = values[i];
    if (s.name == "state")
      fmt::print(out_, ",{}", state_name(state_of_code(v)));
    else if (s.width == 1)
      fmt::print(out_, ",{}", level_char(v));
    else
      fmt::print(out_, ",{}", v);
    if (s.name == "dac1" || s.name == "dac2") fmt::print(out_, ",{}", format_volts(v));
  }
  fmt::print(out_, "\n");
  last_time_ = t;
}

void CsvWriter::sample(Time t, std::span<const std::uint32_t> values) {
  bool changed = last_.empty();
  // last_ runs parallel to picked_, not to values, so a change in a signal without a column makes
  // no row.
  for (std::size_t k = 0; k < picked_.size() && !changed; ++k)
    changed = values[picked_[k]] != last_[k];
  latest_.assign(values.begin(), values.end());
  if (!changed) return;
  last_.clear();
  for (std::size_t i : picked_)
    last_.push_back(values[i]);
  write_row(t, values);
}

void CsvWriter::end(Time t) {
  // The last values again at the end, so a step plot reaches the end of the run.
  if (!latest_.empty() && last_time_ != t) write_row(t, latest_);
  out_.flush();
}

// --- table -----------------------------------------------------------------

TableWriter::TableWriter(std::ostream &out, Time every) : out_(out), every_(every) {}

namespace {
// Columns of the table whose change makes a row.
const std::vector<std::string> &table_keys() {
  // row and held_view rely on these positions: 0 to 2 are plain numbers, 3 and 4 the drives, and
  // from 5 on each mirror's input is followed by its non-null outputs. A key inserted among the
  // first five would shift them.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"pedal", "steering", "throotle", "dac1", "dac2"};
    for (const auto &m : kMirrors) {
      k.push_back(m.input);
      for (const char *o : m.outputs)
        if (o) k.push_back(o);
    }
    return k;
  }();
  return keys;
}
} // namespace

void TableWriter::begin(const std::vector<Signal> &signals) {
  idx_.clear();
  for (const auto &key : table_keys()) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (signals[i].name == key) found = i;
    // Stored even when not found, so positions match table_keys; an absent signal prints as a
    // dash.
    idx_.push_back(found);
  }
  state_idx_.reset();
  for (std::size_t i = 0; i < signals.size(); ++i)
    if (signals[i].name == "state") state_idx_ = i;
  if (before_output) before_output();
  std::string legend;
  for (const auto &m : kMirrors) {
    legend += fmt::format("  {}>", m.input);
    for (std::size_t i = 0; i < m.outputs.size() && m.outputs[i]; ++i)
      legend += fmt::format("{}{}", i ? "," : "", m.outputs[i]);
  }
  fmt::print(out_, "switches as input>outputs:{}  (z: floating)\n", legend);
  // Columns named as a scenario names them; the drives as codes and volts.
  fmt::print(out_, "{:>9} {:>6} {:>8} {:>8} {:>12} {:>12}  {:<6}{:<4}{:<6}{:<4}{}\n", "time [s]",
             "pedal", "steering", "throotle", "dac1 [V]", "dac2 [V]", "PB11", "PE6", "PE4", "PE2",
             "PB8");
}

void TableWriter::row(Time t, std::span<const std::uint32_t> values) {
  auto num = [&](std::size_t k) -> std::string {
    return idx_[k] ? fmt::format("{}", values[*idx_[k]]) : std::string{"-"};
  };
  auto drive = [&](std::size_t k) -> std::string {
    return idx_[k] ? fmt::format("{} {}", values[*idx_[k]], format_volts(values[*idx_[k]]))
                   : std::string{"-"};
  };
  std::string switches;
  // The switches start after the five fixed keys; k must step once per input and once per non-null
  // output, as table_keys did.
  std::size_t k = 5;
  for (const auto &m : kMirrors) {
    std::string cell;
    cell.push_back(idx_[k] ? level_char(values[*idx_[k]]) : '-');
    ++k;
    cell.push_back('>');
    for (const char *o : m.outputs) {
      if (!o) continue;
      cell.push_back(idx_[k] ? level_char(values[*idx_[k]]) : '-');
      ++k;
    }
    // An input with one output, such as 1>1, is 3 characters and is padded to 4; with two outputs,
    // 1>11 is 4 and is padded to 6, in line with the heading.
    switches += fmt::format("{:<{}}", cell, cell.size() > 3 ? 6 : 4);
  }
  while (!switches.empty() && switches.back() == ' ')
    switches.pop_back();
  std::string notes;
  for (std::size_t d = 0; d < drives_.size(); ++d) {
    auto &dr = drives_[d];
    if (!dr.since_row.empty()) notes += fmt::format("  dac{}: {}", d + 1, dr.since_row.str());
    // Remembered before since_row is cleared, so sample can tell that glitches were just reported
    // and does not start another row for glitches alone.
    dr.glitched_last_row = !dr.since_row.empty();
    dr.since_row = {};
  }
  if (!notes.empty()) switches += notes;
  if (before_output) before_output();
  fmt::print(out_, "{:>9.4f} {:>6} {:>8} {:>8} {:>12} {:>12}  {}\n", vboard::to_seconds(t), num(0),
             num(1), num(2), drive(3), drive(4), switches);
  // Each row as it comes, also into a pipe: a killed run keeps what it showed.
  out_.flush();
  shown_.clear();
  for (const auto &i : idx_)
    shown_.push_back(i ? values[*i] : 0);
  last_row_ = t;
}

// Replaces each drive's raw code by its held one and gathers glitches for the next row. The span
// points into view_, so the next call overwrites it.
std::span<const std::uint32_t> TableWriter::held_view(Time t,
                                                      std::span<const std::uint32_t> values) {
  view_.assign(values.begin(), values.end());
  for (std::size_t d = 0; d < drives_.size(); ++d) {
    const auto &i = idx_[3 + d];
    if (!i) continue;
    auto &dr = drives_[d];
    if (!dr.hold) {
      dr.hold.emplace(values[*i]);
      dr.raw = values[*i];
    }
    // change is told of real steps only; advance runs on each sample, so that a code that merely
    // stays put can become the held one.
    if (values[*i] != dr.raw) {
      dr.hold->change(t, values[*i]);
      dr.raw = values[*i];
    }
    dr.hold->advance(t);
    dr.since_row.add(dr.hold->take_glitches());
    view_[*i] = dr.hold->held();
  }
  return view_;
}

void TableWriter::sample(Time t, std::span<const std::uint32_t> raw) {
  auto values = held_view(t, raw);
  latest_.assign(values.begin(), values.end());
  latest_time_ = t;
  // A change of state makes a row at once, whatever every_ says, followed by a line naming the
  // state.
  if (state_idx_ && values[*state_idx_] != last_state_) {
    last_state_ = values[*state_idx_];
    row(t, values);
    if (before_output) before_output();
    fmt::print(out_, "{:>9.4f} firmware {}\n", vboard::to_seconds(t),
               last_state_ == 0
                   ? std::string{"running"}
                   : fmt::format("stopped in {}", state_name(state_of_code(last_state_))));
    out_.flush();
    return;
  }
  // A change inside the interval is not lost: shown_ keeps the old row, so with every_ 100 and a
  // row at 50, a change at 80 that lasts prints at the first sample from 150 on.
  bool changed = shown_.empty();
  for (std::size_t k = 0; k < idx_.size() && !changed; ++k)
    changed = idx_[k] && values[*idx_[k]] != shown_[k];
  // A glitch makes a row by itself unless the last row already reported one on that drive; then it
  // waits in since_row for a row with another cause.
  for (const auto &dr : drives_)
    changed = changed || (!dr.since_row.empty() && !dr.glitched_last_row);
  // Several changes within `every` make one row with the latest values.
  if (changed && (!last_row_ || t >= *last_row_ + every_)) row(t, values);
}

void TableWriter::end(Time t) {
  if (!latest_.empty()) {
    // What each drive was left holding, however briefly.
    for (std::size_t d = 0; d < drives_.size(); ++d) {
      auto &dr = drives_[d];
      if (!dr.hold) continue;
      dr.hold->finish();
      dr.since_row.add(dr.hold->take_glitches());
      // hold is created only for a drive whose index was found, so idx_ has a value here.
      latest_[*idx_[3 + d]] = dr.hold->held();
    }
  }
  bool notes = std::any_of(drives_.begin(), drives_.end(),
                           [](const Drive &dr) { return !dr.since_row.empty(); });
  // A drive that changed at the very end shows in a last row of its own.
  bool moved = false;
  // finish can turn a brief last code into the held one after the row for this time was printed; a
  // second row at the same time then shows it.
  for (std::size_t k = 0; k < idx_.size() && !moved && !shown_.empty(); ++k)
    moved = idx_[k] && latest_[*idx_[k]] != shown_[k];
  if (!latest_.empty() && (last_row_ != t || notes || moved)) row(t, latest_);
  out_.flush();
}

} // namespace scenario
