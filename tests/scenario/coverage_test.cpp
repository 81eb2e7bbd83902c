// Coverage of the firmware as `vboard test --coverage` reports it, on both
// cores: a fixture that reaches one side of a known branch and not the
// other, the files a CI reads (lcov.info, genhtml's index.html, Cobertura
// XML), and the native core's counters surviving a snapshot restore.
#include "coverage/report.h"
#include "coverage/tracefile.h"
#include "debugger/process.h"

#include "vboard/board.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using debugger_testing::Process;

namespace {

const std::string kMain = VBOARD_SOURCE_DIR "/Core/Src/main.cpp";

// The line number of the first line of main.cpp holding `text`.
int line_of(const std::string &text) {
  std::ifstream in(kMain);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) return n;
  ADD_FAILURE() << "no line holds " << text;
  return 0;
}

coverage::Tracefile load(const fs::path &info) {
  coverage::Tracefile t;
  std::ifstream in(info);
  EXPECT_TRUE(in.good()) << info;
  EXPECT_EQ(coverage::read_lcov(in, t), std::nullopt) << info;
  return t;
}

std::string read(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CoverageFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / ("vboard-coverage-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    // The pedal stays released: every pass takes the release branch and
    // never the pressed one.
    std::ofstream(*dir_ / "released.scn")
        << "pedal 0\nsteering 2000\nat 30ms expect throotle == 0\n";
    Process p({VBOARD_RUNNER, "test", (*dir_ / "released.scn").string(), "--core", "both",
               "--coverage", (*dir_ / "cov").string()});
    code_ = p.finish(600);
    output_ = new std::string(p.output());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete output_;
  }
  static fs::path *dir_;
  static std::string *output_;
  static int code_;
};
fs::path *CoverageFixture::dir_ = nullptr;
std::string *CoverageFixture::output_ = nullptr;
int CoverageFixture::code_ = -1;

TEST_F(CoverageFixture, OneSideOfTheReleaseBranchIsReachedOnBothCores) {
  ASSERT_EQ(code_, 0) << *output_;
  const int condition = line_of("if (ADC_value_last > PEDAL_THRESHOLD) {");
  const int pressed = line_of("if (ADC_value_last >= ADC_value_first) {");
  const int released = line_of("throotle = 0U;");
  for (const char *core : {"native", "emulated"}) {
    SCOPED_TRACE(core);
    const auto t = load(*dir_ / "cov" / core / "lcov.info");
    ASSERT_TRUE(t.files.contains(kMain));
    const auto &main = t.files.at(kMain);
    ASSERT_TRUE(main.lines.contains(released));
    ASSERT_TRUE(main.lines.contains(pressed));
    EXPECT_GT(main.lines.at(released), 0U);
    EXPECT_EQ(main.lines.at(pressed), 0U);
    // The pressed test's line holds a branch of its own, never reached:
    // its outcomes are unknown ("-"), not zero.
    std::vector<std::optional<std::uint64_t>> at_condition, at_pressed;
    for (const auto &b : main.branches) {
      if (b.line == condition) at_condition.push_back(b.taken);
      if (b.line == pressed) at_pressed.push_back(b.taken);
    }
    // Two outcomes of the threshold test: one taken on every pass, the
    // other never.
    ASSERT_EQ(at_condition.size(), 2U);
    ASSERT_TRUE(at_condition[0] && at_condition[1]);
    EXPECT_EQ(std::min(*at_condition[0], *at_condition[1]), 0U);
    EXPECT_GT(std::max(*at_condition[0], *at_condition[1]), 0U);
    for (const auto &b : at_pressed)
      EXPECT_EQ(b.value_or(0), 0U);
    // Only the firmware's own code is reported.
    for (const auto &[path, f] : t.files) {
      EXPECT_TRUE(path.starts_with(VBOARD_SOURCE_DIR "/Core/") ||
                  path.starts_with(VBOARD_SOURCE_DIR "/platform/"))
          << path;
      EXPECT_FALSE(path.starts_with(VBOARD_SOURCE_DIR "/platform/native/")) << path;
    }
  }
}

