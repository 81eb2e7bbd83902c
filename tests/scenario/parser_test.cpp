// The scenario language: what each line means, and where and how a bad line
// is reported.
#include "scenario/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace scenario {
namespace {

// Volts get three decimals and a V while codes stay plain integers, so the text shows which form
// the parser stored: 800mV becomes 0.800V and is not turned into a code.
std::string level_text(const AnalogLevel &lv) {
  return lv.is_volts ? fmt::format("{:.3f}V", lv.volts) : fmt::format("{}", lv.code);
}

// The enumerator's value is the index, so this list must keep the order in which Op declares its
// members. An operator added to Op needs its text at the same position.
const char *op_text(Op op) {
  constexpr const char *names[] = {"==", "!=", "<", "<=", ">", ">=", "in"};
  return names[static_cast<int>(op)];
}

// A canonical rendering of what a statement will do, to compare against.
struct Describe {
  // std::visit needs an overload for each alternative an action can hold, so a new kind of
  // statement does not compile here until it has a rendering of its own.
  std::string operator()(const SetAnalog &a) const {
    return fmt::format("analog {} {}", a.pin.str(), level_text(a.level));
  }
  // The step is printed even when the line leaves out `every`, which is how the table pins its
  // default of 1ms.
  std::string operator()(const Ramp &a) const {
    return fmt::format("ramp {} {} -> {} over {} every {}", a.pin.str(), level_text(a.from),
                       level_text(a.to), format_time(a.over), format_time(a.step));
  }
  std::string operator()(const DriveInput &a) const {
    return fmt::format("input {} {}", a.pin.str(), a.high ? "high" : "low");
  }
  std::string operator()(const ReleaseInput &a) const {
    return fmt::format("release {}", a.pin.str());
  }
  // The port appears as its enumerator's number: USART2 is 0, USART3 is 1 and UART4 is 2. Bytes
  // are printed as two lower-case hex digits, so 0x07, 03 and 0A in a line all come out in one
  // form, 07 03 0a.
  std::string operator()(const SerialSend &a) const {
    std::string s = fmt::format("serial {}", static_cast<int>(a.port));
    for (auto b : a.bytes)
      s += fmt::format(" {:02x}", b);
    return s + fmt::format(" gap {}", format_time(a.gap));
  }
  // One flag separates the two errors: the word `noise` sets it, and the word `error` leaves it
  // clear and is shown as framing.
  std::string operator()(const SerialError &a) const {
    return fmt::format("serial-error {} {}", static_cast<int>(a.port),
                       a.noise ? "noise" : "framing");
  }
  // A single pulse is a train too: without `every` and `count` the period is 0s and the count is
  // 1.
  std::string operator()(const PulseTrain &a) const {
    return fmt::format("pulse {} width {} every {} count {}", a.pin.str(), format_time(a.width),
                       format_time(a.period), a.count);
  }
  // The index is printed even when the line has none, which shows that a plain name means element
  // 0.
  std::string operator()(const WriteVar &a) const {
    return fmt::format("write {}[{}] {}", a.var.name, a.var.index, a.value);
  }
  // kinds is indexed by the enumerator, so it must follow the order of the fault kinds. The three
  // kinds share one struct, and fields a kind does not use must be zero: `fault bus` reads as `bus
  // 0 0s`.
  std::string operator()(const Fault &a) const {
    constexpr const char *kinds[] = {"bus", "holdoff", "stray"};
    return fmt::format("fault {} {} {}", kinds[static_cast<int>(a.kind)], a.irq,
                       format_time(a.duration));
  }
  // The subject decides which fields mean something: a state is compared with e.state, a pin with
  // e.level, and the drives and variables with the numbers e.a and e.b. Reading a field of another
  // subject would print a value the line did not set.
  std::string operator()(const Expect &e) const {
    using S = Expect::Subject;
    switch (e.subject) {
    case S::state:
      return fmt::format("expect state {} {}", op_text(e.op), state_name(e.state));
    case S::pin:
      return fmt::format("expect {} {} {}", e.pin.str(), op_text(e.op),
                         e.level == vboard::Level::high  ? "high"
                         : e.level == vboard::Level::low ? "low"
                                                         : "floating");
    // What is left, the two drives and the variables, compares numbers and is rendered below the
    // switch.
    default:
      break;
    }
    std::string subject = e.subject == S::dac1   ? "dac1"
                          : e.subject == S::dac2 ? "dac2"
                                                 : fmt::format("{}[{}]", e.var.name, e.var.index);
    // A range needs both bounds. The other operators compare with e.a alone, so e.b is left out of
    // their text.
    if (e.op == Op::in) return fmt::format("expect {} in {}..{}", subject, e.a, e.b);
    return fmt::format("expect {} {} {}", subject, op_text(e.op), e.a);
  }
};

// Puts the time first, so one string comparison covers both when a statement acts and what it
// does. The ordering tests further down depend on that.
std::string describe(const Statement &st) {
  return fmt::format("{} {}", format_time(st.time), std::visit(Describe{}, st.action));
}

// A line as it would be typed and the Describe text it must produce, time included.
struct GoodLine {
  const char *line;
  const char *meaning;
};

// Makes googletest name a failing row by its scenario line instead of dumping the struct's bytes.
void PrintTo(const GoodLine &g, std::ostream *os) { *os << g.line; }

class GoodLines : public ::testing::TestWithParam<GoodLine> {};

// One line must give one statement: a ramp or a pulse train stays whole in the parsed scenario,
// even one of 1800000000 pulses, and is not expanded into its steps.
TEST_P(GoodLines, MeanWhatTheySay) {
  auto parsed = parse(GetParam().line, "t.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("t.scn");
  ASSERT_EQ(parsed.scenario->statements.size(), 1u);
  EXPECT_EQ(describe(parsed.scenario->statements[0]), GetParam().meaning);
}

// Where the two texts differ, the parser has filled in or converted something. `expect state X`
// and `expect PD11 high` have no operator and mean ==. 0x7FF is 2047, and 1.5V on a drive is 1.5 /
// 3.3 x 4095 = 1861.4, so code 1861. The longest train is 1800000000 x 2us = 3600s, and the
// longest ramp starts at 1s and lasts 3599s, so both end within the hour. Names of pins, states
// and ports come back in their canonical case.
INSTANTIATE_TEST_SUITE_P(
    Scenario, GoodLines,
    ::testing::Values(
        GoodLine{"at 150us pedal 2000", "150us analog PC1 2000"},
        GoodLine{"at 10ms steering 1.61V", "10ms analog PC4 1.610V"},
        GoodLine{"at 2.5s analog PB0 0x7FF", "2.5s analog PB0 2047"},
        GoodLine{"at 0s analog PC5 800mV", "0s analog PC5 0.800V"},
        GoodLine{"at 0s analog PC5 3300mV", "0s analog PC5 3.300V"},
        GoodLine{"at 0s analog PC5 3.3V", "0s analog PC5 3.300V"},
        GoodLine{"at 1.5us pedal 1", "1.5us analog PC1 1"},
        // 20 ns is 6.72 half-cycles of 168 MHz: rounded to 7.
        GoodLine{"at 20ns pedal 1", "0.021us analog PC1 1"},
        GoodLine{"pedal 100   # no `at`: from the start", "0s analog PC1 100"},
        GoodLine{"at 1s ramp pedal 0 to 3000 over 500ms",
                 "1s ramp PC1 0 -> 3000 over 500ms every 1ms"},
        GoodLine{"at 0s ramp analog PC2 0.5V to 2.5V over 20ms every 5ms",
                 "0s ramp PC2 0.500V -> 2.500V over 20ms every 5ms"},
        GoodLine{"at 1ms input PB11 high", "1ms input PB11 high"},
        GoodLine{"at 1ms input pe4 low", "1ms input PE4 low"},
        // Keywords read in any case, as pins, ports and interrupts do.
        GoodLine{"At 1ms Input PB11 HIGH", "1ms input PB11 high"},
        GoodLine{"at 2s EXPECT State == error_handler", "2s expect state == Error_Handler"},
        GoodLine{"at 2s expect DAC1 IN 1..2", "2s expect dac1 in 1..2"},
        GoodLine{"at 3ms release PB8", "3ms release PB8"},
        GoodLine{"at 5ms serial USART2 55 04 10 69", "5ms serial 0 55 04 10 69 gap 0s"},
        GoodLine{"at 5ms serial usart3 0x07 03 0A gap 2ms", "5ms serial 1 07 03 0a gap 2ms"},
        GoodLine{"at 7ms serial UART4 noise", "7ms serial-error 2 noise"},
        GoodLine{"at 7ms serial USART2 error", "7ms serial-error 0 framing"},
        GoodLine{"at 1s pulse PE9 width 100us every 1ms count 50",
                 "1s pulse PE9 width 100us every 1ms count 50"},
        GoodLine{"at 1s pulse PE11 width 20us", "1s pulse PE11 width 20us every 0s count 1"},
        GoodLine{"at 1ms write TimeOutRxFlag 1", "1ms write TimeOutRxFlag[0] 1"},
        GoodLine{"at 1ms write Paket[9] 0xff", "1ms write Paket[9] 255"},
        GoodLine{"at 1ms fault bus", "1ms fault bus 0 0s"},
        GoodLine{"at 1ms fault holdoff USART2 for 2ms", "1ms fault holdoff 38 2ms"},
        GoodLine{"at 1ms fault irq 27", "1ms fault stray 27 0s"},
        // System exceptions go by the numbers the firmware's headers give them.
        GoodLine{"at 1ms fault irq SysTick", "1ms fault stray -1 0s"},
        GoodLine{"at 1ms fault irq pendsv", "1ms fault stray -2 0s"},
        GoodLine{"at 1ms fault irq NMI", "1ms fault stray -14 0s"},
        GoodLine{"at 1ms fault holdoff SysTick for 1s", "1ms fault holdoff -1 1s"},
        GoodLine{"at 1ms fault holdoff PendSV for 2ms", "1ms fault holdoff -2 2ms"},
        // The longest pulse train and ramp the hour allows.
        GoodLine{"pulse PE9 width 1us every 2us count 1800000000",
                 "0s pulse PE9 width 1us every 2us count 1800000000"},
        GoodLine{"at 1s ramp pedal 0 to 4095 over 3599s every 1us",
                 "1s ramp PC1 0 -> 4095 over 3599s every 1us"},
        GoodLine{"at 2s expect dac1 == 2397", "2s expect dac1 == 2397"},
        GoodLine{"at 2s expect dac1==0", "2s expect dac1 == 0"},
        // A voltage on a drive output means the code that gives it.
        GoodLine{"at 2s expect dac2 >= 1.5V", "2s expect dac2 >= 1861"},
        GoodLine{"at 2s expect Paket[3] == 0x69", "2s expect Paket[3] == 105"},
        GoodLine{"at 2s expect capture_value_TIM1_CH1 in 990..1000",
                 "2s expect capture_value_TIM1_CH1[0] in 990..1000"},
        GoodLine{"at 2s expect throotle in 10 .. 20", "2s expect throotle[0] in 10..20"},
        GoodLine{"at 2s expect BufferIdx != 0", "2s expect BufferIdx[0] != 0"},
        GoodLine{"at 2s expect gazdeger <= 75", "2s expect gazdeger[0] <= 75"},
        GoodLine{"at 2s expect state == Error_Handler", "2s expect state == Error_Handler"},
        GoodLine{"at 2s expect state != running", "2s expect state != running"},
        GoodLine{"at 2s expect state HardFault_Handler", "2s expect state == HardFault_Handler"},
        GoodLine{"at 2s expect PD11 high", "2s expect PD11 == high"},
        GoodLine{"at 2s expect PB5 != floating", "2s expect PB5 != floating"}));

// The column counts from 1 within the bad line, and the message is the whole text after the
// position.
struct BadLine {
  const char *line;
  int column;
  std::string message;
};

void PrintTo(const BadLine &b, std::ostream *os) { *os << b.line; }

class BadLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLines, SayWhatWasExpectedAndWhere) {
  auto parsed = parse(std::string{"# a comment first\n"} + GetParam().line + "\n", "bad.scn");
  ASSERT_FALSE(parsed) << "accepted: " << GetParam().line;
  EXPECT_EQ(parsed.error.str("bad.scn"),
            fmt::format("bad.scn:2:{}: {}", GetParam().column, GetParam().message));
}

constexpr const char *kTime = "a time such as 150us, 10ms or 2.5s";
constexpr const char *kLevel = "a 12-bit code (0..4095) or a voltage such as 1.61V";
// A std::string, so the rows can append their own ending with +, which two string literals held as
// pointers would not allow.
const std::string kIrq = "expected an interrupt (ADC, TIM1_CC, USART2, USART3, UART4, SysTick, "
                         "PendSV, NMI or a line's number 0 to 81)";

// A fault in a token has that token's column, leading blanks included: in `  input PB16 high` the
// pin is at 9. A missing token is placed one past the end, so the 12 characters of `at 1ms pedal`
// give 13. Column 1 marks a statement whose parts are valid but which ends too late: 1800000
// pulses every 2ms from 1s start their last at 3600.998s, and its 1ms width takes it to 3600.999s.
// Two bytes have one gap between them, so 3000s plus 1000s gives 4000s.
INSTANTIATE_TEST_SUITE_P(
    Scenario, BadLines,
    ::testing::Values(
        BadLine{"at 10 pedal 2000", 4,
                "expected a time such as 150us, 10ms or 2.5s, or 'end', got '10'"},
        BadLine{"at 1h pedal 2000", 4,
                "expected a time such as 150us, 10ms or 2.5s, or 'end', got '1h'"},
        BadLine{"at 1ms pedal 4096", 14,
                "expected a 12-bit code (0..4095) or a voltage such as 1.61V, got '4096'"},
        BadLine{"at 1ms pedal 3.4V", 14, "expected a voltage between 0V and 3.3V, got '3.4V'"},
        BadLine{
            "at 1ms pedal", 13,
            "expected a 12-bit code (0..4095) or a voltage such as 1.61V, got the end of the line"},
        BadLine{"at 1ms pedal 12 34", 17, "expected the end of the line, got '34'"},
        BadLine{"at 1ms pedel 5", 8,
                "expected a statement (at, run, crystal, pedal, steering, analog, ramp, input, "
                "release, serial, pulse, write, fault or expect), got 'pedel'"},
        BadLine{"  input PB16 high", 9,
                "expected a pin of this chip (ports A to E and H, pins 0 to 15), got 'PB16', "
                "which it does not have"},
        BadLine{"at 1ms input PF1 high", 14,
                "expected a pin of this chip (ports A to E and H, pins 0 to 15), got 'PF1', "
                "which it does not have"},
        BadLine{"at 1ms input X1 high", 14, "expected a pin such as PB11, got 'X1'"},
        // Statements that would be taken and do nothing.
        BadLine{"at 1ms input PD11 high", 14,
                "expected a pin the firmware reads, got 'PD11', an output the firmware drives"},
        BadLine{"at 1ms release PA2", 16,
                "expected a pin the firmware reads, got 'PA2', a serial output the firmware "
                "drives"},
        BadLine{"at 1ms pulse PB11 width 10us", 14,
                "expected a capture input (PE9, PE11, PE13 or PE14), got 'PB11'"},
        BadLine{"at 1ms analog PA4 1V", 15,
                "expected an analog input (PC1, PC4, PC2, PB0, PB1 or PC5), got 'PA4', drive 1, "
                "the DAC's output"},
        BadLine{"at 1ms ramp analog PE9 0 to 5 over 1ms", 20,
                "expected an analog input (PC1, PC4, PC2, PB0, PB1 or PC5), got 'PE9'"},
        // Long tokens are cut in messages.
        BadLine{"at 1ms pedal 0123456789012345678901234567890123456789", 14,
                "expected a 12-bit code (0..4095) or a voltage such as 1.61V, got "
                "'01234567890123456789012345678901...' (40 characters)"},
        // A run of days is refused with the limit.
        BadLine{"run 100000000s", 5,
                "expected a time of at most 3600s (an hour on the board, many minutes here), got "
                "'100000000s'"},
        BadLine{"at 1ms input PB11 on", 19, "expected high or low, got 'on'"},
        BadLine{"at 1ms serial USART9 55", 15,
                "expected a serial port (USART2, USART3 or UART4), got 'USART9'"},
        BadLine{"at 1ms serial USART2 55 4G", 25,
                "expected a byte in hex such as 55 or 0x55, got '4G'"},
        BadLine{"at 1ms serial USART2 155", 22,
                "expected a byte in hex such as 55 or 0x55, got '155'"},
        BadLine{"at 1ms serial USART2", 21,
                "expected a byte in hex such as 55 or 0x55, got the end of the line"},
        BadLine{"at 1ms serial USART2 55 gap", 28,
                "expected a time such as 150us, 10ms or 2.5s, got the end of the line"},
        BadLine{"at 1ms pulse PE9 width 100us every 50us count 3", 36,
                "expected a period longer than the pulse width"},
        BadLine{"at 1ms pulse PE9 width 100us every 1ms", 39,
                "expected 'count', got the end of the line"},
        BadLine{"at 1ms pulse PE9 width 100us every 1ms count 0", 46,
                "expected a count of at least 1"},
        BadLine{"at 1ms pulse PE9 100us", 18, "expected 'width', got '100us'"},
        BadLine{"at 1ms expect dac1 = 5", 20,
                "expected an operator (==, !=, <, <=, >, >=) or 'in', got '='"},
        BadLine{"at 1ms expect dac1 =< 5", 20,
                "expected an operator (==, !=, <, <=, >, >=) or 'in', got '=<'"},
        BadLine{"at 1ms expect dac1 in 10..5", 23,
                "expected a range with its low end first, got 10..5"},
        BadLine{"at 1ms expect dac1 in 10", 25, "expected '..', got the end of the line"},
        BadLine{"at 1ms expect dac1 == 5000", 23,
                "expected a 12-bit code (0..4095) or a voltage such as 1.61V, got '5000'"},
        BadLine{"at 1ms expect state < running", 21,
                "expected == or != (the state can only be compared for equality), got '<'"},
        BadLine{"at 1ms expect state == Sleeping", 24,
                "expected running, Error_Handler, HardFault_Handler, Default_Handler or "
                "NMI_Handler, got 'Sleeping'"},
        BadLine{"at 1ms expect PD11 up", 20, "expected high, low or floating, got 'up'"},
        BadLine{"at 1ms expect 5 == 5", 15,
                "expected dac1, dac2, state, a pin or a firmware variable, got '5'"},
        BadLine{"at 1ms expect == 5", 15,
                "expected dac1, dac2, state, a pin or a firmware variable, got '=='"},
        BadLine{"at 1ms expect Paket[x] == 1", 21,
                "expected an index in brackets such as Paket[3], got '[x]'"},
        BadLine{"at 1ms expect Paket[3 == 1", 20,
                "expected an index in brackets such as Paket[3], got '[3'"},
        BadLine{"at 1ms expect throotle == 0x1FFFFFFFF", 27,
                "expected a number (decimal or 0x hex, below 2^32), got '0x1FFFFFFFF'"},
        BadLine{"at 1ms expect throotle == 1.5V", 27,
                "expected a number (decimal or 0x hex, below 2^32), got '1.5V'"},
        BadLine{"at 1ms expect throotle == 5 extra", 29,
                "expected the end of the line, got 'extra'"},
        BadLine{"crystal broken", 9, "expected present, absent or slow, got 'broken'"},
        BadLine{"run 5", 5, "expected a time such as 150us, 10ms or 2.5s, got '5'"},
        BadLine{"at 1ms ramp pedal 0 to 100 over 0ms", 33,
                "expected a duration above zero, got '0ms'"},
        BadLine{"at 1ms ramp pedal 0 100 over 1s", 21, "expected 'to', got '100'"},
        BadLine{"at 1ms ramp throttle 0 to 100 over 1s", 13,
                "expected pedal, steering or analog, got 'throttle'"},
        BadLine{"at 1ms fault holdoff USART2 2ms", 29, "expected 'for', got '2ms'"},
        BadLine{"at 1ms fault irq 99", 18, kIrq + ", got '99'"},
        // System exceptions that cannot arrive stray or wait say why.
        BadLine{"at 1ms fault irq SVCall", 18,
                kIrq + ", got 'SVCall', which only an SVC instruction the firmware runs raises"},
        BadLine{"at 1ms fault irq HardFault", 18,
                kIrq + ", got 'HardFault', a fault, which comes from what the firmware does "
                       "(`fault bus` makes one)"},
        BadLine{"at 1ms fault holdoff usagefault for 1ms", 22,
                kIrq + ", got 'usagefault', a fault, which comes from what the firmware does "
                       "(`fault bus` makes one)"},
        BadLine{"at 1ms fault holdoff NMI for 1ms", 22,
                "expected an interrupt that can be held off, got 'NMI', which nothing masks"},
        // Every stimulus ends within the hour.
        BadLine{"at 1ms pulse PE9 width 1us every 2us count 4000000000", 44,
                "expected a train of at most 3600s (an hour on the board), got 4000000000 pulses "
                "every 2us"},
        BadLine{"at 1s pulse PE9 width 1ms every 2ms count 1800000", 1,
                "expected a stimulus that ends within 3600s (an hour on the board), got one from "
                "1s to 3600.999s"},
        BadLine{"at 10ms ramp pedal 0 to 4095 over 3600s every 1us", 1,
                "expected a stimulus that ends within 3600s (an hour on the board), got one from "
                "10ms to 3600.01s"},
        BadLine{"at 3000s serial USART2 55 04 gap 1000s", 1,
                "expected a stimulus that ends within 3600s (an hour on the board), got one from "
                "3000s to 4000s"},
        // What a line carries is shown escaped, never sent to the terminal raw.
        BadLine{"at 10ms pedal \x1b[2J\x1b]0;pwned\x07", 15,
                "expected a 12-bit code (0..4095) or a voltage such as 1.61V, got "
                "'\\x1b[2J\\x1b]0;pwned\\x07'"},
        BadLine{"at 1ms fault power", 14, "expected bus, holdoff or irq, got 'power'"},
        BadLine{"at 1ms write throotle", 22,
                "expected a number (decimal or 0x hex, below 2^32), got the end of the line"},
        BadLine{"at 1ms write 3x 1", 14, "expected a firmware variable, got '3x'"}));

TEST(ScenarioFile, AByteOrderMarkIsSkipped) {
  auto parsed = parse("\xEF\xBB\xBFpedal 100\nat 1ms expect dac1 == 5x\n", "f.scn");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error.str("f.scn"),
            "f.scn:2:23: expected a 12-bit code (0..4095) or a voltage such as 1.61V, got '5x'");
  EXPECT_TRUE(parse("\xEF\xBB\xBFpedal 100\n", "f.scn"));
}

