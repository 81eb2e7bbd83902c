// The product image (build/image/firmware.elf) on the emulated core: it
// boots through its own start-up code to the control pass, its variables are
// read by name, and it stops where and when the native board stops.
#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/emulated_core.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vboard {
namespace {

const std::string kImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";

std::unique_ptr<Board> emulated_board(BoardOptions o = {}) {
  o.core = CoreKind::emulated;
  o.firmware = kImage;
  return std::make_unique<Board>(o);
}

#define REQUIRE_IMAGE()                                                                            \
  if (!std::filesystem::exists(kImage))                                                            \
  GTEST_SKIP() << kImage                                                                           \
               << " is missing: build the image first (cmake --preset image && "                   \
                  "cmake --build build/image)"

TEST(FirmwareImage, BootsToTheControlPassWithTheClockTreeAndTickRunning) {
  REQUIRE_IMAGE();
  auto b = emulated_board();
  EXPECT_EQ(b->read_var("SystemCoreClock"), 16000000U) << ".data before the first instruction";
  b->run_for(ms(30));
  EXPECT_EQ(b->state(), RunState::running);
  EXPECT_EQ(b->read_var("SystemCoreClock"), 168000000U);
  EXPECT_EQ(b->read_var("uwTickFreq"), 1U);
  EXPECT_NEAR(static_cast<double>(b->read_var("uwTick")), 29.0, 1.5);
  EXPECT_EQ(b->chip().rcc.hclk_hz(), 168000000U);
  EXPECT_EQ(b->chip().flash.acr(), 0x705U);
  auto &core = static_cast<EmulatedCore &>(b->core());
  EXPECT_GT(core.stats().exceptions, 1000U) << "SysTick and the ADC stream";
}

TEST(FirmwareImage, TheAdcStreamFillsTheSampleSetReadByName) {
  REQUIRE_IMAGE();
  auto b = emulated_board();
  // Scan order PC2, PC4, PB0, PC1, PB1, PC5.
  const std::array<Pin, 6> pins = {PC(2), PC(4), PB(0), PC(1), PB(1), PC(5)};
  const std::array<std::uint16_t, 6> codes = {100, 2000, 300, 3000, 500, 4000};
  for (std::size_t i = 0; i < pins.size(); ++i)
    b->set_analog(pins[i], codes[i]);
  b->run_for(ms(40));
  for (std::size_t i = 0; i < pins.size(); ++i)
    EXPECT_NEAR(static_cast<double>(b->read_var("adcVal", i)), codes[i], 1.0) << "rank " << i + 1;
  // The control pass hands the set over to the named values.
  EXPECT_NEAR(static_cast<double>(b->read_var("gazdeger")), 3000.0, 1.0);
  EXPECT_NEAR(static_cast<double>(b->read_var("direksiyondeger2")), 2000.0, 1.0);
  EXPECT_THROW(b->read_var("adcVal", 6), std::out_of_range);
}

// Each stop, on both cores: the same loop, reached at about the same time.
struct StopCase {
  const char *name;
  BoardOptions options;
  std::function<void(Board &)> cause; // applied once the control pass runs
  RunState expected;
};

class FirmwareStops : public ::testing::TestWithParam<StopCase> {};

Time time_to_stop(Board &b, const StopCase &c) {
  if (c.cause) {
    b.run_for(ms(30));
    c.cause(b);
  }
  while (b.state() == RunState::running && b.now() < ms(400))
    b.run_for(us(20));
  return b.now();
}

TEST_P(FirmwareStops, HappenOnBothCoresAlike) {
  REQUIRE_IMAGE();
  const StopCase &c = GetParam();
  Board native(c.options);
  auto emulated = emulated_board(c.options);
  const Time at_native = time_to_stop(native, c);
  const Time at_emulated = time_to_stop(*emulated, c);
  EXPECT_EQ(native.state(), c.expected);
  EXPECT_EQ(emulated->state(), c.expected);
  // The native core charges register accesses only, so its start-up (at
  // 16 MHz) is shorter by the cycles of the code between them.
  EXPECT_NEAR(to_us(at_emulated), to_us(at_native), 500.0);
  // Stopped for good: time moves on, nothing resumes.
  emulated->run_for(ms(50));
  EXPECT_EQ(emulated->state(), c.expected);
}

BoardOptions no_crystal() {
  BoardOptions o;
  o.crystal = Crystal::absent;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    EmulatedCore, FirmwareStops,
    ::testing::Values(StopCase{"NoCrystal", no_crystal(), nullptr, RunState::error_handler},
                      StopCase{"BusFault",
                               {},
                               [](Board &b) { b.raise_bus_fault(); },
                               RunState::hardfault_handler},
                      StopCase{"StrayInterrupt",
                               {},
                               [](Board &b) { b.raise_stray_irq(irq::kUart4); },
                               RunState::default_handler}),
    [](const ::testing::TestParamInfo<StopCase> &p) { return std::string(p.param.name); });

} // namespace
} // namespace vboard
