// Playing scenarios on a stand-in board: stimuli at their times, the verdict
// of expectations, exit codes, and the files the runner leaves behind.
#include "scenario/app.h"
#include "scenario/runner.h"

#include "fake_target.h"
#include "vcd_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace scenario {
namespace {

using testing::FakeTarget;
namespace fs = std::filesystem;

// A parse failure is recorded without ending the test, and the caller then gets an empty Scenario.
// Dereferencing the missing one is avoided, so the parser's own message is what the log shows
// first. The name `t.scn` returns in the failure texts compared below.
Scenario parsed(std::string_view text) {
  auto p = parse(text, "t.scn");
  EXPECT_TRUE(p) << p.error.str("t.scn");
  return p ? *p.scenario : Scenario{};
}

// Wraps the target in a Probe for the length of one run. The target stays with the caller, so its
// log and clock can be inspected afterwards. With `out` left null, failures are found in the
// returned result alone.
RunResult play(const Scenario &sc, FakeTarget &target, std::vector<Recorder *> recorders = {},
               std::ostream *out = nullptr) {
  Probe probe(target);
  RunOptions options;
  // Stimulus times such as 3500us and 4500us in the tests below are whole multiples of this step.
  options.sample = vboard::us(100);
  options.out = out;
  return run(sc, target, probe, recorders, options);
}

// The complete log is compared, so order counts as well as content. Statements with the same time
// keep their order in the text: USART2 before UART4 at 1 ms, the holdoff before the stray
// interrupt at 6 ms.
TEST(Runner, DeliversEveryStimulusAtItsTime) {
  FakeTarget target;
  // Names reach the target as numbers where the log shows numbers: USART2 as 0, UART4 as 2 and
  // TIM1_CC as 27. Pins and variables keep their names. The serial statement arrives as one call
  // with its gap, not as four separate bytes.
  auto sc = parsed("at 1ms serial USART2 55 04 10 69 gap 2ms\n"
                   "at 1ms serial UART4 noise\n"
                   "at 2ms pulse PE9 width 100us every 1ms count 5\n"
                   "at 3ms input PB11 high\n"
                   "at 4ms release PB11\n"
                   "at 5ms write Paket[2] 7\n"
                   "at 6ms fault holdoff TIM1_CC for 1ms\n"
                   "at 6ms fault irq 52\n"
                   "at 7ms fault bus\n"
                   "at 8ms analog PB1 1.65V\n");
  play(sc, target);
  // Time counts clock ticks, 336 to the microsecond, so this is 336000 and the log lines hold tick
  // counts rather than milliseconds.
  const Time ms = vboard::ms(1);
  EXPECT_EQ(target.log, (std::vector<std::string>{
                            fmt::format("{} serial 0 55 04 10 69 gap {}", ms, 2 * ms),
                            fmt::format("{} serial-error 2 noise", ms),
                            fmt::format("{} pulse PE9 {} {} 5", 2 * ms, vboard::us(100), ms),
                            fmt::format("{} input PB11 high", 3 * ms),
                            fmt::format("{} release PB11", 4 * ms),
                            fmt::format("{} write Paket[2] 7", 5 * ms),
                            fmt::format("{} holdoff 27 {}", 6 * ms, ms),
                            fmt::format("{} stray irq 52", 6 * ms),
                            fmt::format("{} bus fault", 7 * ms),
                            fmt::format("{} analog PB1 1.650V", 8 * ms),
                        }));
}

// The pedal gains 100 * 2 / 10 = 20 per step, and the steering passes 1.65V halfway through its 4
// ms and includes its end value. Setting the pedal at 5 ms cancels its ramp, so no 60 may follow
// at 6 ms; the steering ramp is not disturbed by the pedal's.
TEST(Runner, RampsStepLinearlyUntilTheNextWordOnTheSameInput) {
  FakeTarget target;
  auto sc = parsed("at 0s ramp pedal 0 to 100 over 10ms every 2ms\n"
                   "at 0s ramp steering 0V to 3.3V over 4ms every 2ms\n"
                   "at 5ms pedal 7\n");
  play(sc, target);
  const Time ms = vboard::ms(1);
  EXPECT_EQ(target.log, (std::vector<std::string>{
                            "0 analog PC1 0",
                            "0 analog PC4 0.000V",
                            fmt::format("{} analog PC1 20", 2 * ms),
                            fmt::format("{} analog PC4 1.650V", 2 * ms),
                            fmt::format("{} analog PC1 40", 4 * ms),
                            fmt::format("{} analog PC4 3.300V", 4 * ms),
                            // the ramp stops where the pedal is set anew
                            fmt::format("{} analog PC1 7", 5 * ms),
                        }));
}

// One row of the table below. A null `got` selects the branch that wants the expectation to hold;
// otherwise it is the exact wording of the actual value in the failure message.
struct Check {
  // Pasted both into the scenario and into the expected message, so it must be spelled the way a
  // failure prints it.
  const char *expectation;
  const char *got; // nullptr: holds
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Check.
// Without it a failing case would be listed as the raw bytes of the struct.
void PrintTo(const Check &c, std::ostream *os) { *os << c.expectation; }

class Expectations : public ::testing::TestWithParam<Check> {};

// The toy firmware copies the pedal (2000) to drive 1 and throotle, the
// steering (1.61V = code 1998) to drive 2, and PB11 to PD6, PB12 and PA7.
TEST_P(Expectations, CompareWhatTheBoardHas) {
  FakeTarget target;
  // Set before the run so that the Paket cases have a value other than zero to read: 0x69 is 105,
  // reported as `105 (0x69)`.
  target.vars["Paket"][3] = 0x69;
  // The three statements without a time set up the inputs, and by 5 ms the toy firmware has copied
  // them to its outputs. The expectation stands on the fourth line, which the `t.scn:4:` below
  // depends on.
  auto sc = parsed(fmt::format("pedal 2000\nsteering 1.61V\ninput PB11 high\nat 5ms expect {}\n",
                               GetParam().expectation));
  auto result = play(sc, target);
  if (!GetParam().got) {
    // The streamed text is evaluated only if the check fails, so `at(0)` is not reached with an
    // empty failure list when the expectation holds.
    EXPECT_TRUE(result.passed()) << result.failures.at(0).str("t.scn");
    EXPECT_EQ(result.held, 1);
    return;
  }
  // Fatal, because the next check indexes the first failure.
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].str("t.scn"), fmt::format("t.scn:4: at 5ms: expected {}, got {}",
                                                         GetParam().expectation, GetParam().got));
}

