/*
 * Turns one JSON message into a Command, or into a CommandError that says what was expected.
 * read_command checks length, syntax and repeated keys, then read_fields picks a branch by the
 * message's 'type' and takes its values through Fields, which checks each one and remembers which
 * names were used. Board stimuli come out as lines of scenario text, while pause, step, speed and
 * the like become command types of their own. The first failed check throws a Refusal and abandons
 * the message, so a half-read command is never returned.
 */
#include "dashboard/commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <set>
#include <vector>

namespace dashboard {

namespace {

using nlohmann::json;

// Thrown while reading one message; becomes its CommandError.
struct Refusal {
  std::string message;
};

// Being noreturn, it lets the readers below go straight on to use a value after a failed check has
// been ruled out.
[[noreturn]] void refuse(std::string message) { throw Refusal{std::move(message)}; }

// The fields of one message: each must be there once, of its kind and within
// its range, and no others may be.
class Fields {
public:
  // Keeps a reference to the message and a view of its type, so both must outlive this object.
  Fields(const json &msg, std::string_view type) : msg_(msg), type_(type) {}

  std::uint32_t integer(const char *name, std::uint32_t lo, std::uint32_t hi) {
    const json &v = take(name);
    if (!v.is_number_integer() || v.is_number_float())
      refuse(
          fmt::format("{}: expected '{}' to be a whole number from {} to {}", type_, name, lo, hi));
    // Compared as signed 64-bit, so -1 is below a `lo` of 0 instead of wrapping to a large value.
    // An unsigned number too big for the type turns negative and is refused too.
    auto n = v.get<std::int64_t>();
    if (n < lo || n > hi)
      refuse(fmt::format("{}: expected '{}' from {} to {}, got {}", type_, name, lo, hi, n));
    return static_cast<std::uint32_t>(n);
  }
  double number(const char *name, double lo, double hi) {
    const json &v = take(name);
    if (!v.is_number())
      refuse(fmt::format("{}: expected '{}' to be a number from {} to {}", type_, name, lo, hi));
    auto x = v.get<double>();
    // A NaN would pass both range comparisons, since each is false for it; isfinite is what stops
    // it.
    if (!std::isfinite(x) || x < lo || x > hi)
      refuse(fmt::format("{}: expected '{}' from {} to {}, got {}", type_, name, lo, hi, x));
    return x;
  }
  template <std::size_t N>
  std::string one_of(const char *name, const std::array<std::string_view, N> &allowed) {
    const json &v = take(name);
    std::string wanted = fmt::format("one of {}", fmt::join(allowed, ", "));
    if (!v.is_string()) refuse(fmt::format("{}: expected '{}' to be {}", type_, name, wanted));
    const auto &s = v.get_ref<const std::string &>();
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end())
      refuse(fmt::format("{}: expected '{}' to be {}, got '{}'", type_, name, wanted, s));
    return s;
  }
  std::vector<std::uint8_t> bytes(const char *name, std::size_t max) {
    const json &v = take(name);
    // The array test comes first because size() also answers for other kinds of value: a plain
    // number has size 1.
    if (!v.is_array() || v.empty() || v.size() > max)
      refuse(fmt::format("{}: expected '{}' to be a list of 1 to {} bytes", type_, name, max));
    std::vector<std::uint8_t> out;
    for (const auto &b : v) {
      // The type is tested before get(), which throws the library's own exception on a string;
      // read_command catches only Refusal.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        refuse(fmt::format("{}: expected every byte in '{}' to be a whole number from 0 to 255, "
                           "got {}",
                           type_, name, b.dump()));
      out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return out;
  }
  // Only looks: the field does not count as taken, so one that is present must still be read or
  // done() will refuse it.
  bool has(const char *name) const { return msg_.contains(name); }
  // A firmware variable's name: letters, digits and '_', not starting with
  // a digit, as the scenario language writes it.
  std::string identifier(const char *name) {
    // The name goes unquoted into a scenario line, so a space or bracket in it would change what
    // the statement says. `bad` throws, so the code after each call to it can rely on the check.
    const json &v = take(name);
    auto bad = [&] {
      refuse(fmt::format("{}: expected '{}' to be a firmware variable's name (letters, digits, "
                         "'_')",
                         type_, name));
    };
    if (!v.is_string()) bad();
    const auto &s = v.get_ref<const std::string &>();
    // The empty test guards s[0]. The casts matter because the <cctype> functions are undefined
    // for negative char values, which bytes outside ASCII can be.
    if (s.empty() || s.size() > 64 || std::isdigit(static_cast<unsigned char>(s[0])) ||
        !std::all_of(s.begin(), s.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        }))
      bad();
    return s;
  }
  // After the last field: nothing the message should not have.
  void done() const {
    // 'type' is excepted because read_fields looks it up itself, without take(). Called before the
    // last field is read, this would refuse a valid message.
    for (const auto &[key, value] : msg_.items())
      if (key != "type" && !taken_.contains(key))
        refuse(fmt::format("{}: unexpected field '{}'", type_, key));
  }