TEST_F(CoverageFixture, TheFilesACiReadsAreWrittenAndAgreeWithTheTracefile) {
  ASSERT_EQ(code_, 0) << *output_;
  for (const char *core : {"native", "emulated"}) {
    SCOPED_TRACE(core);
    const fs::path dir = *dir_ / "cov" / core;
    const auto totals = load(dir / "lcov.info").totals();
    // The terminal's summary line is the tracefile's.
    EXPECT_NE(
        output_->find(std::string("coverage (") + core + "): " + coverage::summary_line(totals)),
        std::string::npos)
        << *output_;
    // genhtml's report, whose index names the file with the control pass.
    const std::string index = read(dir / "index.html");
    EXPECT_NE(index.find("Core/Src"), std::string::npos);
    // Cobertura: well-formed, and its totals are the tracefile's.
    Process lint({"xmllint", "--noout", (dir / "cobertura.xml").string()});
    EXPECT_EQ(lint.finish(60), 0) << lint.output();
    const std::string xml = read(dir / "cobertura.xml");
    EXPECT_NE(xml.find("lines-covered=\"" + std::to_string(totals.lines_hit) + "\" lines-valid=\"" +
                       std::to_string(totals.lines) + "\""),
              std::string::npos);
    EXPECT_NE(xml.find("filename=\"Core/Src/main.cpp\""), std::string::npos);
    // The scratch the workers wrote is gone.
    EXPECT_FALSE(fs::exists(*dir_ / "cov" / ".work"));
  }
  // The steering's share of the drives is never computed with the throttle at 0.
  EXPECT_NE(output_->find("functions never reached"), std::string::npos);
}

// Counters from another run of the instrumented firmware (what
// scripts/fuzz --coverage and a soak produce) join the suite's native
// report: the pressed branch the fixture never reached now shows, and the
// release line's count is the sum of both runs.
TEST_F(CoverageFixture, CountersFromAnotherRunAddToTheNativeReport) {
  ASSERT_EQ(code_, 0) << *output_;
  const fs::path merged = *dir_ / "merged";
  fs::copy(*dir_ / "cov", merged, fs::copy_options::recursive);
  const int pressed = line_of("if (ADC_value_last >= ADC_value_first) {");
  const int released = line_of("throotle = 0U;");
  const auto before = load(merged / "native/lcov.info").files.at(kMain);

  const fs::path counters = *dir_ / "counters";
  ::setenv("GCOV_PREFIX", counters.c_str(), 1);
  ::setenv("GCOV_PREFIX_STRIP", "0", 1);
  {
    vboard::BoardOptions o;
    o.firmware = VBOARD_FIRMWARE_COV_SO;
    vboard::Board board(o);
    board.set_analog(vboard::PC(1), 0);
    board.run_until(vboard::ms(20));
    board.set_analog(vboard::PC(1), 3000); // pressed
    board.run_until(vboard::ms(400));
  }
  ::unsetenv("GCOV_PREFIX");
  ::unsetenv("GCOV_PREFIX_STRIP");

  Process add(
      {VBOARD_RUNNER, "test", "--add-counters", counters.string(), "--coverage", merged.string()});
  ASSERT_EQ(add.finish(120), 0) << add.output();
  EXPECT_NE(add.output().find("coverage (native, with "), std::string::npos) << add.output();
  const auto after = load(merged / "native/lcov.info").files.at(kMain);
  EXPECT_EQ(before.lines.at(pressed), 0U);
  EXPECT_GT(after.lines.at(pressed), 0U);
  EXPECT_GT(after.lines.at(released), before.lines.at(released));
  // The emulated report is left as it was.
  EXPECT_EQ(load(merged / "emulated/lcov.info").files.at(kMain).lines,
            load(*dir_ / "cov/emulated/lcov.info").files.at(kMain).lines);
  // Without a report to join, nothing runs.
  Process alone({VBOARD_RUNNER, "test", "--add-counters", counters.string()});
  EXPECT_EQ(alone.finish(60), 2);
  EXPECT_NE(alone.output().find("--add-counters needs --coverage DIR"), std::string::npos);
}

