// What the runner samples from the board, and the writers that keep it:
// the VCD waveform, the CSV table, and the table on the terminal.
#pragma once

#include "scenario/held.h"
#include "scenario/scenario.h"
#include "scenario/target.h"

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scenario {

// Values of 1-bit signals: 0, 1, or one of these.
inline constexpr std::uint32_t kFloating = 2; // VCD z
inline constexpr std::uint32_t kUnknown = 3;  // VCD x (a pin in analog mode)

struct Signal {
  std::string scope; // "pins", "analog", "drive", "firmware"
  std::string name;
  unsigned width = 1;
};

// The sampled signals: every configured digital pin, the analog inputs as the
// runner drives them, both DAC codes, the run state and the key firmware
// variables (those the firmware has).
class Probe {
public:
  explicit Probe(const Target &target);

  const std::vector<Signal> &signals() const { return signals_; }
  std::optional<std::size_t> find(std::string_view name) const;

  // The runner reports every analog level it applies: the board offers no way
  // to read an input back.
  void analog_applied(Pin pin, std::uint16_t code);

  void read(std::vector<std::uint32_t> &values) const;
  // Reads again only what `source` (a Target change source) drives: the
  // pins of that GPIO port, or both DAC codes. True when a value changed.
  bool refresh(std::vector<std::uint32_t> &values, int source) const;

  // Run states as the waveform encodes them.
  static std::uint32_t state_code(vboard::RunState s);

private:
  enum class Kind { pin, analog, dac, state, var };
  struct Source {
    Kind kind;
    Pin pin;
    int channel = 0;
    std::string var;
  };
  const Target &target_;
  std::vector<Signal> signals_;
  std::vector<Source> sources_;
  std::vector<std::pair<Pin, std::uint16_t>> analog_;
  // Signal indexes by change source: ports A..H, then the DAC.
  std::array<std::vector<std::size_t>, 9> by_source_;
};

class Recorder {
public:
  virtual ~Recorder() = default;
  virtual void begin(const std::vector<Signal> &signals) = 0;
  // Values in the order of `signals`; times never go backwards.
  virtual void sample(Time t, std::span<const std::uint32_t> values) = 0;
  virtual void end(Time t) = 0;
};

// Value change dump with a 1 ns timescale; writes a value only when it changes.
class VcdWriter final : public Recorder {
public:
  VcdWriter(std::ostream &out, std::string comment);
  void begin(const std::vector<Signal> &signals) override;
  void sample(Time t, std::span<const std::uint32_t> values) override;
  void end(Time t) override;

  static std::uint64_t to_ns(Time t);

private:
  void write_value(std::size_t i, std::uint32_t v);
  std::ostream &out_;
  std::string comment_;
  std::vector<Signal> signals_;
  std::vector<std::string> ids_;
  std::vector<std::uint32_t> last_;
  std::optional<std::uint64_t> last_ns_;
};

// The columns a user looks at, one row whenever one of them changes:
// time_s, pedal, steering, gazdeger, direksiyondeger2, throotle, dac1, dac1_V,
// dac2, dac2_V, the switch inputs and their outputs, PD11, PB13, state.
class CsvWriter final : public Recorder {
public:
  explicit CsvWriter(std::ostream &out);
  void begin(const std::vector<Signal> &signals) override;
  void sample(Time t, std::span<const std::uint32_t> values) override;
  void end(Time t) override;

  // The column names this writer produces for `signals`, in order.
  static std::vector<std::string> columns(const std::vector<Signal> &signals);

private:
  void write_row(Time t, std::span<const std::uint32_t> values);
  std::ostream &out_;
  std::vector<std::size_t> picked_;
  std::vector<Signal> signals_;
  std::vector<std::uint32_t> last_;
  std::vector<std::uint32_t> latest_;
  std::optional<Time> last_time_;
};

// The table on the terminal: a row when something shown changes, at most one
// row per `every` (the latest values win), and the last row at the end.
// The drives show the value they hold (held.h); a row notes the glitches
// since the row before (count, shortest, highest), and glitches starting on
// a drive that had none make a row of their own.
class TableWriter final : public Recorder {
public:
  TableWriter(std::ostream &out, Time every);
  void begin(const std::vector<Signal> &signals) override;
  void sample(Time t, std::span<const std::uint32_t> values) override;
  void end(Time t) override;
  // Called before any output, so a progress bar can get out of the way.
  std::function<void()> before_output;

private:
  void row(Time t, std::span<const std::uint32_t> values);
  // `values` with each drive replaced by the value it holds.
  std::span<const std::uint32_t> held_view(Time t, std::span<const std::uint32_t> values);
  std::ostream &out_;
  Time every_;
  struct Drive {
    std::optional<HeldValue> hold; // from the first sample on
    std::uint32_t raw = 0;
    Glitches since_row;
    bool glitched_last_row = false;
  };
  std::array<Drive, 2> drives_;
  std::vector<std::uint32_t> view_;
  std::vector<std::optional<std::size_t>> idx_;
  std::vector<std::uint32_t> shown_;
  std::vector<std::uint32_t> latest_;
  std::optional<Time> last_row_;
  Time latest_time_ = 0;
  std::optional<std::size_t> state_idx_;
  std::uint32_t last_state_ = 0;
};

} // namespace scenario