// The drive sits at exactly 2000, so neighbours such as 1999, 2000 and 2001 tell strict from
// inclusive comparisons, and `1990..2000` shows that a range includes its upper end. A voltage is
// compared as a code: 1.61 / 3.3 * 4095 rounds to 1998, which is why `dac2 == 1.61V` holds
// although 1998 prints as 1.6101V.
INSTANTIATE_TEST_SUITE_P(
    Runner, Expectations,
    ::testing::Values(Check{"dac1 == 2000", nullptr}, Check{"dac1 != 2000", "2000 (1.6117V)"},
                      Check{"dac1 < 2000", "2000 (1.6117V)"}, Check{"dac1 <= 2000", nullptr},
                      Check{"dac1 > 1999", nullptr}, Check{"dac1 >= 2001", "2000 (1.6117V)"},
                      Check{"dac1 in 1990..2000", nullptr},
                      Check{"dac1 in 2001..2010", "2000 (1.6117V)"}, Check{"dac2 == 1.61V", nullptr},
                      Check{"dac2 == 0", "1998 (1.6101V)"}, Check{"throotle == 2000", nullptr},
                      Check{"Paket[3] == 0x69", nullptr}, Check{"Paket[3] == 0", "105 (0x69)"},
                      Check{"PaketGeldiFlag == 1", "0"}, Check{"state == running", nullptr},
                      Check{"state == Error_Handler", "running"},
                      Check{"state != running", "running"}, Check{"PD6 high", nullptr},
                      Check{"PD6 low", "high"}, Check{"PE4 floating", nullptr},
                      Check{"PE4 != floating", "floating"}));