// The native core's snapshots hold the firmware's writable memory, which
// also holds gcov's counters: a restore must not take them back. Played
// 0..100ms straight, then 0..50ms, snapshot, 50..100ms, restore, 50..100ms
// again: the second run counts 50ms more passes.
TEST(NativeCoverageCounters, ASnapshotRestoreDoesNotRollThemBack) {
  const fs::path dir = fs::temp_directory_path() / ("vboard-gcov-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const int released = line_of("throotle = 0U;");
  const auto passes = [&](const std::string &name, bool replay) {
    const fs::path prefix = dir / name;
    ::setenv("GCOV_PREFIX", prefix.c_str(), 1);
    ::setenv("GCOV_PREFIX_STRIP", "0", 1);
    {
      vboard::BoardOptions o;
      o.firmware = VBOARD_FIRMWARE_COV_SO;
      vboard::Board board(o);
      board.set_analog(vboard::PC(1), 0); // the pedal, released
      if (replay) {
        board.run_until(vboard::ms(50));
        const auto snap = board.snapshot();
        board.run_until(vboard::ms(100));
        board.restore(snap);
      }
      board.run_until(vboard::ms(100));
    } // the firmware writes its counters as the board unloads it
    coverage::Tracefile t;
    EXPECT_EQ(coverage::capture_gcov(prefix.string(), t), std::nullopt);
    t.keep_firmware(VBOARD_SOURCE_DIR);
    return t.files[kMain].lines[released];
  };
  const std::uint64_t straight = passes("straight", false);
  const std::uint64_t replayed = passes("replayed", true);
  ::unsetenv("GCOV_PREFIX");
  ::unsetenv("GCOV_PREFIX_STRIP");
  fs::remove_all(dir);
  ASSERT_GT(straight, 100U);
  // 150ms of passes against 100ms: about half as many again (a restore
  // that rolled the counters back would leave the two equal).
  EXPECT_GT(replayed, straight + straight / 4) << straight << " vs " << replayed;
  EXPECT_LT(replayed, straight * 2);
}

} // namespace

namespace {

// "Core/Src/main.cpp|throotle = 0U;": a source line by its text, so the
// table below survives edits elsewhere in the file.
std::string line_key(const std::string &path, int line) {
  std::ifstream in(path);
  std::string text;
  for (int n = 1; n <= line && std::getline(in, text); ++n) {
  }
  text.erase(0, text.find_first_not_of(' '));
  const std::string root = VBOARD_SOURCE_DIR "/";
  return (path.starts_with(root) ? path.substr(root.size()) : path) + "|" + text;
}

// A function's name without its parameters: the two builds mangle the same
// function differently (uint32_t is unsigned long on the chip).
std::string base_name(const std::string &mangled) {
  int status = 0;
  char *d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && d != nullptr ? d : mangled;
  std::free(d);
  return name.substr(0, name.find('('));
}

} // namespace

