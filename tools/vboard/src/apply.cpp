/*
 * Turns a scenario's actions into calls on a Target and tests its expectations. apply_action
 * visits the action and makes the matching call; a ramp gets only its starting level there, and
 * its further levels come from ramp_step, one index at a time. Analog levels pass through
 * apply_level, which also tells the probe. Expectations do nothing when applied; evaluate reads
 * the target and returns what it found when the comparison fails.
 */
#include "scenario/apply.h"

#include "scenario/values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace scenario {

namespace {

// Two codes are mixed as codes and rounded to the nearest: 1000 to 2000 at a third of the way
// gives 1333. If either end is in volts, the result is in volts and unrounded. `over` must not be
// 0, which ramp_step sees to.
AnalogLevel interpolate(const AnalogLevel &from, const AnalogLevel &to, Time at, Time over) {
  double f = static_cast<double>(at) / static_cast<double>(over);
  AnalogLevel lv;
  if (!from.is_volts && !to.is_volts) {
    lv.code = static_cast<std::uint16_t>(std::lround(from.code + (to.code - from.code) * f));
    return lv;
  }
  lv.is_volts = true;
  lv.volts = from.as_volts() + (to.as_volts() - from.as_volts()) * f;
  return lv;
}

std::string show_number(std::uint32_t v) {
  // Below 10 the hex form would look the same; 12 prints as "12 (0xc)".
  return v < 10 ? fmt::format("{}", v) : fmt::format("{} (0x{:x})", v, v);
}

bool compare(const Expect &e, std::uint32_t got) {
  const std::uint32_t a = e.a;
  const std::uint32_t b = e.b;
  // A tolerance in volts spans a fraction of codes; the small margin keeps
  // `within 1mV` from missing a code 0.806 mV away to rounding.
  const double off = std::abs(static_cast<double>(got) - static_cast<double>(a));
  // Only eq and ne look at `near`; the ordering operators and the range ignore a tolerance.
  const bool near = e.within && off <= e.within->as_codes() + 1e-9;
  switch (e.op) {
  case Op::eq:
    return got == a || near;
  case Op::ne:
    return got != a && !near;
  case Op::lt:
    return got < a;
  case Op::le:
    return got <= a;
  case Op::gt:
    return got > a;
  case Op::ge:
    return got >= a;
  // Both ends belong to the range.
  case Op::in:
    return got >= a && got <= b;
  }
  return false;
}

struct Executor {
  Target &target;
  Probe *probe;

  void operator()(const SetAnalog &a) { apply_level(target, probe, a.pin, a.level); }
  void operator()(const Ramp &a) { apply_level(target, probe, a.pin, a.from); }
  void operator()(const DriveInput &a) { target.drive_input(a.pin, a.high); }
  void operator()(const ReleaseInput &a) { target.release_input(a.pin); }
  void operator()(const SerialSend &a) { target.serial_send(a.port, a.bytes, a.gap); }
  void operator()(const SerialError &a) { target.serial_inject_error(a.port, a.noise); }
  void operator()(const PulseTrain &a) { target.pulse(a.pin, a.width, a.period, a.count); }
  void operator()(const WriteVar &a) { target.write_var(a.var.name, a.value, a.var.index); }
  void operator()(const Fault &a) {
    switch (a.kind) {
    case Fault::Kind::bus:
      target.raise_bus_fault();
      break;
    case Fault::Kind::holdoff:
      target.hold_off_irq(a.irq, a.duration);
      break;
    case Fault::Kind::stray_irq:
      target.raise_stray_irq(a.irq);
      break;
    }
  }
  void operator()(const Expect &) {} // see evaluate
};

} // namespace

// The probe may be null. It is told the level as a code even when the target was given volts.
void apply_level(Target &target, Probe *probe, Pin pin, const AnalogLevel &level) {
  if (level.is_volts)
    target.set_analog_volts(pin, level.volts);
  else
    target.set_analog(pin, level.code);
  if (probe != nullptr) probe->analog_applied(pin, level.as_code());
}

void apply_action(const Action &action, Target &target, Probe *probe) {
  // An action type without an overload in Executor does not compile here, so a new one cannot be
  // forgotten.
  std::visit(Executor{target, probe}, action);
}

// With over = 10 and step = 4, `last` is 2 + 1 = 3 and the steps fall at 0, 4, 8 and 10: the final
// one is cut short to end exactly on `to`. Past the last step the result is nullopt. A ramp over
// no time has a single step, already at `to`.
std::optional<RampStep> ramp_step(const Ramp &ramp, std::uint64_t k) {
  if (ramp.over == 0) return k == 0 ? std::optional{RampStep{0, ramp.to}} : std::nullopt;
  // A step of 0 would divide by zero below, so it counts as one time unit.
  const Time step = std::max<Time>(ramp.step, 1);
  // Steps at 0, step, 2 step, ... and the last at `over`.
  const std::uint64_t last = ramp.over / step + (ramp.over % step != 0 ? 1 : 0);
  if (k > last) return std::nullopt;
  const Time at = std::min<Time>(k * step, ramp.over);
  return RampStep{at, interpolate(ramp.from, ramp.to, at, ramp.over)};
}

// Holds every step in memory at once; ramp_step gives them singly for long ramps.
std::vector<RampStep> ramp_steps(const Ramp &ramp) {
  std::vector<RampStep> steps;
  for (std::uint64_t k = 0;; ++k) {
    auto s = ramp_step(ramp, k);
    if (!s) break;
    steps.push_back(*s);
  }
  return steps;
}

// Returns nullopt when the expectation holds, otherwise the value found, as text for the failure
// message.
std::optional<std::string> evaluate(const Expect &e, const Target &target) {
  using S = Expect::Subject;
  switch (e.subject) {
  case S::dac1:
  case S::dac2: {
    std::uint32_t got = target.dac_code(e.subject == S::dac1 ? 1 : 2);
    if (compare(e, got)) return std::nullopt;
    return fmt::format("{} ({}V)", got, format_volts(got));
  }
  case S::var: {
    std::uint32_t got = target.read_var(e.var.name, e.var.index);
    if (compare(e, got)) return std::nullopt;
    return show_number(got);
  }
  case S::state: {
    auto got = target.state();
    // Holds when equality and the operator agree: equal with eq, or different with any other
    // operator, which is thus taken as ne.
    if ((got == e.state) == (e.op == Op::eq)) return std::nullopt;
    return std::string{state_name(got)};
  }
  case S::pin: {
    auto got = target.pin_level(e.pin);
    if ((got == e.level) == (e.op == Op::eq)) return std::nullopt;
    return std::string{level_name(got)};
  }
  }
  return std::nullopt;
}

} // namespace scenario