// A frame or a pulse train started by the last statement is played out
// before the run ends, and `at end` sees its effect.
TEST(Runner, TheEndCoversEveryStimulusStarted) {
  struct Case {
    const char *text;
    Time end;
  };
  const Time ms = vboard::ms(1);
  // In the pulse case the last pulse starts at 5 + 4 = 9 ms and falls at 9.1 ms; a millisecond
  // more gives 10.1, rounded up to 11. In the last case the single byte would need no more than 12
  // ms, so `run 20ms` decides.
  for (auto [text, end] : {
           // four bytes of 1 ms with 10 ms between them end at 44 ms; the
           // firmware gets a millisecond more to take the last one
           Case{"at 10ms serial USART2 55 04 10 69 gap 10ms\n", 45 * ms},
           // the last pulse falls at 9.1 ms: up to the whole millisecond
           // after the settling millisecond
           Case{"at 5ms pulse PE9 width 100us every 1ms count 5\n", 11 * ms},
           // a later statement beyond the stimulus sets the end
           Case{"at 10ms serial USART2 55\nrun 20ms\n", 20 * ms},
       }) {
    FakeTarget target;
    // Meant to fail: nothing moves the pedal, so dac1 stays 0. A failure carries the time at which
    // it was judged, which a held expectation would not show here.
    auto sc = parsed(std::string{text} + "at end expect dac1 == 7\n");
    auto result = play(sc, target);
    EXPECT_EQ(result.end, end) << text;
    // Checks the board's clock as well as the reported end, so the run has to have advanced the
    // board that far.
    EXPECT_EQ(target.now(), end) << text;
    ASSERT_EQ(result.failures.size(), 1u) << text;
    EXPECT_EQ(result.failures[0].time, end) << text;
  }
}

// A firmware stop is not a failure in itself. Expectations after it are still judged against what
// the board kept: dac1 still reads 100 at 2 s, long after the stop at 5 ms.
TEST(Runner, KeepsPlayingAfterTheFirmwareStops) {
  FakeTarget target;
  target.stop_at = vboard::ms(5);
  auto sc = parsed("pedal 100\n"
                   "at 4ms expect dac1 == 100\n"
                   "at 10ms expect state == Error_Handler\n"
                   "at 2s expect dac1 == 100\n");
  auto result = play(sc, target);
  EXPECT_TRUE(result.passed());
  EXPECT_EQ(result.held, 3);
  EXPECT_EQ(result.final_state, vboard::RunState::error_handler);
  EXPECT_EQ(target.now(), vboard::ms(5)); // the board's clock stopped with the firmware
}

// At 500 us the firmware has not made its first pass, which comes at 1 ms, so dac1 is still 0. The
// run goes on after the failure and the later expectation holds, yet it adds no text to the
// stream.
TEST(Runner, FailuresAreReportedAsTheyHappen) {
  FakeTarget target;
  auto sc = parsed("pedal 100\nat 500us expect dac1 == 5\nat 2ms expect dac1 == 100\n");
  std::ostringstream out;
  auto result = play(sc, target, {}, &out);
  EXPECT_EQ(result.held, 1);
  EXPECT_EQ(out.str(), "t.scn:2: at 500us: expected dac1 == 5, got 0 (0.0000V)\n");
}

