// The recording writer: whatever it writes parses back to the same
// statements at the same times, so a recorded session replays as it ran.
#include "scenario/parser.h"
#include "scenario/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace scenario {
namespace {

// Seventeen significant digits tell any two doubles apart, and the "V" keeps 5 volts from matching
// code 5.
std::string level_key(const AnalogLevel &lv) {
  return lv.is_volts ? fmt::format("{:.17g}V", lv.volts) : fmt::format("{}", lv.code);
}

// Every field of an action, exactly (raw times, full-precision volts), so two
// actions compare equal only when they would do the same thing.
struct Key {
  std::string operator()(const SetAnalog &a) const {
    return fmt::format("set {} {}", a.pin.str(), level_key(a.level));
  }
  std::string operator()(const Ramp &a) const {
    return fmt::format("ramp {} {} {} {} {}", a.pin.str(), level_key(a.from), level_key(a.to),
                       a.over, a.step);
  }
  std::string operator()(const DriveInput &a) const {
    return fmt::format("drive {} {}", a.pin.str(), a.high);
  }
  std::string operator()(const ReleaseInput &a) const {
    return fmt::format("release {}", a.pin.str());
  }
  // The format spec applies to each joined byte, so 0x55 and 0x04 come out as "55 04".
  std::string operator()(const SerialSend &a) const {
    return fmt::format("serial {} {:02x} {}", static_cast<int>(a.port), fmt::join(a.bytes, " "),
                       a.gap);
  }
  std::string operator()(const SerialError &a) const {
    return fmt::format("serial-error {} {}", static_cast<int>(a.port), a.noise);
  }
  std::string operator()(const PulseTrain &a) const {
    return fmt::format("pulse {} {} {} {}", a.pin.str(), a.width, a.period, a.count);
  }
  // "!" marks a variable written without an index, so a plain name doesn't compare equal to the
  // same name with [0].
  std::string operator()(const WriteVar &a) const {
    return fmt::format("write {}{}[{}] {}", a.var.name, a.var.indexed ? "" : "!", a.var.index,
                       a.value);
  }
  std::string operator()(const Fault &a) const {
    return fmt::format("fault {} {} {}", static_cast<int>(a.kind), a.irq, a.duration);
  }
  // All fields are printed whatever the subject is, so a stray value in a field this kind of
  // expectation doesn't use also shows as a difference. The tolerance is added only when present,
  // which keeps "no tolerance" distinct from a tolerance of zero.
  std::string operator()(const Expect &e) const {
    return fmt::format("expect {} {} {} {} {} {} {} {} {}{}[{}]", static_cast<int>(e.subject),
                       static_cast<int>(e.op), e.a, e.b, static_cast<int>(e.state), e.pin.str(),
                       static_cast<int>(e.level), e.subject == Expect::Subject::var, e.var.name,
                       e.var.indexed ? "" : "!", e.var.index) +
           (e.within ? fmt::format(" within {} {} {:.17g}", e.within->is_volts, e.within->count,
                                   e.within->volts)
                     : std::string{});
  }
};

// The statement's source position is left out on purpose: writing a scenario moves its lines, and
// that must not count as a change.
std::string key(const Statement &st) {
  return fmt::format("{}{} {}", st.at_end ? "end " : "", st.time, std::visit(Key{}, st.action));
}

Scenario parse_ok(const std::string &text, const std::string &file = "<written>") {
  auto parsed = parse(text, file);
  // ADD_FAILURE records the failure without leaving the function, so the caller gets an empty
  // scenario to go on with and the test still fails.
  if (!parsed) ADD_FAILURE() << parsed.error.str(file) << "\nin:\n" << text;
  return parsed ? *parsed.scenario : Scenario{};
}

// Writes `sc`, parses the text, and checks that nothing changed.
void expect_round_trip(const Scenario &sc) {
  // The header text is written as comment lines, so it must have no effect on what is parsed back.
  std::string text = format_scenario(sc, "recorded");
  Scenario back = parse_ok(text);
  // The crystal and the end of the run belong to the scenario rather than to a statement, so the
  // keys below can't cover them.
  EXPECT_EQ(back.crystal, sc.crystal) << text;
  EXPECT_EQ(back.end, sc.end) << text;
  // This has to be an ASSERT: the loop indexes both lists by the size of the original, and a
  // shorter result would be read past its end.
  ASSERT_EQ(back.statements.size(), sc.statements.size()) << text;
  for (std::size_t i = 0; i < sc.statements.size(); ++i)
    EXPECT_EQ(key(back.statements[i]), key(sc.statements[i])) << "line: " << text;
}

// Every scenario shipped with the project, read, written and read again.
TEST(Writer, ShippedScenariosSurviveTheRoundTrip) {
  int files = 0;
  for (const auto &entry :
       std::filesystem::directory_iterator(std::string{VBOARD_SOURCE_DIR} + "/scenarios")) {
    if (entry.path().extension() != ".scn") continue;
    // expect_round_trip doesn't know which file it was given; the trace adds the path to its
    // failures.
    SCOPED_TRACE(entry.path().string());
    auto parsed = parse_file(entry.path().string());
    ASSERT_TRUE(parsed) << parsed.error.str(entry.path().string());
    expect_round_trip(*parsed.scenario);
    ++files;
  }
  // Without this, a directory holding no .scn files would pass with nothing checked.
  EXPECT_GT(files, 0);
}

// Lines whose every part takes a form the shipped files may not use.
TEST(Writer, EveryKindOfStatementSurvivesTheRoundTrip) {
  const char *lines[] = {
      "at 0s pedal 0",
      "at 1ns steering 4095",
      "at 3ns analog PC5 1.61V",
      "at 7ns analog PC2 800mV",
      "at 1s pedal 0.0001V",
      "at 1s steering 3.3V",
      "at 2us ramp pedal 0 to 4095 over 1s",
      "at 2us ramp steering 1.2V to 100 over 500us",
      "at 2us ramp analog PB0 10 to 20 over 3ms every 7us",
      "at 10ms input PB11 high",
      "at 10ms input PE2 low",
      "at 11ms release PB8",
      "at 12ms serial USART2 55 04 10 69",
      "at 12ms serial USART3 00 FF gap 1ms",
      "at 12ms serial UART4 noise",
      "at 12ms serial USART2 error",
      "at 13ms pulse PE9 width 100us",
      "at 13ms pulse PE14 width 20ns every 1ms count 3000000",
      "at 14ms write PaketGeldiFlag 0",
      "at 14ms write Paket[3] 0xFFFFFFFF",
      "at 14ms write Paket[0] 0x56",
      "at 15ms fault bus",
      "at 15ms fault holdoff USART2 for 5ms",
      "at 15ms fault holdoff SysTick for 3ns",
      "at 15ms fault irq 81",
      "at 15ms fault irq ADC",
      "at 15ms fault irq PendSV",
      "at 15ms fault irq NMI",
      "at 15ms fault holdoff PendSV for 1ms",
      "at 16ms expect dac1 == 2800",
      "at 16ms expect dac2 in 1000..1200",
      "at 16ms expect dac2 >= 1.5V",
      "at 16ms expect Paket[10] != 0x55",
      "at 16ms expect Paket[0] == 0x55",
      "at 16ms expect dac1 == 2.256V within 5mV",
      "at 16ms expect dac2 != 2800 within 2",
      "at 16ms expect throotle == 100 within 0x10",
      "at 16ms expect throotle < 1",
      "at 16ms expect capture_value_TIM1_CH4 <= 4294967295",
      "at 16ms expect BufferIdx > 0",
      "at 16ms expect state == HardFault_Handler",
      "at 16ms expect state != running",
      "at 16ms expect PD11 high",
      "at 16ms expect PB5 != floating",
      "at 16ms expect PE5 low",
      "at end expect state == running",
      "at end pedal 0",
  };
  // The crystal line brings a setting that is not a statement into the same round trip.
  std::string text = "crystal slow\n";
  for (const char *line : lines)
    text += std::string{line} + "\n";
  // Two parses are compared, never the text itself, so the writer may spell a value differently
  // from the line above as long as it reads back the same.
  expect_round_trip(parse_ok(text));
}

// A session's actions land at whatever time the board had reached: every
// time, however odd, must come back as the same count of time units.
TEST(Writer, AnyTimeIsWrittenExactly) {
  // The list mixes zero, neighbouring small counts, one unit past a whole millisecond, and a count
  // above 2^50, where rounding to a tidy decimal or to 32 bits would show.
  for (Time t : {Time{0}, Time{1}, Time{2}, Time{41}, Time{335}, Time{336}, Time{337},
                 vboard::ms(1) + 1, vboard::kTimePerSecond * 3600 + 123, (Time{1} << 50) + 7}) {
    std::string text = format_exact_time(t);
    EXPECT_EQ(parse_time(text), t) << text;
  }
  // Exact must still mean readable: 1500 ms becomes "1.5s", but 150 us stays in whole microseconds
  // instead of turning into a fraction of a millisecond.
  EXPECT_EQ(format_exact_time(vboard::ms(1500)), "1.5s");
  EXPECT_EQ(format_exact_time(vboard::us(150)), "150us");
}

// The end lies well past the last statement, 4321 ms and 5 units against 30 ms, so it survives
// only if the writer states it separately. The second half moves the end onto the last statement,
// where its time already says everything.
TEST(Writer, TheRunLastsAsLongAsTheSession) {
  Scenario sc;
  sc.crystal = vboard::Crystal::absent;
  sc.end = vboard::ms(4321) + 5;
  sc.statements.push_back({vboard::ms(20), false, {}, DriveInput{vboard::PB(11), true}});
  sc.statements.push_back({vboard::ms(30), false, {}, SetAnalog{vboard::PC(1), {false, 1000, 0}}});
  std::string text = format_scenario(sc, "first line\n\nthird line");
  // Each header line gets its own "# ", and the empty one becomes a bare "#" with no trailing
  // space. An unprefixed line would be parsed as a statement.
  EXPECT_EQ(text.substr(0, text.find("crystal")), "# first line\n#\n# third line\n");
  expect_round_trip(sc);
  // Nothing past the last statement: no `run` line.
  sc.end = vboard::ms(30);
  EXPECT_EQ(format_scenario(sc).find("run"), std::string::npos);
}

// A voltage no short decimal gives back exactly is written as its code.
TEST(Writer, AnUnwritableVoltageFallsBackToItsCode) {
  // The level is flagged as volts, so the 0 in the middle is not its source: 1e-30 V is simply so
  // small that its code is 0.
  SetAnalog set{vboard::PC(4), {true, 0, 1e-30}};
  EXPECT_EQ(format_action(set), "steering 0");
  // One third has no exact decimal, but sixteen digits read back as the same double, so this one
  // stays a voltage.
  set.level.volts = 1.0 / 3.0;
  EXPECT_EQ(format_action(set), "steering 0.3333333333333333V");
}

TEST(Writer, ActionsTheGrammarCannotHoldAreRefused) {
  // In order: a pulse of 100 us in a period of 50 us, a pulse of no width, a serial send without
  // bytes, an interrupt number of 200, and a ramp with zero duration and step.
  const Action bad[] = {
      PulseTrain{vboard::PE(9), vboard::us(100), vboard::us(50), 3},
      PulseTrain{vboard::PE(9), 0, 0, 1},
      SerialSend{vboard::SerialPort::usart2, {}, 0},
      Fault{Fault::Kind::stray_irq, 200, 0},
      Ramp{vboard::PC(1), {}, {}, 0, 0},
  };
  // Throwing keeps such an action out of a recording, where it would leave a line that can't be
  // replayed. The key in the message tells which entry failed.
  for (const auto &a : bad)
    EXPECT_THROW(format_action(a), std::invalid_argument) << std::visit(Key{}, a);
}

} // namespace
} // namespace scenario