// Whatever bytes a line holds, the message shows them as text: control
// characters, NUL, DEL and bytes that are not UTF-8 as \xNN; UTF-8 as it is.
TEST(ScenarioFile, MessagesShowEveryByteEscaped) {
  struct Case {
    std::string token;
    std::string shown;
  };
  // The first token gives its length, 7, because a string built from the literal alone would stop
  // at the NUL after `100`. The literal for the C1 control is split in two because a hex escape
  // takes in as many hex digits as follow it, and the 2 of `2J` would become part of \x9b.
  const Case cases[] = {
      {std::string{"100\0abc", 7}, "'100\\x00abc'"},
      {"1\x7f", "'1\\x7f'"},
      {"\xff\xfe", "'\\xff\\xfe'"},
      {"\xc2\x9b"
       "2J",
       "'\\xc2\\x9b2J'"},             // a C1 control, the terminal's escape
      {"\xe2\x82", "'\\xe2\\x82'"},   // a UTF-8 sequence cut short
      {"ba\xc5\x9f", "'ba\xc5\x9f'"}, // UTF-8 text stays readable
  };
  for (const auto &c : cases) {
    // The pieces are joined as std::string, so an embedded NUL reaches the parser. `at 10ms write
    // ` is 14 characters, which puts the token at column 15 in each case, whatever bytes it holds.
    auto parsed = parse("at 10ms write " + c.token + " 1\n", "f.scn");
    ASSERT_FALSE(parsed) << c.shown;
    EXPECT_EQ(parsed.error.str("f.scn"),
              "f.scn:1:15: expected a firmware variable, got " + c.shown);
  }
  // The file's name is shown the same way.
  auto parsed = parse("pedal x\n", "evil\x1b[2J.scn");
  // The name passed to str() is raw and is escaped when the message is built, so callers pass the
  // path as they have it.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error.str("evil\x1b[2J.scn"),
            "evil\\x1b[2J.scn:1:7: expected " + std::string{kLevel} + ", got 'x'");
}