TEST(Runner, WaveformHoldsWhatTheBoardHad) {
  FakeTarget target;
  auto sc = parsed("at 2ms pedal 2000\n"
                   "at 4500us input PB11 high\n"
                   "at 7ms input PB11 low\n"
                   "at 8ms release PB11\n"
                   "run 10ms\n");
  std::ostringstream text;
  // The writer is still alive when the text is read below, so the waveform must be complete once
  // the run returns and cannot rely on the destructor to finish it.
  VcdWriter vcd(text, "test");
  play(sc, target, {&vcd});

  auto wave = testing::Vcd::parse(text.str());
  EXPECT_EQ(wave.timescale, "1ns");
  EXPECT_EQ(wave.redundant_writes, 0);
  // With a timescale of 1 ns, the 10 ms run ends at 10,000,000. The literals below are nanoseconds
  // too, unlike the tick counts of Time.
  EXPECT_EQ(wave.last_time, 10'000'000u);
  for (const char *name : {"PB11",          "PD6",
                           "PB12",          "PA7",
                           "PE6",           "PB5",
                           "PE4",           "PD2",
                           "PB14",          "PB15",
                           "PE2",           "PE5",
                           "PB8",           "PB7",
                           "PD11",          "PB13",
                           "PA2",           "PA3",
                           "PA0",           "PA1",
                           "PD8",           "PD9",
                           "PC12",          "PE9",
                           "PE11",          "PE13",
                           "PE14",          "PA15",
                           "PC9",           "PC11",
                           "PC13",          "PD0",
                           "PD10",          "PE7",
                           "PE12",          "PE8",
                           "PE10",          "PE15",
                           "pedal",         "steering",
                           "dac1",          "dac2",
                           "state",         "throotle",
                           "gazdeger",      "direksiyondeger2",
                           "PaketGeldiFlag"})
    EXPECT_TRUE(wave.traces.count(name)) << name;
  // Variables the firmware lacks are left out rather than invented.
  EXPECT_FALSE(wave.traces.count("BufferIdx"));
  // Numbers are reals: a logic analyser's importer that reads single wires
  // only skips them rather than stopping at the first one.
  EXPECT_EQ(wave.traces["dac1"].type, "real");
  EXPECT_EQ(wave.traces["dac1"].scope, "drive");
  EXPECT_EQ(wave.traces["throotle"].type, "real");
  EXPECT_EQ(wave.traces["PB11"].type, "wire");

  // Reading one nanosecond before an edge and again on it pins the change to its exact time.
  const auto &pedal = wave.traces["pedal"];
  EXPECT_EQ(pedal.number_at(1'999'999), 0u);
  EXPECT_EQ(pedal.number_at(2'000'000), 2000u);
  // The toy firmware takes the pedal on its next 1 ms pass.
  EXPECT_EQ(wave.traces["dac1"].number_at(2'999'999), 0u);
  // The pedal is set at 2 ms after that instant's firmware pass, so its value reaches the drive
  // one pass later, at 3 ms.
  EXPECT_EQ(wave.traces["dac1"].number_at(3'000'000), 2000u);
  EXPECT_EQ(wave.traces["throotle"].number_at(3'000'000), 2000u);

  // An input nobody drives reads `z`, both before the first statement on it and again after the
  // release.
  const auto &pb11 = wave.traces["PB11"];
  EXPECT_EQ(pb11.at(0), "z");
  EXPECT_EQ(pb11.at(4'499'999), "z");
  EXPECT_EQ(pb11.at(4'500'000), "1");
  EXPECT_EQ(pb11.at(7'000'000), "0");
  EXPECT_EQ(pb11.at(8'000'000), "z");
  // PB11 rises at 4.5 ms, between two passes, so PD6 follows at 5 ms.
  EXPECT_EQ(wave.traces["PD6"].at(4'999'999), "0");
  EXPECT_EQ(wave.traces["PD6"].at(5'000'000), "1");
  // PB11 went low at 7 ms, after the pass of that instant, so PD6 falls on the pass at 8 ms. The
  // release at 8 ms comes after that pass.
  EXPECT_EQ(wave.traces["PD6"].at(8'000'000), "0");
  // An output floats until the firmware's first pass at 1 ms drives it.
  EXPECT_EQ(wave.traces["PD11"].at(0), "z");
  EXPECT_EQ(wave.traces["PD11"].at(1'000'000), "1");
  EXPECT_EQ(wave.traces["state"].number_at(10'000'000), 0u);
}