private:
  // Each reader goes through here, which is how done() knows the names a message of this type may
  // have. The reference points into the message.
  const json &take(const char *name) {
    auto it = msg_.find(name);
    if (it == msg_.end()) refuse(fmt::format("{}: expected a field '{}'", type_, name));
    taken_.insert(name);
    return *it;
  }
  const json &msg_;
  std::string_view type_;
  std::set<std::string, std::less<>> taken_;
};

constexpr std::array<std::string_view, 5> kSwitches{"PB11", "PE6", "PE4", "PE2", "PB8"};
constexpr std::array<std::string_view, 4> kCapturePins{"PE9", "PE11", "PE13", "PE14"};
constexpr std::array<std::string_view, 6> kIrqs{"ADC",    "TIM1_CC", "USART2",
                                                "USART3", "UART4",   "SysTick"};

// Whole microseconds as the shortest scenario time that says them.
std::string us_text(std::uint32_t us) {
  // 20000 gives "20ms" and 1500 gives "1500us", so no fraction is ever written or lost.
  if (us % 1000 == 0) return fmt::format("{}ms", us / 1000);
  return fmt::format("{}us", us);
}

// Expects a JSON object. Each branch reads just the fields its type has, so adding a field to a
// message means reading it here, or done() refuses the message.
Command read_fields(const json &msg) {
  auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string()) refuse("expected a field 'type' (a string)");
  const auto &type = type_it->get_ref<const std::string &>();
  Fields f(msg, type);
  Command cmd;
  if (type == "pedal" || type == "steering") {
    // The type is also the statement's first word: a pedal message with code 2048 becomes "pedal
    // 2048".
    cmd = Stimulus{fmt::format("{} {}", type, f.integer("code", 0, 4095))};
  } else if (type == "input") {
    auto pin = f.one_of("pin", kSwitches);
    auto level = f.one_of("level", std::array<std::string_view, 3>{"high", "low", "floating"});
    cmd = Stimulus{level == "floating" ? fmt::format("release {}", pin)
                                       : fmt::format("input {} {}", pin, level)};
  } else if (type == "serial") {
    auto bytes = f.bytes("bytes", 64);
    // Two hex digits a byte, padded: [1, 255] becomes "serial USART2 01 FF".
    cmd = Stimulus{fmt::format("serial USART2 {:02X}", fmt::join(bytes, " "))};
  } else if (type == "serial_error") {
    auto kind = f.one_of("kind", std::array<std::string_view, 2>{"framing", "noise"});
    cmd = Stimulus{fmt::format("serial USART2 {}", kind == "noise" ? "noise" : "error")};
  } else if (type == "pulse") {
    auto pin = f.one_of("pin", kCapturePins);
    auto width = f.integer("width_us", 1, 1'000'000);
    auto period = f.integer("period_us", 0, 10'000'000);
    auto count = f.integer("count", 1, 1'000'000);
    // A period of 0 stands for a single pulse, whose statement has no count, so any count other
    // than 1 is refused rather than silently ignored.
    if (period == 0 && count != 1)
      refuse("pulse: expected 'count' 1 for a single pulse ('period_us' 0)");
    // The period runs from one pulse's start to the next, so it has to exceed the width to leave a
    // gap: width 500 with period 500 is refused, 501 is accepted.
    if (period != 0 && period <= width)
      refuse(
          fmt::format("pulse: expected 'period_us' above 'width_us' ({}), got {}", width, period));
    // On PE9, width 500, period 20000 and count 3 give "pulse PE9 width 500us every 20ms count 3";
    // with period 0 the line ends after the width.
    std::string s = fmt::format("pulse {} width {}", pin, us_text(width));
    if (period != 0) s += fmt::format(" every {} count {}", us_text(period), count);
    cmd = Stimulus{s};
  } else if (type == "fault") {
    auto kind = f.one_of("kind", std::array<std::string_view, 3>{"bus", "holdoff", "irq"});
    // 'irq' is read only in the branches that use it, so a bus fault that carries one is refused
    // by done().
    if (kind == "bus") {
      cmd = Stimulus{"fault bus"};
    } else if (kind == "holdoff") {
      auto irq = f.one_of("irq", kIrqs);
      cmd = Stimulus{fmt::format("fault holdoff {} for {}ms", irq, f.integer("ms", 1, 10'000))};
    } else {
      cmd = Stimulus{fmt::format("fault irq {}", f.one_of("irq", kIrqs))};
    }
  } else if (type == "reset") {
    auto c = f.one_of("crystal", std::array<std::string_view, 3>{"present", "absent", "slow"});
    // one_of has already limited the value to three words, so the last arm can only mean
    // "present".
    cmd = Reset{c == "absent" ? vboard::Crystal::absent
                : c == "slow" ? vboard::Crystal::slow
                              : vboard::Crystal::present};
  } else if (type == "pause") {
    cmd = Pause{};
  } else if (type == "run") {
    cmd = Resume{};
  } else if (type == "step") {
    cmd = Step{vboard::ms(f.integer("ms", 1, 10'000))};
  } else if (type == "speed") {
    cmd = Speed{f.number("factor", 0.01, 100.0)};
  } else if (type == "pin") {
    cmd = PinOutputs{};
  } else if (type == "write") {
    // As the scenario's `write`: a variable, an array's element by index.
    std::string var = f.identifier("name");
    // The index is optional: name "gain" with index 3 and value 7 gives "write gain[3] 7", and
    // without an index "write gain 7".
    if (f.has("index")) var += fmt::format("[{}]", f.integer("index", 0, 1023));
    cmd = Stimulus{fmt::format("write {} {}", var, f.integer("value", 0, 0xFFFFFFFFU))};
  } else {
    refuse(fmt::format("unknown message type '{}'", type));
  }
  // Runs after the command is built but before it is returned, so a surplus field still stops it.
  f.done();
  return cmd;
}

// The parser keeps the last of two equal keys; a message that has them is
// refused instead, whichever the sender meant. Discarded when malformed.
json parse_watching_keys(std::string_view text, bool &repeated) {
  // One set of keys for each object still open, innermost last. The same key in an outer and a
  // nested object is therefore not a repeat.
  std::vector<std::set<std::string>> open;
  auto watch = [&](int, json::parse_event_t event, json &parsed) {
    switch (event) {
    case json::parse_event_t::object_start:
      open.emplace_back();
      break;
    case json::parse_event_t::object_end:
      if (!open.empty()) open.pop_back();
      break;
    case json::parse_event_t::key:
      if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) repeated = true;
      break;
    default:
      break;
    }
    // True keeps the value just parsed; false would drop it from the result.
    return true;
  };
  // The last argument turns exceptions off, so bad syntax comes back as a discarded value for the
  // caller to test.
  return json::parse(text, watch, false);
}

} // namespace

// The order of the checks matters: length before any parsing work, and syntax before `repeated`,
// which may already be set when the parser meets an error further on.
std::variant<Command, CommandError> read_command(std::string_view text) {
  if (text.size() > kMaxMessageBytes)
    return CommandError{
        fmt::format("message too long ({} bytes; at most {})", text.size(), kMaxMessageBytes)};
  bool repeated = false;
  json msg = parse_watching_keys(text, repeated);
  if (msg.is_discarded()) return CommandError{"malformed JSON"};
  if (!msg.is_object()) return CommandError{"expected a JSON object with a 'type'"};
  if (repeated) return CommandError{"a field is given twice"};
  try {
    return read_fields(msg);
  } catch (const Refusal &r) {
    return CommandError{r.message};
  }
}

} // namespace dashboard