TEST(ScenarioFile, LongLinesAreRefusedWithTheirLength) {
  // The second line is two characters plus 5000, so 5002. The column is 4097, the first one past
  // the limit, and being a comment does not exempt the line.
  auto parsed = parse("pedal 1\n# " + std::string(5000, 'x') + "\n", "f.scn");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error.str("f.scn"),
            "f.scn:2:4097: expected a line of at most 4096 characters, got one of 5002");
}

// A serial port's receive pin carries its bytes: holding it with `input`
// would lose them without a word.
TEST(ScenarioFile, ASerialLineAndAnInputOnItsPinExcludeEachOther) {
  struct Case {
    const char *text;
    const char *error; // empty: accepted
  };
  // PA3 receives for USART2 and PD9 for USART3. The check works in both directions, and the later
  // statement is the one refused. Serial bytes claim their pin for good: the input 8 ms after them
  // is still an error. An input's claim ends with `release`, which is why the fourth case passes.
  const Case cases[] = {
      {"at 1ms input PA3 low\nat 2ms serial USART2 55\n",
       "f.scn:2:1: expected the serial line's pin PA3 free, got it held low by the input on line 1 "
       "(release PA3 first)"},
      {"at 1ms input PD9 high\nat 2ms serial usart3 55\n",
       "f.scn:2:1: expected the serial line's pin PD9 free, got it held high by the input on line "
       "1 (release PD9 first)"},
      {"at 1ms serial USART2 55\nat 9ms input PA3 low\n",
       "f.scn:2:1: expected a pin no serial line drives, got PA3, which carries the serial bytes "
       "sent before"},
      {"at 1ms input PA3 low\nat 2ms release PA3\nat 3ms serial USART2 55\n", ""},
      {"at 1ms input PA3 low\nat 2ms serial UART4 55\n", ""}, // another port's pin
  };
  for (const auto &c : cases) {
    auto parsed = parse(c.text, "f.scn");
    if (*c.error == '\0') {
      EXPECT_TRUE(parsed) << parsed.error.str("f.scn");
      // Accepted cases have no error to compare, so the loop goes on to the next one here.
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error.str("f.scn"), c.error);
  }
}