// With 336 ticks to the microsecond, one tick is 2.976 ns and must round to 3, not truncate to 2.
// Rounding has to come after scaling: 168 ticks are exactly 500 ns, while 168 times a rounded 3
// would give 504. The last case, an hour, needs more than 32 bits.
TEST(Runner, WaveformTimesAreRealNanoseconds) {
  EXPECT_EQ(VcdWriter::to_ns(vboard::us(10)), 10'000u);
  EXPECT_EQ(VcdWriter::to_ns(1), 3u); // 2.976 ns
  EXPECT_EQ(VcdWriter::to_ns(168), 500u);
  EXPECT_EQ(VcdWriter::to_ns(vboard::ms(3600'000)), 3'600'000'000'000u);
}

// Nothing changes at 5 ms, so that row is missing, and the row at 6 ms repeats the one at 4 ms to
// mark the end. Cause and effect get separate rows: PE2 goes high at 3.5 ms and PE5 follows on the
// pass at 4 ms.
TEST(Runner, CsvHasARowPerChangeAndOneAtTheEnd) {
  FakeTarget target;
  auto sc = parsed("at 2ms pedal 4095\nat 3500us input PE2 high\nrun 6ms\n");
  std::ostringstream text;
  CsvWriter csv(text);
  play(sc, target, {&csv});
  std::vector<std::string> lines;
  std::istringstream in(text.str());
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "time_s,pedal,steering,gazdeger,direksiyondeger2,throotle,dac1,dac1_V,dac2,"
                "dac2_V,PB11,PE6,PE4,PE2,PB8,PD6,PB12,PA7,PB5,PD2,PB14,PB15,PE5,PB7,PD11,"
                "PB13,state",
                "0.000000,0,0,0,0,0,0,0.0000,0,0.0000,z,z,z,z,z,z,z,z,z,z,z,z,z,z,z,z,running",
                "0.001000,0,0,0,0,0,0,0.0000,0,0.0000,z,z,z,z,z,0,0,0,0,0,0,0,0,0,1,1,running",
                "0.002000,4095,0,0,0,0,0,0.0000,0,0.0000,z,z,z,z,z,0,0,0,0,0,0,0,0,0,1,1,running",
                "0.003000,4095,0,4095,0,4095,4095,3.3000,0,0.0000,z,z,z,z,z,0,0,0,0,0,0,0,0,0,1,"
                "1,running",
                "0.003500,4095,0,4095,0,4095,4095,3.3000,0,0.0000,z,z,z,1,z,0,0,0,0,0,0,0,0,0,1,"
                "1,running",
                "0.004000,4095,0,4095,0,4095,4095,3.3000,0,0.0000,z,z,z,1,z,0,0,0,0,0,0,0,1,0,1,"
                "1,running",
                "0.006000,4095,0,4095,0,4095,4095,3.3000,0,0.0000,z,z,z,1,z,0,0,0,0,0,0,0,1,0,1,"
                "1,running",
            }));
}

TEST(Runner, TableShowsChangesAtMostOncePerInterval) {
  FakeTarget target;
  // The pedal moves every millisecond for a second: the table must not.
  auto sc = parsed("ramp pedal 0 to 1000 over 1s\ninput PB11 high\nrun 1s\n");
  std::ostringstream out;
  // The interval is a hundred times the pedal's step of 1 ms, so a row for each change would give
  // about a thousand lines instead of thirteen.
  TableWriter table(out, vboard::ms(100));
  play(sc, target, {&table});
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  // Fatal, so that the fixed indices below stay within the vector.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "switches as input>outputs:  PB11>PD6,PB12,PA7  PE6>PB5  "
                      "PE4>PD2,PB14,PB15  PE2>PE5  PB8>PB7  (z: floating)");
  // Columns named as a scenario names what they show.
  EXPECT_EQ(lines[1],
            " time [s]  pedal steering throotle     dac1 [V]     dac2 [V]  PB11  PE6 PE4  "
            " PE2 PB8");
  // PB11 is already high at time 0, but its three outputs still float because the firmware has not
  // made a pass yet.
  EXPECT_EQ(lines[2], "   0.0000      0        0        0     0 0.0000     0 0.0000  1>zzz z>z "
                      "z>zzz z>z z>z");
  // One row at the start, then one per 100 ms while the pedal moves. The toy
  // firmware's pass at 1 s comes before the ramp's last step. A drive shows
  // a value once it has lasted 100 us, so the new value of the pass at 1 s
  // comes in a last row at the end.
  EXPECT_EQ(lines.size(), 2u + 1 + 10 + 1) << out.str();
  // The pedal shows 1000 while the drive shows 999, the value the pass at 1 s found before the
  // last ramp step: 999 * 3.3 / 4095 = 0.8051 V.
  EXPECT_EQ(
      lines.back(),
      "   1.0000   1000        0      999   999 0.8051     0 0.0000  1>111 z>0 z>000 z>0 z>0");
}