// The shipped scenarios on both cores. The native firmware is counted by
// gcov on its source; the image by what its instructions, as the compiler
// laid them out with -Os, carry in the line table. Every function the
// image entered, the native firmware entered too; every line the image
// reached and the native firmware did not is one of these, each for the
// reason given.
TEST(CoverageOfTheShippedScenarios, TheCoresAgreeExceptWhereTheImageCompiledLinesTogether) {
  const std::map<std::string, std::string> explained = {
      // IT blocks: the core runs a block whole, skipped instructions too, so
      // a line made only of instructions under IT counts when the IT ran.
      {"Core/Src/stm32f4xx_it.cpp|(void)static_cast<uint32_t>(huart2.Instance->DR);", "under IT"},
      {"Core/Src/stm32f4xx_it.cpp|huart2.Instance->CR1 = huart2.Instance->CR1 | USART_CR1_RXNEIE;",
       "under IT"},
      {"platform/src/stm32f4xx_hal_adc.cpp|cr2 |= init.ExternalTrigConv | "
       "init.ExternalTrigConvEdge;",
       "under IT"},
      {"platform/src/stm32f4xx_hal_adc.cpp|hadc->ErrorCode = hadc->ErrorCode & "
       "~(HAL_ADC_ERROR_OVR | HAL_ADC_ERROR_DMA);",
       "under IT, and its store shared with the other arm"},
      // The native board's loader lays out .data and .bss: the start-up's
      // copy and zeroing loops run over empty ranges there.
      {"Core/Startup/startup_stm32f407vgtx.cpp|*dst = *src;", "empty range on the native board"},
      {"Core/Startup/startup_stm32f407vgtx.cpp|*dst = 0U;", "empty range on the native board"},
      // Hoisted: the compiler computes these before the test that guards
      // them (addresses and constants loaded ahead of the loop or branch).
      {"platform/src/stm32f4xx_hal_gpio.cpp|return static_cast<uint32_t>((reinterpret_cast<"
       "uintptr_t>(GPIOx) - GPIOA_BASE) / 0x400U);",
       "hoisted out of the EXTI branch"},
      {"platform/src/stm32f4xx_hal_gpio.cpp|set_field(SYSCFG->EXTICR[position >> 2U], position & "
       "0x3U, 4U, port_index(GPIOx));",
       "hoisted out of the EXTI branch"},
      {"platform/src/stm32f4xx_hal_gpio.cpp|uint32_t temp = EXTI->RTSR;",
       "hoisted out of the EXTI branch"},
      {"platform/src/stm32f4xx_hal_rcc.cpp|if ((HAL_GetTick() - tickstart) > "
       "CLOCKSWITCH_TIMEOUT_VALUE) {",
       "the timeout constant loaded before the wait"},
      // Merged: one instruction sequence serves two source lines and the
      // line table names the one not taken.
      {"platform/src/stm32f4xx_hal_rcc.cpp|SET_BIT(RCC->CR, RCC_CR_HSEON);",
       "store shared by the HSE arms"},
      {"platform/src/stm32f4xx_hal_rcc.cpp|CLEAR_BIT(RCC->CR, RCC_CR_HSEBYP);",
       "store shared by the HSE arms"},
      {"platform/src/stm32f4xx_hal_tim.cpp|__HAL_TIM_ENABLE(htim);",
       "enable shared with the other start path"},
      {"platform/src/stm32f4xx_hal_uart.cpp|uart->BRR = UART_BRR_SAMPLING8(pclk, init.BaudRate);",
       "divisor arithmetic shared by both oversampling arms"},
      {"platform/src/stm32f4xx_hal_uart.cpp|return huart->Init.WordLength == UART_WORDLENGTH_9B && "
       "huart->Init.Parity == UART_PARITY_NONE;",
       "its test merged into the callers' receive paths"},
  };

  const fs::path dir =
      fs::temp_directory_path() / ("vboard-coverage-shipped-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Process p({VBOARD_RUNNER, "test", VBOARD_SOURCE_DIR "/scenarios", "--core", "both", "-j", "2",
             "-q", "--coverage", dir.string()});
  ASSERT_EQ(p.finish(900), 0) << p.output();
  const auto native = load(dir / "native/lcov.info");
  const auto emulated = load(dir / "emulated/lcov.info");
  fs::remove_all(dir);

  std::map<std::string, std::uint64_t> native_entered;
  for (const auto &[path, f] : native.files)
    for (const auto &fn : f.functions)
      native_entered[base_name(fn.name)] += fn.count;
  for (const auto &[path, f] : emulated.files)
    for (const auto &fn : f.functions) {
      const auto it = native_entered.find(base_name(fn.name));
      // Absent natively: inlined into every caller there.
      if (fn.count > 0 && it != native_entered.end()) {
        EXPECT_GT(it->second, 0U) << base_name(fn.name) << " entered on the emulated core only";
      }
    }

  std::set<std::string> only_emulated;
  std::size_t only_native = 0, both = 0;
  for (const auto &[path, f] : emulated.files) {
    const auto n = native.files.find(path);
    if (n == native.files.end()) continue;
    for (const auto &[line, count] : f.lines) {
      const auto m = n->second.lines.find(line);
      if (m == n->second.lines.end()) continue;
      if (count > 0 && m->second == 0) only_emulated.insert(line_key(path, line));
      only_native += count == 0 && m->second > 0 ? 1 : 0;
      both += count > 0 && m->second > 0 ? 1 : 0;
    }
  }
  for (const auto &key : only_emulated)
    EXPECT_TRUE(explained.contains(key)) << "reached on the emulated core only: " << key;
  for (const auto &[key, why] : explained)
    EXPECT_TRUE(only_emulated.contains(key)) << "no longer differs: " << key << " (" << why << ")";
  // The other way round (lines gcov counts that the image's running code
  // carries no row for: opening lines, code merged into neighbours, copies
  // never called) is told in tools/vboard/README.md; the figures:
  std::printf("lines reached on both cores: %zu; on the native core only: %zu; on the emulated "
              "core only: %zu (explained)\n",
              both, only_native, only_emulated.size());
}