TEST(ScenarioFile, ARunAloneIsAScenario) {
  // A scenario needs no statement to be valid, and an end at time zero counts as an end that was
  // given, not as one left out.
  auto parsed = parse("run 0s\n", "f.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("f.scn");
  EXPECT_EQ(parsed.scenario->end, Time{0});
  EXPECT_TRUE(parse("crystal absent\n", "f.scn"));
}

TEST(ScenarioFile, ErrorsNameTheirLine) {
  auto parsed = parse("pedal 100\nrun 2s\n\n  run 1s\n", "f.scn");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error.str("f.scn"),
            "f.scn:4:7: expected a time after the previous run (2s), got '1s'");

  // The crystal is one setting for the whole scenario, so a second statement is refused at its
  // start and the message points back to the first.
  parsed = parse("crystal absent\n# again\ncrystal present\n", "f.scn");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error.str("f.scn"),
            "f.scn:3:1: expected one crystal statement only (the first is on line 1)");
}

TEST(ScenarioFile, PlaysInTimeOrderKeepingFileOrderAtEqualTimes) {
  auto parsed = parse("at 2s pedal 1\n"
                      "at 1s pedal 2\n"
                      "at end expect dac1 == 0\n"
                      "at 1s steering 3\n"
                      "at 500ms ramp pedal 0 to 10 over 2500ms\n",
                      "f.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("f.scn");
  const auto &sc = *parsed.scenario;
  // The ramp reaches furthest: the run ends with it, and `at end` goes there.
  EXPECT_EQ(sc.end, vboard::ms(3000));
  // The line number is added to each entry, so the comparison shows where a statement came from as
  // well as when it plays.
  std::vector<std::string> order;
  for (const auto &st : sc.statements)
    order.push_back(fmt::format("{}@{}", describe(st), st.where.line));
  EXPECT_EQ(order, (std::vector<std::string>{"500ms ramp PC1 0 -> 10 over 2.5s every 1ms@5",
                                             "1s analog PC1 2@2", "1s analog PC4 3@4",
                                             "2s analog PC1 1@1", "3s expect dac1 == 0@3"}));
}

TEST(ScenarioFile, RunMovesTheTimeOfStatementsWithoutAt) {
  // `run 1s` means up to 1s, not 1s more, so the end is 1000 ms and not 1250. `at 100ms` places
  // its own statement and leaves the current time alone, while the input, which has no `at`, takes
  // the 250ms reached by the run before it. Sorting then puts the steering ahead of that input.
  auto parsed = parse("crystal slow\n"
                      "pedal 100\n"
                      "run 250ms\n"
                      "input PB11 high\n"
                      "at 100ms steering 2000   # `at` is absolute\n"
                      "run 1s\n"
                      "expect PD6 high\n",
                      "f.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("f.scn");
  const auto &sc = *parsed.scenario;
  // The crystal is stored on the scenario and is not one of its timed statements, so it is missing
  // from the list below.
  EXPECT_EQ(sc.crystal, vboard::Crystal::slow);
  EXPECT_EQ(sc.end, vboard::ms(1000));
  std::vector<std::string> order;
  for (const auto &st : sc.statements)
    order.push_back(describe(st));
  EXPECT_EQ(order, (std::vector<std::string>{"0s analog PC1 100", "100ms analog PC4 2000",
                                             "250ms input PB11 high", "1s expect PD6 == high"}));
}

TEST(ScenarioFile, ExpectationsKeepTheirTextAndPositions) {
  auto parsed =
      parse("\n   at 1s expect capture_value_TIM1_CH1 in 990..1000   # about 1 kHz\n", "f.scn");
  ASSERT_TRUE(parsed) << parsed.error.str("f.scn");
  const auto &st = parsed.scenario->statements.at(0);
  // The statement's position is that of its first word, `at`, after three blanks on the second
  // line. The variable keeps a position of its own, column 17, so an error about the name can
  // point at it and not at the whole statement.
  EXPECT_EQ(st.where.line, 2);
  EXPECT_EQ(st.where.column, 4);
  const auto &e = std::get<Expect>(st.action);
  // The stored text begins after the word `expect` and stops before the blanks and the comment, so
  // it can be shown as it stands.
  EXPECT_EQ(e.text, "capture_value_TIM1_CH1 in 990..1000");
  EXPECT_EQ(e.var.where.line, 2);
  EXPECT_EQ(e.var.where.column, 17);
}

TEST(ScenarioFile, TimesAndLevelsConvertExactly) {
  // A Time counts half-cycles of the 168 MHz clock, 336 to the microsecond, so whole microseconds
  // convert without rounding.
  EXPECT_EQ(parse_time("150us"), vboard::us(150));
  EXPECT_EQ(parse_time("2.5s"), vboard::ms(2500));
  EXPECT_EQ(parse_time("0.001ms"), vboard::us(1));
  EXPECT_EQ(parse_time("1ns"), Time{0}); // 0.336 half-cycles
  EXPECT_EQ(parse_time("2ns"), Time{1}); // 0.672
  // A decimal point needs a digit on both sides, signs are not accepted, and a unit needs a number
  // before it. The last of these refusals is a value too large for 64 bits, which must be refused
  // and not wrap round to a small time.
  EXPECT_FALSE(parse_time("1.s"));
  EXPECT_FALSE(parse_time(".5s"));
  EXPECT_FALSE(parse_time("-1s"));
  EXPECT_FALSE(parse_time("ms"));
  EXPECT_FALSE(parse_time("99999999999999999999s"));

  // Formatting must lose less than half a count for the value to come back. Time{7} is 0.0208us
  // and prints as 0.021us, and 0.021 x 336 = 7.06 rounds to 7 again.
  for (Time t : {Time{0}, vboard::us(150), vboard::ms(10), vboard::ms(2500), vboard::us(1500),
                 Time{7}, vboard::ms(61001)})
    EXPECT_EQ(parse_time(format_time(t)), t) << format_time(t);
  EXPECT_EQ(format_time(vboard::ms(2500)), "2.5s");
  EXPECT_EQ(format_time(vboard::us(1500)), "1.5ms");

  AnalogLevel full{true, 0, 3.3};
  // Half of full scale is 1.65 / 3.3 x 4095 = 2047.5, which rounds up to 2048. Truncating would
  // give 2047, so this value tells the two apart, while 3.3V gives 4095 either way.
  AnalogLevel mid{true, 0, 1.65};
  EXPECT_EQ(full.as_code(), 4095);
  EXPECT_EQ(mid.as_code(), 2048);
}

} // namespace
} // namespace scenario