// --- the command: exit codes and files ------------------------------------

// A table piped to a file or a pager shows each row as it is made: a run
// that is killed keeps what it printed.
TEST(Runner, TableRowsLeaveAtOnce) {
  // Flushing a stream calls `sync()` on its buffer. A string buffer holds the text whether or not
  // it was flushed, so its contents could not show the difference; counting the calls can. The
  // base result is passed on because a return of -1 would put the stream into a bad state.
  struct CountingBuf : std::stringbuf {
    int syncs = 0;
    int sync() override {
      ++syncs;
      return std::stringbuf::sync();
    }
  } buf;
  std::ostream os(&buf);
  FakeTarget target;
  Probe probe(target);
  TableWriter table(os, vboard::ms(1));
  // The recorder is driven by hand here, in the order it needs: `begin` with the signal list
  // first, then samples whose values come from the same probe.
  table.begin(probe.signals());
  std::vector<std::uint32_t> values;
  probe.read(values);
  // Taken after `begin`, so a flush of the heading cannot pass for a flush of the row.
  int before = buf.syncs;
  table.sample(0, values);
  EXPECT_GT(buf.syncs, before);
  // Makes the second sample differ from the first: the pedal is given to the board and, below, to
  // the probe as well. At 2 ms the table's interval of 1 ms has passed, so a row is due.
  target.set_analog(vboard::PC(1), 5);
  target.run_until(vboard::ms(2));
  probe.analog_applied(vboard::PC(1), 5);
  probe.read(values);
  before = buf.syncs;
  table.sample(vboard::ms(2), values);
  EXPECT_GT(buf.syncs, before);
}

// Runs the whole command in a directory of its own, so a test can compare the complete list of
// files left behind. The process id and test name in the path keep tests running in parallel
// apart.
class Command : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vboard-cmd-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; a missing directory is no
    // error. The name of a parameterised test contains a slash, as in `.../0`, so the path can be
    // two levels deep and needs `create_directories`.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char *name) const { return (dir_ / name).string(); }

  // Writes the scenario, fills in what the test left open and returns the exit code. `inv` is a
  // copy, so the defaults do not reach the caller. A plot is drawn only on request, so no default
  // path is set for it.
  int run_file(std::string_view text, Invocation inv = {}, TargetFactory factory = nullptr) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command reads it.
    std::ofstream(path("s.scn")) << text;
    inv.file = path("s.scn");
    if (inv.vcd.empty()) inv.vcd = path("out.vcd");
    if (inv.csv.empty()) inv.csv = path("out.csv");
    if (!factory)
      factory = [](const vboard::BoardOptions &) { return std::make_unique<FakeTarget>(); };
    // Drops the output of a previous call, so a test sees the text of its latest run.
    out_.str("");
    err_.str("");
    return run_command(inv, factory, out_, err_);
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // Subdirectories are listed by name but not entered.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(Command, AllHeldExitsZeroAndWritesTheFiles) {
  EXPECT_EQ(run_file("pedal 300\nat 10ms expect dac1 == 300\nat 10ms expect PD11 high\n"), 0)
      << err_.str();
  EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out.vcd", "s.scn"}));
  EXPECT_NE(out_.str().find("expectations: 2 held, 0 failed; firmware running at 10ms"),
            std::string::npos)
      << out_.str();
  // Reads the file back from disk and parses it, so an empty or cut-off waveform is not accepted
  // just because a file of that name exists.
  EXPECT_NO_THROW(
      testing::Vcd::parse((std::stringstream{} << std::ifstream(path("out.vcd")).rdbuf()).str()));
}

