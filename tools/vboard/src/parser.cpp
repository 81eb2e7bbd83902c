/*
 * Turns scenario text into a list of timed statements, or into one error with its line and column.
 * parse_file reads the bytes within a size limit and hands them to parse, which runs parse_lines;
 * that gives each line a LineParser over its tokens and passes statements on to parse_action and
 * its helpers. What they refuse is thrown as a Failure and caught in parse or parse_action_line,
 * so callers get it back as a value. Checks that need the whole scenario run after the last line.
 * The functions at the end convert between names, times and text.
 */
#include "scenario/parser.h"

#include "scenario/printable.h"
#include "scenario/wiring.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

namespace scenario {

namespace {

struct Token {
  std::string_view text;
  int column = 0; // 1-based
};

bool is_op_char(char c) { return c == '<' || c == '>' || c == '=' || c == '!'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line into words; operators and `..` are tokens of their own, so
// `dac1==0` and `990..1000` read as written.
std::vector<Token> tokenize(std::string_view line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::size_t start = i;
    if (is_op_char(c)) {
      // A run of operator characters becomes one token, so `<=` stays whole, and a run that is no
      // operator, such as `=>`, is refused later by parse_expect.
      while (i < line.size() && is_op_char(line[i]))
        ++i;
    } else if (line.substr(i, 2) == "..") {
      i += 2;
    } else {
      // A single dot stays inside a word and a double one ends it: `2.5s` is one token, while
      // `990..1000` at the start of a line is three, at columns 1, 4 and 6.
      while (i < line.size() && !is_space(line[i]) && line[i] != '#' && !is_op_char(line[i]) &&
             line.substr(i, 2) != "..")
        ++i;
    }
    out.push_back({line.substr(start, i - start), static_cast<int>(start) + 1});
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> to_u64(std::string_view s, int base) {
  std::uint64_t v = 0;
  // from_chars stops at the first character that is no digit, so the end pointer is compared as
  // well: `12x` is refused rather than read as 12. Empty text and overflow come back as errors.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "2.5" as mantissa 25 and scale 10: exact decimal fractions without doubles.
struct Decimal {
  std::uint64_t mantissa = 0;
  std::uint64_t scale = 1;
};
// Both sides of a dot need digits, so `.5` and `5.` are refused, as is a sign.
std::optional<Decimal> parse_decimal(std::string_view s) {
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (!all_digits(whole) || (dot != std::string_view::npos && !all_digits(frac)))
    return std::nullopt;
  // At most 18 digits keep the mantissa and the scale below 10^18, so neither to_u64 nor the loop
  // below can overflow 64 bits.
  if (whole.size() + frac.size() > 18) return std::nullopt;
  Decimal d;
  d.mantissa = *to_u64(whole, 10);
  for (char c : frac) {
    d.mantissa = d.mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    d.scale *= 10;
  }
  return d;
}

std::optional<Time> parse_time_text(std::string_view s) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t per; // Time units per `per_div` of this unit
    std::uint64_t per_div;
  };
  // Longest suffixes first: "ms" must not read as "m" + "s".
  static constexpr Unit units[] = {{"ns", vboard::kTimePerUs, 1000},
                                   {"us", vboard::kTimePerUs, 1},
                                   {"ms", vboard::kTimePerMs, 1},
                                   {"s", vboard::kTimePerSecond, 1}};
  for (const auto &u : units) {
    // The size test asks for at least one character before the suffix. `10ms` fails on ns and us,
    // then matches ms before s is tried.
    if (s.size() <= u.suffix.size() || s.substr(s.size() - u.suffix.size()) != u.suffix) continue;
    auto d = parse_decimal(s.substr(0, s.size() - u.suffix.size()));
    if (!d) return std::nullopt;
    // Round to the nearest half-cycle of the core clock.
    unsigned __int128 num = static_cast<unsigned __int128>(d->mantissa) * u.per;
    unsigned __int128 den = static_cast<unsigned __int128>(d->scale) * u.per_div;
    // Adding half the divisor makes the division round to nearest. For `2.5ms` the mantissa is 25
    // and the scale 10, so this is 25 * kTimePerMs / 10, rounded; 128 bits hold the product before
    // it is divided.
    unsigned __int128 t = (num + den / 2) / den;
    if (t > (static_cast<unsigned __int128>(1) << 62)) return std::nullopt;
    return static_cast<Time>(t);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_number_text(std::string_view s) {
  std::optional<std::uint64_t> v;
  // Hex may have up to 16 digits and decimal up to 19, lengths that fit in 64 bits. The 32-bit
  // limit is then checked on the value, so a number too large is refused rather than cut down.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    v = s.size() <= 2 + 16 ? to_u64(s.substr(2), 16) : std::nullopt;
  else if (all_digits(s) && s.size() <= 19)
    v = to_u64(s, 10);
  if (!v || *v > 0xFFFF'FFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// `PB11` gives port 1 and pin 11, `ph0` port 7 and pin 0: ports count letters from A, which leaves
// a gap between E and H. A leading zero, as in `PB05`, is refused.
std::optional<Pin> parse_pin_text(std::string_view s) {
  if (s.size() < 3 || s.size() > 4 || (s[0] != 'P' && s[0] != 'p')) return std::nullopt;
  char port = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
  if (!((port >= 'A' && port <= 'E') || port == 'H')) return std::nullopt;
  auto num = s.substr(2);
  if (!all_digits(num) || (num.size() == 2 && num[0] == '0')) return std::nullopt;
  auto n = *to_u64(num, 10);
  if (n > 15) return std::nullopt;
  return Pin{static_cast<std::uint8_t>(port - 'A'), static_cast<std::uint8_t>(n)};
}

bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

constexpr Time kMaxTime = vboard::kTimePerSecond * 3600;
// A scenario is a few kilobytes of text: these bound what a wrong file (a
// log, an image, an endless stream) can cost before it is refused.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::string_view kTimeWanted = "a time such as 150us, 10ms or 2.5s";
constexpr std::string_view kLevelWanted = "a 12-bit code (0..4095) or a voltage such as 1.61V";
constexpr std::string_view kNumberWanted = "a number (decimal or 0x hex, below 2^32)";
constexpr std::string_view kPinWanted = "a pin such as PB11";
constexpr std::string_view kOpWanted = "an operator (==, !=, <, <=, >, >=) or 'in'";
constexpr std::string_view kSubjectWanted = "dac1, dac2, state, a pin or a firmware variable";
constexpr std::string_view kStateWanted =
    "running, Error_Handler, HardFault_Handler, Default_Handler or NMI_Handler";
constexpr std::string_view kIrqWanted =
    "an interrupt (ADC, TIM1_CC, USART2, USART3, UART4, SysTick, PendSV, NMI or a line's number "
    "0 to 81)";

// Thrown inside the parser only; `parse` turns it into a ParseError.
struct Failure {
  ParseError error;
};

// Walks the tokens of one line from left to right. The methods that read a value take a token,
// move on and throw a Failure if it does not fit; peek, peek_is, here and at_end move nothing. The
// line and its tokens are views, so the text must outlive the parser.
class LineParser {
public:
  LineParser(std::string_view line, int line_no)
      : line_(line), line_no_(line_no), tokens_(tokenize(line)) {}

  bool empty() const { return tokens_.empty(); }
  bool at_end() const { return pos_ >= tokens_.size(); }
  std::string_view peek() const { return at_end() ? std::string_view{} : tokens_[pos_].text; }
  bool peek_is(std::string_view word) const { return !at_end() && iequals(peek(), word); }
  Position here() const {
    if (!at_end()) return {line_no_, tokens_[pos_].column};
    // After the last token: where the next one would have to start.
    int col =
        tokens_.empty() ? 1 : tokens_.back().column + static_cast<int>(tokens_.back().text.size());
    return {line_no_, col};
  }

  // "expected <wanted>, got <the next token>" at the next token.
  [[noreturn]] void fail(std::string_view wanted) const {
    std::string got = at_end() ? "the end of the line" : quoted(peek());
    throw Failure{{here(), fmt::format("expected {}, got {}", wanted, got)}};
  }
  // "expected <wanted>" at `where`, for messages that say what they got themselves.
  [[noreturn]] void fail_at(Position where, std::string_view wanted) const {
    throw Failure{{where, fmt::format("expected {}", wanted)}};
  }
  // A failure about a token already taken: quotes it.
  [[noreturn]] void fail_token(const Token &t, std::string_view wanted) const {
    throw Failure{
        {{line_no_, t.column}, fmt::format("expected {}, got {}", wanted, quoted(t.text))}};
  }

  // Once a token is taken, `fail` would quote the one after it, so later complaints about this one
  // have to go through fail_token.
  Token take(std::string_view wanted) {
    if (at_end()) fail(wanted);
    return tokens_[pos_++];
  }
  void keyword(std::string_view word) {
    if (!peek_is(word)) fail(fmt::format("'{}'", word));
    ++pos_;
  }
  bool accept(std::string_view word) {
    if (!peek_is(word)) return false;
    ++pos_;
    return true;
  }
  void finish() {
    if (!at_end()) fail("the end of the line");
  }

  Time time() {
    auto t = take(kTimeWanted);
    return within_limit(t, parse_time_text(t.text), kTimeWanted);
  }
  Time positive_time(std::string_view what) {
    auto t = take(kTimeWanted);
    auto v = within_limit(t, parse_time_text(t.text), kTimeWanted);
    if (v == 0) fail_token(t, fmt::format("{} above zero", what));
    return v;
  }
  // A time at most kMaxTime: a longer run would go on for hours here.
  Time within_limit(const Token &t, std::optional<Time> v, std::string_view wanted) const {
    if (!v) fail_token(t, wanted);
    if (*v > kMaxTime)
      fail_token(t, fmt::format("a time of at most {} (an hour on the board, many minutes here)",
                                format_time(kMaxTime)));
    return *v;
  }
  std::uint32_t number() {
    auto t = take(kNumberWanted);
    auto v = parse_number_text(t.text);
    if (!v) fail_token(t, kNumberWanted);
    return *v;
  }
  Pin pin() {
    auto t = take(kPinWanted);
    auto p = parse_pin_text(t.text);
    // Something shaped like a pin, such as `PF3` or `PB16`, is told that the chip lacks it; other
    // words get the general message.
    if (!p && looks_like_pin(t.text))
      throw Failure{{{line_no_, t.column},
                     fmt::format("expected a pin of this chip (ports A to E and H, pins 0 to 15), "
                                 "got {}, which it does not have",
                                 quoted(t.text))}};
    if (!p) fail_token(t, kPinWanted);
    return *p;
  }
  static bool looks_like_pin(std::string_view s) {
    return s.size() >= 3 && (s[0] == 'P' || s[0] == 'p') &&
           std::isalpha(static_cast<unsigned char>(s[1])) && all_digits(s.substr(2));
  }
  // A pin the outside may drive: not one the firmware or the DAC drives.
  Pin outside_pin() {
    // The position and the text are kept before pin() moves past the token, so that the refusal
    // can still point at it and quote it. analog_pin and capture_pin do the same.
    Position at = here();
    auto t = peek();
    Pin p = pin();
    if (auto inside = driven_inside(p))
      throw Failure{
          {at, fmt::format("expected a pin the firmware reads, got {}, {}", quoted(t), *inside)}};
    return p;
  }
  Pin analog_pin() {
    Position at = here();
    auto t = peek();
    Pin p = pin();
    if (!is_analog_input(p)) {
      auto inside = driven_inside(p);
      throw Failure{
          {at, fmt::format("expected an analog input ({}), got {}{}{}", kAnalogInputNames,
                           quoted(t), inside ? ", " : "", inside ? *inside : std::string_view{})}};
    }
    return p;
  }
  Pin capture_pin() {
    Position at = here();
    auto t = peek();
    Pin p = pin();
    if (!is_capture_input(p))
      throw Failure{{at, fmt::format("expected a capture input ({}), got {}", kCaptureInputNames,
                                     quoted(t))}};
    return p;
  }
  AnalogLevel level() {
    auto t = take(kLevelWanted);
    auto lv = level_of(t.text);
    if (!lv) fail_token(t, kLevelWanted);
    if (lv->is_volts && (lv->volts < 0.0 || lv->volts > kVref))
      fail_token(t, "a voltage between 0V and 3.3V");
    return *lv;
  }
  static std::optional<AnalogLevel> level_of(std::string_view s) {
    AnalogLevel lv;
    // Millivolts divide by 1000 rather than multiply by 0.001, so 3300mV is
    // exactly the 3.3 V that 3.3V is.
    double per_volt = 0.0;
    // mV has to be tried before V, as it ends in V too. `5mv` falls to the second test, which
    // leaves `5m`, and that is no decimal.
    if (s.size() > 2 && s.substr(s.size() - 2) == "mV")
      per_volt = 1000.0, s.remove_suffix(2);
    else if (s.size() > 1 && (s.back() == 'V' || s.back() == 'v'))
      per_volt = 1.0, s.remove_suffix(1);
    if (per_volt > 0.0) {
      auto d = parse_decimal(s);
      if (!d) return std::nullopt;
      lv.is_volts = true;
      lv.volts = static_cast<double>(d->mantissa) / (static_cast<double>(d->scale) * per_volt);
      return lv;
    }
    auto n = parse_number_text(s);
    if (!n || *n > kFullScale) return std::nullopt;
    lv.code = static_cast<std::uint16_t>(*n);
    return lv;
  }
  bool high_low() {
    auto t = take("high or low");
    if (iequals(t.text, "high")) return true;
    if (iequals(t.text, "low")) return false;
    fail_token(t, "high or low");
  }
  vboard::SerialPort port() {
    static constexpr std::string_view wanted = "a serial port (USART2, USART3 or UART4)";
    auto t = take(wanted);
    if (iequals(t.text, "USART2")) return vboard::SerialPort::usart2;
    if (iequals(t.text, "USART3")) return vboard::SerialPort::usart3;
    if (iequals(t.text, "UART4")) return vboard::SerialPort::uart4;
    fail_token(t, wanted);
  }
  VarRef var() {
    auto t = take("a firmware variable");
    return var_of(t);
  }
  VarRef var_of(const Token &t) {
    VarRef v;
    v.where = {line_no_, t.column};
    // Without a bracket `open` is npos and the name is the whole token. With one, name and index
    // have to be a single word: in `buf[ 3]` the space splits the token and the index is refused.
    auto open = t.text.find('[');
    std::string_view name = t.text.substr(0, open);
    if (!is_identifier(name)) fail_token(t, "a firmware variable");
    v.name = std::string{name};
    if (open == std::string_view::npos) return v;
    v.indexed = true;
    auto inner = t.text.substr(open + 1);
    // Token columns count from 1 and `open` from 0, so this is the column of the bracket: `buf[3]`
    // at column 7 has it at 10, and its index at 11.
    Position at{line_no_, t.column + static_cast<int>(open)};
    if (inner.empty() || inner.back() != ']')
      throw Failure{{at, fmt::format("expected an index in brackets such as {}[3], got {}", name,
                                     quoted(t.text.substr(open)))}};
    inner.remove_suffix(1);
    auto idx = parse_number_text(inner);
    if (!idx)
      throw Failure{{{at.line, at.column + 1},
                     fmt::format("expected an index in brackets such as {}[3], got {}", name,
                                 quoted(t.text.substr(open)))}};
    v.index = *idx;
    return v;
  }
  // An interrupt as the firmware's headers number it: device lines from 0,
  // system exceptions below 0 (SysTick -1, PendSV -2, NMI -14). `holdoff`:
  // for `fault holdoff`, else for `fault irq`. A system exception that
  // cannot be injected that way is refused with the reason.
  int irq(bool holdoff) {
    auto t = take(kIrqWanted);
    // Positions in the vector table of the lines this board uses.
    static constexpr std::pair<std::string_view, int> names[] = {
        {"SysTick", -1}, {"PendSV", -2}, {"NMI", -14},   {"ADC", 18},
        {"TIM1_CC", 27}, {"USART2", 38}, {"USART3", 39}, {"UART4", 52}};
    struct Refused {
      std::string_view name;
      std::string_view why;
    };
    static constexpr std::string_view kFault =
        "a fault, which comes from what the firmware does (`fault bus` makes one)";
    static constexpr Refused refused[] = {
        {"SVCall", "which only an SVC instruction the firmware runs raises"},
        {"HardFault", kFault},
        {"MemManage", kFault},
        {"BusFault", kFault},
        {"UsageFault", kFault},
        {"DebugMon", "which belongs to a debug monitor this firmware does not have"}};
    const Position at{line_no_, t.column};
    for (const auto &r : refused)
      if (iequals(t.text, r.name))
        throw Failure{
            {at, fmt::format("expected {}, got {}, {}", kIrqWanted, quoted(t.text), r.why)}};
    for (auto [name, n] : names) {
      if (!iequals(t.text, name)) continue;
      if (holdoff && n == -14)
        throw Failure{{at, fmt::format("expected an interrupt that can be held off, got {}, "
                                       "which nothing masks",
                                       quoted(t.text))}};
      return n;
    }
    // A plain number can name a device line but not a system exception, as parse_number_text takes
    // no minus sign; SysTick, PendSV and NMI are reached by name.
    auto v = parse_number_text(t.text);
    if (!v || *v > 81) fail_token(t, kIrqWanted);
    return static_cast<int>(*v);
  }

  // The source text from token `first` to the last token, as written.
  std::string text_from(std::size_t first) const {
    if (first >= tokens_.size()) return {};
    // The slice comes from the line itself, not from joined tokens, so the spacing stays as typed,
    // while a comment behind the last token is left off.
    auto begin = static_cast<std::size_t>(tokens_[first].column - 1);
    const auto &last = tokens_.back();
    auto end = static_cast<std::size_t>(last.column - 1) + last.text.size();
    return std::string{line_.substr(begin, end - begin)};
  }
  std::size_t index() const { return pos_; }

private:
  std::string_view line_;
  int line_no_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// After `within`: a count, or for the drives also a voltage (`5mV`).
Tolerance tolerance(LineParser &p, bool dac) {
  Tolerance t;
  if (!dac) {
    t.count = p.number();
    return t;
  }
  auto lv = p.level();
  t.is_volts = lv.is_volts;
  t.count = lv.code;
  t.volts = lv.volts;
  return t;
}

// The subject decides the grammar of the rest. The order matters where a word could be two things:
// `state`, a pin name, dac1 and dac2 win over a firmware variable of the same name, while `PF3`,
// no pin of this chip, is read as a variable.
Action parse_expect(LineParser &p) {
  Expect e;
  std::size_t first = p.index();
  auto subject = p.take(kSubjectWanted);
  if (iequals(subject.text, "state")) {
    e.subject = Expect::Subject::state;
    if (p.peek_is("==") || p.peek_is("!=")) {
      // The operator is read with peek before it is taken, since peek then shows the next word. It
      // may be left out: `state running` keeps the default op.
      e.op = p.peek() == "==" ? Op::eq : Op::ne;
      p.take("");
    } else if (!p.at_end() && !parse_state_name(p.peek())) {
      p.fail("== or != (the state can only be compared for equality)");
    }
    auto t = p.take(kStateWanted);
    auto s = parse_state_name(t.text);
    if (!s) p.fail_token(t, kStateWanted);
    e.state = *s;
  } else if (auto pin = parse_pin_text(subject.text)) {
    e.subject = Expect::Subject::pin;
    e.pin = *pin;
    if (p.peek_is("==") || p.peek_is("!=")) {
      e.op = p.peek() == "==" ? Op::eq : Op::ne;
      p.take("");
    }
    static constexpr std::string_view wanted = "high, low or floating";
    auto t = p.take(wanted);
    if (iequals(t.text, "high"))
      e.level = vboard::Level::high;
    else if (iequals(t.text, "low"))
      e.level = vboard::Level::low;
    else if (iequals(t.text, "floating"))
      e.level = vboard::Level::floating;
    else
      p.fail_token(t, wanted);
  } else {
    if (iequals(subject.text, "dac1") || iequals(subject.text, "dac2")) {
      e.subject = iequals(subject.text, "dac1") ? Expect::Subject::dac1 : Expect::Subject::dac2;
    } else {
      if (!is_identifier(subject.text.substr(0, subject.text.find('['))))
        p.fail_token(subject, kSubjectWanted);
      e.subject = Expect::Subject::var;
      e.var = p.var_of(subject);
    }
    bool dac = e.subject != Expect::Subject::var;
    // DAC outputs compare as codes; a voltage is taken as the code it stands for.
    auto value = [&]() -> std::uint32_t {
      if (!dac) return p.number();
      auto lv = p.level();
      // With the 3.3 V and 4095 that the messages name, `1.61V` becomes code 1998 (1.61 / 3.3 *
      // 4095 = 1997.86, rounded), so a and b hold codes for a drive.
      return lv.as_code();
    };
    static constexpr std::pair<std::string_view, Op> ops[] = {
        {"==", Op::eq}, {"!=", Op::ne}, {"<", Op::lt}, {"<=", Op::le},
        {">", Op::gt},  {">=", Op::ge}, {"in", Op::in}};
    auto op_tok = p.take(kOpWanted);
    auto it = std::find_if(std::begin(ops), std::end(ops),
                           [&](const auto &o) { return iequals(o.first, op_tok.text); });
    if (it == std::end(ops)) p.fail_token(op_tok, kOpWanted);
    e.op = it->second;
    Position range_at = p.here();
    e.a = value();
    if (e.op == Op::in) {
      p.keyword("..");
      e.b = value();
      // Equal ends are allowed, so `5..5` means that one value. For a drive the codes are
      // compared, after any voltage has been converted.
      if (e.b < e.a)
        throw Failure{{range_at, fmt::format("expected a range with its low end first, got {}..{}",
                                             e.a, e.b)}};
    }
    if (p.peek_is("within")) {
      if (e.op != Op::eq && e.op != Op::ne)
        p.fail("the end of the line ('within' goes with == and !=)");
      p.take("");
      e.within = tolerance(p, dac);
    }
  }
  p.finish();
  // finish has shown that no words are left, so the text up to the last token is the whole
  // expectation: `at 5ms expect dac1 == 0 # off` keeps `dac1 == 0`.
  e.text = p.text_from(first);
  return e;
}

Action parse_ramp(LineParser &p) {
  Ramp r;
  auto what = p.take("pedal, steering or analog");
  // pedal and steering are short names for PC1 and PC4, here as in parse_action; `analog` is
  // followed by the pin itself.
  if (iequals(what.text, "pedal"))
    r.pin = vboard::PC(1);
  else if (iequals(what.text, "steering"))
    r.pin = vboard::PC(4);
  else if (iequals(what.text, "analog"))
    r.pin = p.analog_pin();
  else
    p.fail_token(what, "pedal, steering or analog");
  r.from = p.level();
  p.keyword("to");
  r.to = p.level();
  p.keyword("over");
  r.over = p.positive_time("a duration");
  // A millisecond is finer than anything the control pass can notice.
  r.step = std::min<Time>(vboard::ms(1), r.over);
  // The default step is the smaller of the two, so a ramp over 400us has a step of 400us and not
  // one longer than itself.
  if (p.accept("every")) r.step = p.positive_time("a step");
  return r;
}

Action parse_serial(LineParser &p) {
  auto port = p.port();
  if (p.peek_is("error") || p.peek_is("noise")) {
    SerialError e{port, iequals(p.peek(), "noise")};
    p.take("");
    return e;
  }
  static constexpr std::string_view wanted = "a byte in hex such as 55 or 0x55";
  SerialSend s;
  s.port = port;
  while (!p.at_end() && !p.peek_is("gap")) {
    auto t = p.take(wanted);
    auto hex = t.text;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
    // At most two digits are converted, so the cast to a byte below loses nothing: `5` and `0x55`
    // pass, while `100` is refused instead of being cut to 00.
    auto v = hex.size() <= 2 ? to_u64(hex, 16) : std::nullopt;
    if (!v) p.fail_token(t, wanted);
    s.bytes.push_back(static_cast<std::uint8_t>(*v));
  }
  if (s.bytes.empty()) p.fail(wanted);
  if (p.accept("gap")) s.gap = p.time();
  return s;
}

// How long a stimulus goes on after its start: a ramp's steps, a pulse
// train, a string of serial bytes' gaps (their frames come on top, at the
// port's rate). Saturates rather than wraps, for the limit check.
Time stimulus_length(const Action &a) {
  using Wide = unsigned __int128;
  // The length stays 0 for an action that is over at once, and for a single serial byte. Three
  // pulses 10ms apart and 2ms wide last 2 * 10 + 2 = 22ms. The 128-bit type holds count times
  // period without wrapping.
  Wide length = 0;
  if (const auto *r = std::get_if<Ramp>(&a)) length = r->over;
  if (const auto *t = std::get_if<PulseTrain>(&a))
    length = static_cast<Wide>(t->count - 1) * t->period + t->width;
  if (const auto *sr = std::get_if<SerialSend>(&a); sr && !sr->bytes.empty())
    length = static_cast<Wide>(sr->bytes.size() - 1) * sr->gap;
  // The cap of two hours is above the limit, so a capped length is still refused, and small enough
  // that a start time can be added to it.
  return length > kMaxTime * 2 ? kMaxTime * 2 : static_cast<Time>(length);
}

Action parse_pulse(LineParser &p) {
  PulseTrain t;
  t.pin = p.capture_pin();
  p.keyword("width");
  t.width = p.positive_time("a width");
  if (p.accept("every")) {
    Position at = p.here();
    t.period = p.time();
    // The period runs from one start to the next; were it no longer than the width, a pulse would
    // not end before the next began.
    if (t.period <= t.width) p.fail_at(at, "a period longer than the pulse width");
    p.keyword("count");
    Position count_at = p.here();
    t.count = p.number();
    if (t.count == 0) p.fail_at(count_at, "a count of at least 1");
    // The zero check has to come first, as stimulus_length subtracts 1 from the count. This one
    // looks at the train's own length; check_within_limit adds the start time later.
    if (stimulus_length(t) > kMaxTime)
      throw Failure{{count_at, fmt::format("expected a train of at most {} (an hour on the "
                                           "board), got {} pulses every {}",
                                           format_time(kMaxTime), t.count, format_time(t.period))}};
  }
  return t;
}

Action parse_fault(LineParser &p) {
  static constexpr std::string_view wanted = "bus, holdoff or irq";
  auto t = p.take(wanted);
  Fault f;
  if (iequals(t.text, "bus")) {
    f.kind = Fault::Kind::bus;
  } else if (iequals(t.text, "holdoff")) {
    f.kind = Fault::Kind::holdoff;
    f.irq = p.irq(true);
    p.keyword("for");
    f.duration = p.positive_time("a duration");
  } else if (iequals(t.text, "irq")) {
    f.kind = Fault::Kind::stray_irq;
    f.irq = p.irq(false);
  } else {
    p.fail_token(t, wanted);
  }
  return f;
}

// Takes the first word and hands the rest of the line to the code for that kind of statement.
// `expect` returns directly because parse_expect calls finish itself before it copies the text;
// the others meet finish at the bottom. `at`, `run` and `crystal` are handled by parse_lines and
// are not accepted here.
Action parse_action(LineParser &p) {
  static constexpr std::string_view wanted =
      "a statement (at, run, crystal, pedal, steering, analog, ramp, input, release, serial, "
      "pulse, write, fault or expect)";
  auto t = p.take(wanted);
  Action a;
  if (iequals(t.text, "pedal")) {
    a = SetAnalog{vboard::PC(1), p.level()};
  } else if (iequals(t.text, "steering")) {
    a = SetAnalog{vboard::PC(4), p.level()};
  } else if (iequals(t.text, "analog")) {
    auto pin = p.analog_pin();
    a = SetAnalog{pin, p.level()};
  } else if (iequals(t.text, "ramp")) {
    a = parse_ramp(p);
  } else if (iequals(t.text, "input")) {
    auto pin = p.outside_pin();
    a = DriveInput{pin, p.high_low()};
  } else if (iequals(t.text, "release")) {
    a = ReleaseInput{p.outside_pin()};
  } else if (iequals(t.text, "serial")) {
    a = parse_serial(p);
  } else if (iequals(t.text, "pulse")) {
    a = parse_pulse(p);
  } else if (iequals(t.text, "write")) {
    auto v = p.var();
    Position value_at = p.here();
    a = WriteVar{v, p.number(), value_at};
  } else if (iequals(t.text, "fault")) {
    a = parse_fault(p);
  } else if (iequals(t.text, "expect")) {
    return parse_expect(p); // checks the end of the line itself
  } else {
    p.fail_token(t, wanted);
  }
  p.finish();
  return a;
}

// Every stimulus ends within the hour a run may last: a pulse train or a
// ramp that goes on past it would keep the board busy for hours here.
void check_within_limit(const Statement &st) {
  const Time length = stimulus_length(st.action);
  // Actions without a length have nothing to check, since within_limit has already held their
  // start to the hour. A ramp at 3599s over 2s would end at 3601s and is refused.
  if (length == 0 || st.time + length <= kMaxTime) return;
  throw Failure{
      {st.where,
       fmt::format("expected a stimulus that ends within {} (an hour on the board), "
                   "got one from {} to {}",
                   format_time(kMaxTime), format_time(st.time), format_time(st.time + length))}};
}

// A serial port's receive pin is the line's: bytes sent while an `input`
// holds it would never arrive, and an `input` on it once bytes have been
// sent would cut into them. Either is refused rather than lost quietly.
void check_serial_lines(const Scenario &sc) {
  struct Held {
    const Statement *by = nullptr; // the `input` holding it, if any
    bool serial = false;           // bytes have been sent on it
  };
  std::map<std::pair<int, int>, Held> pins;
  auto held = [&](Pin p) -> Held & { return pins[{p.port, p.num}]; };
  // This relies on the statements being sorted by time, as it replays who holds each pin in that
  // order. A release frees the pin from its `input`, but nothing clears `serial`: once bytes were
  // sent, the pin stays the line's to the end.
  for (const auto &st : sc.statements) {
    if (const auto *in = std::get_if<DriveInput>(&st.action)) {
      auto &h = held(in->pin);
      if (h.serial)
        throw Failure{{st.where, fmt::format("expected a pin no serial line drives, got {}, "
                                             "which carries the serial bytes sent before",
                                             in->pin.str())}};
      h.by = &st;
    } else if (const auto *rel = std::get_if<ReleaseInput>(&st.action)) {
      held(rel->pin).by = nullptr;
    } else if (const auto *ser = std::get_if<SerialSend>(&st.action)) {
      const Pin rx = serial_rx_pin(ser->port);
      auto &h = held(rx);
      if (h.by != nullptr)
        throw Failure{
            {st.where,
             fmt::format("expected the serial line's pin {} free, got it held "
                         "{} by the input on line {} (release {} first)",
                         rx.str(), std::get<DriveInput>(h.by->action).high ? "high" : "low",
                         h.by->where.line, rx.str())}};
      h.serial = true;
    }
  }
}

Scenario parse_lines(std::string_view text, std::string file) {
  Scenario sc;
  sc.file = std::move(file);
  Time cursor = 0; // where statements without `at` happen: the last `run`
  int crystal_line = 0;
  int line_no = 0;
  bool seen_statement = false; // `run 0s` alone is a scenario too
  std::size_t begin = 0;
  // `<=` and the jump to size() + 1 let the last line be read whether or not a newline follows it;
  // a final newline gives one more, empty line, which is skipped.
  while (begin <= text.size()) {
    auto nl = text.find('\n', begin);
    auto line =
        text.substr(begin, nl == std::string_view::npos ? std::string_view::npos : nl - begin);
    begin = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    if (line.size() > kMaxLineBytes)
      throw Failure{{{line_no, static_cast<int>(kMaxLineBytes) + 1},
                     fmt::format("expected a line of at most {} characters, got one of {}",
                                 kMaxLineBytes, line.size())}};
    LineParser p(line, line_no);
    if (p.empty()) continue;
    seen_statement = true;
    Position start = p.here();
    if (p.accept("crystal")) {
      static constexpr std::string_view wanted = "present, absent or slow";
      if (crystal_line != 0)
        p.fail_at(start, fmt::format("one crystal statement only (the first is on line {})",
                                     crystal_line));
      auto t = p.take(wanted);
      if (iequals(t.text, "present"))
        sc.crystal = vboard::Crystal::present;
      else if (iequals(t.text, "absent"))
        sc.crystal = vboard::Crystal::absent;
      else if (iequals(t.text, "slow"))
        sc.crystal = vboard::Crystal::slow;
      else
        p.fail_token(t, wanted);
      p.finish();
      crystal_line = line_no;
      continue;
    }
    if (p.accept("run")) {
      Position at = p.here();
      Time t = p.time();
      // `run` may repeat the same time but not go back. It moves the cursor, on which later
      // statements without `at` are placed: after `run 10ms`, `pedal 0` happens at 10ms.
      if (t < cursor)
        throw Failure{{at, fmt::format("expected a time after the previous run ({}), got '{}'",
                                       format_time(cursor), format_time(t))}};
      p.finish();
      cursor = t;
      sc.end = std::max(sc.end, t);
      continue;
    }
    Statement st;
    st.where = start;
    st.time = cursor;
    if (p.accept("at")) {
      if (p.accept("end")) {
        st.at_end = true;
      } else {
        auto wanted = fmt::format("{}, or 'end'", kTimeWanted);
        auto tok = p.take(wanted);
        // An `at` time may lie before the cursor and leaves the cursor where it was; the sort at
        // the end puts the statement in its place.
        st.time = p.within_limit(tok, parse_time_text(tok.text), wanted);
      }
    }
    st.action = parse_action(p);
    if (!st.at_end) {
      check_within_limit(st);
      // A ramp pushes the end of the run to its finish: one at 1s over 2s gives an end of at least
      // 3s. Statements marked `at end` are left out, as the end is not known yet.
      if (auto *r = std::get_if<Ramp>(&st.action)) sc.end = std::max(sc.end, st.time + r->over);
      sc.end = std::max(sc.end, st.time);
    }
    sc.statements.push_back(std::move(st));
  }
  if (!seen_statement)
    throw Failure{{{0, 0}, "expected at least one statement, got none (only blanks and comments)"}};
  // The end is final only now, after the last line, so this is the first point where `at end` can
  // get a time and be checked against the limit. A ramp placed there does not move the end.
  for (auto &st : sc.statements) {
    if (!st.at_end) continue;
    st.time = sc.end;
    check_within_limit(st);
  }
  // A stable sort keeps statements for the same moment in file order, so an `input` and an
  // `expect` at one time stay as written. `where` still has the source line for messages.
  std::stable_sort(sc.statements.begin(), sc.statements.end(),
                   [](const Statement &a, const Statement &b) { return a.time < b.time; });
  check_serial_lines(sc);
  return sc;
}

} // namespace

// A code passes unchanged. A voltage is scaled and rounded to the nearest code; the clamp comes
// before the cast because converting a double that the target type cannot hold is undefined.
std::uint16_t AnalogLevel::as_code() const {
  if (!is_volts) return code;
  double c = std::round(volts / kVref * kFullScale);
  return static_cast<std::uint16_t>(std::clamp(c, 0.0, static_cast<double>(kFullScale)));
}

std::string ParseError::str(std::string_view file) const {
  if (where.line == 0) // about the file as a whole
    return fmt::format("{}: {}", printable(file), message);
  return fmt::format("{}:{}:{}: {}", printable(file), where.line, where.column, message);
}

Parsed parse(std::string_view text, std::string file) {
  Parsed out;
  // A byte-order mark, as some editors write at the start of UTF-8 text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    // If this throws, the assignment does not happen and `scenario` stays as it was built, so
    // `error` has to be looked at first.
    out.scenario = parse_lines(text, std::move(file));
  } catch (const Failure &f) {
    out.error = f.error;
  }
  return out;
}

ActionParsed parse_action_line(std::string_view text) {
  ActionParsed out;
  try {
    LineParser p(text, 1);
    if (p.empty()) {
      out.error = {{1, 1},
                   "expected an action (pedal, steering, analog, ramp, input, release, "
                   "serial, pulse, write, fault or expect)"};
      return out;
    }
    out.action = parse_action(p);
  } catch (const Failure &f) {
    out.error = f.error;
  }
  return out;
}

namespace {

// What a file descriptor holds, for "expected a readable scenario file: ...".
std::optional<std::string> not_text(const struct stat &st) {
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return "it is a device, not a file (a scenario is a text file, or a pipe)";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
  return std::nullopt;
}

std::string too_large() {
  return fmt::format("it is larger than {} MiB (a scenario is a few kilobytes of text)",
                     kMaxFileBytes >> 20);
}

} // namespace

Parsed parse_file(const std::string &path) {
  auto refuse = [](std::string why) {
    Parsed out;
    out.error = {{0, 0}, fmt::format("expected a readable scenario file: {}", why)};
    return out;
  };
  // `-` is standard input (a pipe or a redirected file). A device, a
  // directory or a socket is refused before it is opened; a FIFO waits for
  // its writer, as `cat` does; and whatever is read stops at the size
  // limit, so no input can fill the memory.
  const bool standard_in = path == "-";
  if (!standard_in) {
    struct stat first {};
    if (::stat(path.c_str(), &first) != 0) return refuse(std::strerror(errno));
    if (auto why = not_text(first)) return refuse(*why);
  }
  int fd = standard_in ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  // Closes the descriptor on each of the returns below, but leaves standard input open, as this
  // function did not open it.
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, !standard_in};
  struct stat st {};
  // The type is looked at again through the descriptor, since the path may lead to something else
  // by the time it is opened, and standard input has not been looked at before.
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (auto why = not_text(st))
    return refuse(standard_in ? fmt::format("standard input: {}", *why) : *why);
  // An oversized regular file is refused before a byte is read. A pipe has no such size to ask
  // for, and a file can grow, so the loop below checks again.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
    return refuse(too_large());
  std::string text;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(std::strerror(errno));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) return refuse(too_large());
  }
  return parse(text, path);
}

std::optional<Time> parse_time(std::string_view text) { return parse_time_text(text); }

std::string_view state_name(vboard::RunState s) {
  switch (s) {
  case vboard::RunState::running:
    return "running";
  case vboard::RunState::error_handler:
    return "Error_Handler";
  case vboard::RunState::hardfault_handler:
    return "HardFault_Handler";
  case vboard::RunState::default_handler:
    return "Default_Handler";
  case vboard::RunState::nmi_handler:
    return "NMI_Handler";
  case vboard::RunState::other_stop:
    break;
  }
  // other_stop ends up here. parse_state_name does not try it, so `stopped` cannot be written in
  // an expectation.
  return "stopped";
}

std::string_view level_name(vboard::Level l) {
  switch (l) {
  case vboard::Level::low:
    return "low";
  case vboard::Level::high:
    return "high";
  case vboard::Level::floating:
    return "floating";
  case vboard::Level::analog:
    break;
  }
  return "analog";
}

// Going through state_name keeps one spelling of each name for both directions; a state added
// there has to be added to this list as well to be readable.
std::optional<vboard::RunState> parse_state_name(std::string_view name) {
  for (auto s : {vboard::RunState::running, vboard::RunState::error_handler,
                 vboard::RunState::hardfault_handler, vboard::RunState::default_handler,
                 vboard::RunState::nmi_handler})
    if (iequals(name, state_name(s))) return s;
  return std::nullopt;
}

std::string format_time(Time t) {
  if (t == 0) return "0s";
  // The largest unit that shows the time as at least 1, exactly, with at
  // most three decimals.
  for (auto [per, unit] :
       {std::pair{vboard::kTimePerSecond, "s"}, std::pair{vboard::kTimePerMs, "ms"},
        std::pair{vboard::kTimePerUs, "us"}}) {
    // A unit is passed over if it is larger than the time or would need a fourth decimal: 1.0005s
    // fails here for seconds and comes out as `1000.5ms`.
    if (t < per || (t * 1000) % per != 0) continue;
    Time milli = t * 1000 / per;
    std::string s = fmt::format("{}.{:03}", milli / 1000, milli % 1000);
    // The dot stops the loop, so 10 seconds goes from `10.000` to `10.` and then to `10`, with its
    // own zero kept.
    while (s.back() == '0')
      s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  }
  // Reached by times below 1us and by those that no unit shows exactly; these are rounded to three
  // decimals.
  return fmt::format("{:.3f}us", vboard::to_us(t));
}

} // namespace scenario
