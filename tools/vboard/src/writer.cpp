/*
 * Writes a scenario back as text that the parser reads with the same meaning. format_scenario goes
 * through the statements, format_statement adds the time, and format_action picks the wording
 * through ActionWriter. Voltages and times are tried on the real parser first, and take a plainer
 * form when the short one does not come back equal. Several values that the language cannot
 * express throw std::invalid_argument.
 */
#include "scenario/writer.h"

#include "scenario/parser.h"

#include <fmt/format.h>

#include <stdexcept>
#include <variant>

namespace scenario {

namespace {

// The interrupt lines the parser knows by name; any other is written as its
// number.
std::string irq_text(int irq) {
  // Negative numbers are the processor's own exceptions and have no number form: one missing from
  // this table, such as -5, throws below.
  static constexpr std::pair<int, std::string_view> names[] = {
      {-1, "SysTick"}, {-2, "PendSV"}, {-14, "NMI"},   {18, "ADC"},
      {27, "TIM1_CC"}, {38, "USART2"}, {39, "USART3"}, {52, "UART4"}};
  for (auto [n, name] : names)
    if (n == irq) return std::string{name};
  if (irq < 0 || irq > 81) throw std::invalid_argument(fmt::format("no interrupt line {}", irq));
  return fmt::format("{}", irq);
}

std::string_view port_text(vboard::SerialPort port) {
  switch (port) {
  case vboard::SerialPort::usart2:
    return "USART2";
  case vboard::SerialPort::usart3:
    return "USART3";
  case vboard::SerialPort::uart4:
    return "UART4";
  }
  return "USART2";
}

// The voltage as the parser would read it back, if it does.
std::optional<double> volts_read_back(std::string_view text) {
  // A whole statement goes through the parser, so the answer follows its own rules for numbers;
  // pedal is just a short carrier for the value.
  auto parsed = parse(fmt::format("pedal {}V", text));
  if (!parsed || parsed.scenario->statements.size() != 1) return std::nullopt;
  const auto *set = std::get_if<SetAnalog>(&parsed.scenario->statements[0].action);
  if (!set || !set->level.is_volts) return std::nullopt;
  return set->level.volts;
}

std::string level_text(const AnalogLevel &lv) {
  if (!lv.is_volts) return fmt::format("{}", lv.code);
  // The shortest text that gives the same double back; a voltage too fine
  // for that keeps its meaning as the code it stands for.
  std::string shortest = fmt::format("{}", lv.volts);
  // Compared for exact equality, so a text that comes back off by the last bit is not used.
  if (auto back = volts_read_back(shortest); back && *back == lv.volts) return shortest + "V";
  return fmt::format("{}", lv.as_code());
}

// An array's element keeps its index even when it is the first: `Paket`
// alone names the whole array, which a scenario may not write or expect.
std::string var_text(const VarRef &v) {
  return v.indexed ? fmt::format("{}[{}]", v.name, v.index) : v.name;
}

std::string_view op_text(Op op) {
  switch (op) {
  case Op::eq:
    return "==";
  case Op::ne:
    return "!=";
  case Op::lt:
    return "<";
  case Op::le:
    return "<=";
  case Op::gt:
    return ">";
  case Op::ge:
    return ">=";
  case Op::in:
    return "in";
  }
  return "==";
}

std::string_view pin_level_text(vboard::Level level) {
  if (level == vboard::Level::analog)
    throw std::invalid_argument("a pin can be expected high, low or floating, not analog");
  return level_name(level);
}

// Pedal and steering have words of their own.
std::string analog_target(Pin pin) {
  if (pin == vboard::PC(1)) return "pedal";
  if (pin == vboard::PC(4)) return "steering";
  return fmt::format("analog {}", pin.str());
}

// One overload for each kind of action. std::visit does not compile while a kind has none, so a
// new action has to be added here too.
struct ActionWriter {
  std::string operator()(const SetAnalog &a) const {
    return fmt::format("{} {}", analog_target(a.pin), level_text(a.level));
  }
  // A step of 1 ms on a 100 ms ramp, or of 0.4 ms on a 0.4 ms ramp, is what the parser fills in
  // and is left out; 5 ms on the 100 ms ramp is written after "every".
  std::string operator()(const Ramp &a) const {
    if (a.over == 0 || a.step == 0) throw std::invalid_argument("a ramp needs a duration and step");
    std::string s = fmt::format("ramp {} {} to {} over {}", analog_target(a.pin),
                                level_text(a.from), level_text(a.to), format_exact_time(a.over));
    // The parser's step when none is written.
    if (a.step != std::min<Time>(vboard::ms(1), a.over))
      s += fmt::format(" every {}", format_exact_time(a.step));
    return s;
  }
  std::string operator()(const DriveInput &a) const {
    return fmt::format("input {} {}", a.pin.str(), a.high ? "high" : "low");
  }
  std::string operator()(const ReleaseInput &a) const {
    return fmt::format("release {}", a.pin.str());
  }
  std::string operator()(const SerialSend &a) const {
    if (a.bytes.empty()) throw std::invalid_argument("a serial statement needs at least one byte");
    std::string s = fmt::format("serial {}", port_text(a.port));
    for (auto b : a.bytes)
      s += fmt::format(" {:02X}", b);
    if (a.gap != 0) s += fmt::format(" gap {}", format_exact_time(a.gap));
    return s;
  }
  std::string operator()(const SerialError &a) const {
    return fmt::format("serial {} {}", port_text(a.port), a.noise ? "noise" : "error");
  }
  std::string operator()(const PulseTrain &a) const {
    if (a.width == 0) throw std::invalid_argument("a pulse needs a width above zero");
    std::string s = fmt::format("pulse {} width {}", a.pin.str(), format_exact_time(a.width));
    if (a.period == 0 && a.count == 1) return s;
    // In a train the period has to exceed the width, or one pulse would run into the next: a width
    // of 2 ms needs a period above 2 ms. The single pulse, with period 0, has already returned.
    if (a.period <= a.width || a.count == 0)
      throw std::invalid_argument("a pulse train needs a period longer than its width");
    return s + fmt::format(" every {} count {}", format_exact_time(a.period), a.count);
  }
  std::string operator()(const WriteVar &a) const {
    return fmt::format("write {} {}", var_text(a.var), a.value);
  }
  std::string operator()(const Fault &a) const {
    switch (a.kind) {
    case Fault::Kind::bus:
      return "fault bus";
    case Fault::Kind::holdoff:
      if (a.duration == 0) throw std::invalid_argument("a hold-off needs a duration");
      return fmt::format("fault holdoff {} for {}", irq_text(a.irq), format_exact_time(a.duration));
    case Fault::Kind::stray_irq:
      return fmt::format("fault irq {}", irq_text(a.irq));
    }
    return "fault bus";
  }
  // A state or a pin is written as equal or not equal, so op matters there just for being ne or
  // not. Drive outputs and variables take the whole set of operators.
  std::string operator()(const Expect &e) const {
    using S = Expect::Subject;
    switch (e.subject) {
    case S::state:
      return fmt::format("expect state {} {}", e.op == Op::ne ? "!=" : "==", state_name(e.state));
    case S::pin:
      return fmt::format("expect {} {}{}", e.pin.str(), e.op == Op::ne ? "!= " : "",
                         pin_level_text(e.level));
    case S::dac1:
    case S::dac2:
    case S::var: {
      std::string subject = e.subject == S::var    ? var_text(e.var)
                            : e.subject == S::dac1 ? std::string{"dac1"}
                                                   : std::string{"dac2"};
      if (e.subject != S::var && (e.a > kFullScale || e.b > kFullScale))
        throw std::invalid_argument("a drive output is a 12-bit code");
      if (e.op == Op::in) return fmt::format("expect {} in {}..{}", subject, e.a, e.b);
      std::string s = fmt::format("expect {} {} {}", subject, op_text(e.op), e.a);
      if (e.within) {
        const auto &w = *e.within;
        if (w.is_volts && e.subject == S::var)
          throw std::invalid_argument("a variable's tolerance is a count");
        // level_text is called with lv for volts alone; a count is printed from w.count itself, so
        // the narrowing to 16 bits does not reach the text.
        AnalogLevel lv{w.is_volts, static_cast<std::uint16_t>(w.count), w.volts};
        s += fmt::format(" within {}", w.is_volts ? level_text(lv) : fmt::format("{}", w.count));
      }
      return s;
    }
    }
    return {};
  }
};

} // namespace

std::string format_exact_time(Time t) {
  std::string short_form = format_time(t);
  if (parse_time(short_form) == t) return short_form;
  // t * 125 / 42 ns, cut after three decimals: the cut is below a thousandth
  // of a time unit, so the parser's rounding finds `t` again.
  unsigned __int128 milli_ns = static_cast<unsigned __int128>(t) * 125'000 / 42;
  // The product needs its 128 bits: t * 125000 passes 64 bits above about 1.47e14 units, some five
  // days.
  auto whole = static_cast<std::uint64_t>(milli_ns / 1000);
  auto frac = static_cast<unsigned>(milli_ns % 1000);
  return fmt::format("{}.{:03}ns", whole, frac);
}

std::string format_action(const Action &action) { return std::visit(ActionWriter{}, action); }

std::string format_statement(const Statement &statement) {
  // A statement at the end is written with the word alone; its time field is not used.
  std::string when = statement.at_end ? std::string{"end"} : format_exact_time(statement.time);
  return fmt::format("at {} {}", when, format_action(statement.action));
}

std::string format_scenario(const Scenario &scenario, std::string_view header) {
  std::string out;
  // The header becomes comment lines: a, an empty line and b give "# a", "#" and "# b". A newline
  // at its very end adds no extra line.
  while (!header.empty()) {
    auto nl = header.find('\n');
    auto line = header.substr(0, nl);
    out += line.empty() ? "#\n" : fmt::format("# {}\n", line);
    header = nl == std::string_view::npos ? std::string_view{} : header.substr(nl + 1);
  }
  switch (scenario.crystal) {
  case vboard::Crystal::present:
    break;
  case vboard::Crystal::absent:
    out += "crystal absent\n";
    break;
  case vboard::Crystal::slow:
    out += "crystal slow\n";
    break;
  }
  // What the statements alone would make the end of the run.
  Time last = 0;
  for (const auto &st : scenario.statements) {
    out += format_statement(st);
    out += '\n';
    if (st.at_end) continue;
    Time until = st.time;
    // A ramp lasts beyond its statement: one at 100 ms over 50 ms counts until 150 ms.
    if (const auto *r = std::get_if<Ramp>(&st.action)) until += r->over;
    last = std::max(last, until);
  }
  // The end is written when it lies past last: with last at 150 ms, an end of 200 ms gets a run
  // line and an end of 150 ms does not.
  if (scenario.end > last) out += fmt::format("run {}\n", format_exact_time(scenario.end));
  return out;
}

} // namespace scenario