TEST_F(Command, MakesTheDirectoriesItWritesInto) {
  Invocation inv;
  // Neither `out` nor `out/wave` exists yet: the fixture creates just the top directory.
  inv.vcd = path("out/wave/drive.vcd");
  EXPECT_EQ(run_file("pedal 300\nrun 5ms\n", inv), 0) << err_.str();
  EXPECT_TRUE(fs::exists(path("out/wave/drive.vcd")));
}

// The failure does not end the run: the expectation at 30 ms is still judged, giving two held and
// one failed. The blank line counts towards the line number 4, and the trailing comment is not
// part of the quoted expectation.
TEST_F(Command, AFailedExpectationExitsOneNamingItsLine) {
  EXPECT_EQ(run_file("pedal 300\n"
                     "at 10ms expect dac1 == 300\n"
                     "\n"
                     "at 20ms expect dac1 in 0..299   # the second one fails\n"
                     "at 30ms expect PD11 high\n"),
            1);
  auto file = path("s.scn");
  EXPECT_NE(out_.str().find(
                fmt::format("{}:4: at 20ms: expected dac1 in 0..299, got 300 (0.2418V)\n", file)),
            std::string::npos)
      << out_.str();
  EXPECT_NE(out_.str().find("expectations: 2 held, 1 failed"), std::string::npos);
  // The waveform of a failed run is what one wants to look at.
  EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out.vcd", "s.scn"}));
}

struct Rejected {
  const char *text;
  // Begins with line and column, both counted from 1: in `at 5 ms` the stray `5` is at column 4.
  // An empty scenario has no position to name, so its text begins with a space straight after the
  // file's colon.
  const char *where_and_what; // after "<file>:"
};

void PrintTo(const Rejected &r, std::ostream *os) { *os << r.where_and_what; }

// Command already derives from `::testing::Test`. `TestWithParam` would bring in a second copy of
// that base, so the parameter comes from the bare interface.
class RejectedFiles : public Command, public ::testing::WithParamInterface<Rejected> {};

TEST_P(RejectedFiles, ExitTwoRunNothingAndWriteNothing) {
  // Lives outside the target, which belongs to the command and may be gone by the time the count
  // is read. The factory may well be called, since the target is needed to look up variables; what
  // must stay at zero is running it.
  int runs = 0;
  auto factory = [&](const vboard::BoardOptions &) {
    auto t = std::make_unique<FakeTarget>();
    t->run_calls_out = &runs;
    return t;
  };
  Invocation inv;
  // A plot is requested as well, so an image written despite the error would show up in the file
  // list.
  inv.plot = path("out.png");
  EXPECT_EQ(run_file(GetParam().text, inv, factory), 2);
  EXPECT_EQ(err_.str(), fmt::format("{}:{}\n", path("s.scn"), GetParam().where_and_what));
  EXPECT_EQ(files(), (std::vector<std::string>{"s.scn"}));
  EXPECT_EQ(runs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Command, RejectedFiles,
    ::testing::Values(
        Rejected{"pedal 100\nat 5ms expect dac1 == 100\nat 5 ms expect dac2 == 0\n",
                 "3:4: expected a time such as 150us, 10ms or 2.5s, or 'end', got '5'"},
        // Only the firmware knows its variables: checked before anything runs.
        Rejected{"pedal 100\nat 5ms expect throttle == 0\n",
                 "2:15: expected a firmware variable, got 'throttle', which the firmware does not "
                 "have"},
        Rejected{"at 1ms expect Paket == 0\n",
                 "1:15: expected an element such as Paket[0], got 'Paket', which is an array"},
        Rejected{"at 1ms expect Paket[9] == 0\nat 2ms expect Paket[10] == 0\n",
                 "2:15: expected an index within Paket (0 to 9), got [10]"},
        Rejected{"", " expected at least one statement, got none (only blanks and comments)"},
        Rejected{"# only\n\n   # comments\n",
                 " expected at least one statement, got none (only blanks and comments)"},
        Rejected{"at 1ms write TimeOutRxFlag 1\n",
                 "1:14: expected a firmware variable, got 'TimeOutRxFlag', which the firmware "
                 "does not have"}));

// Having nothing to check is no error, so the exit code is 0; the note goes to standard output.
TEST_F(Command, StimuliWithoutExpectationsRunAndSayNothingWasChecked) {
  EXPECT_EQ(run_file("pedal 100\nrun 5ms\n"), 0);
  EXPECT_NE(out_.str().find("nothing was checked: the scenario has no expectations"),
            std::string::npos)
      << out_.str();
}

TEST_F(Command, ADirectoryIsNoScenario) {
  Invocation inv;
  // Calls the command directly, because `run_file` would replace this path with that of `s.scn`.
  inv.file = dir_.string();
  EXPECT_EQ(run_command(
                inv, [](const vboard::BoardOptions &) { return std::make_unique<FakeTarget>(); },
                out_, err_),
            2);
  EXPECT_EQ(err_.str(), fmt::format("{}: expected a readable scenario file: it is a directory\n",
                                    dir_.string()));
}

TEST_F(Command, AnUnavailableCoreExitsTwoSayingSo) {
  Invocation inv;
  inv.core = vboard::CoreKind::emulated;
  auto factory = [](const vboard::BoardOptions &o) -> std::unique_ptr<Target> {
    // The text of the exception is appended to the command's own message. The file list below
    // shows that no output file is created before the board exists.
    if (o.core == vboard::CoreKind::emulated) throw std::runtime_error("no emulated core");
    return std::make_unique<FakeTarget>();
  };
  EXPECT_EQ(run_file("pedal 1\n", inv, factory), 2);
  EXPECT_EQ(err_.str(),
            "vboard: the emulated core is not available in this build: no emulated core\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"s.scn"}));
}

TEST_F(Command, TheBoardGetsTheCrystalOfTheScenario) {
  // Starts as the opposite of what the scenario asks for, so the final check cannot pass unless
  // the factory received the setting.
  vboard::Crystal seen = vboard::Crystal::present;
  auto factory = [&](const vboard::BoardOptions &o) {
    seen = o.crystal;
    return std::make_unique<FakeTarget>();
  };
  EXPECT_EQ(run_file("crystal absent\nat 1ms expect PD11 floating\n", {}, factory), 1);
  EXPECT_EQ(seen, vboard::Crystal::absent);
}

// A missing plotting tool costs the image alone: the verdict still sets the exit code, and the
// file list shows the other outputs and no leftover plot script.
TEST_F(Command, WithoutGnuplotThePlotIsLeftOutWithAWarning) {
  Invocation inv;
  inv.plot = path("out.png");
  inv.gnuplot = path("no-such-gnuplot");
  EXPECT_EQ(run_file("pedal 100\nat 2ms expect dac1 == 100\n", inv), 0);
  EXPECT_NE(err_.str().find("warning: gnuplot not found"), std::string::npos) << err_.str();
  EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out.vcd", "s.scn"}));
}

TEST_F(Command, DrawsThePlotWithGnuplot) {
  // The shell's `command -v` returns 0 when the program is found, so machines without it skip this
  // test instead of failing.
  if (::system("command -v gnuplot >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gnuplot is not installed";
  Invocation inv;
  inv.plot = path("out.png");
  EXPECT_EQ(
      run_file("pedal 2000\nsteering 1000\ninput PB11 high\nat 20ms pedal 10\nrun 40ms\n", inv), 0)
      << err_.str();
  EXPECT_EQ(err_.str(), "");
  std::ifstream png(path("out.png"), std::ios::binary);
  // A PNG file starts with an eight-byte signature whose second to fourth bytes spell `PNG`.
  // Zeroing the array first makes a missing or short file compare unequal instead of reading
  // indeterminate bytes.
  char magic[8] = {};
  png.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
  // The exact list also shows that drawing leaves no helper files beside the image.
  EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out.png", "out.vcd", "s.scn"}));
}

} // namespace
} // namespace scenario
