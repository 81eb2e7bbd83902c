// An IT block under gdb-multiarch's stepi, as a user meets it: the product
// image on the emulated core's engine of our own (VBOARD_ENGINE=own), the
// runner's gdb server, and one stepi per instruction through an ITE block.
// The IT state must carry from one step to the next, so that exactly one
// of the block's two slots takes effect.
#include "debugger/process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using debugger_testing::Process;

const std::string kImage = std::string(VBOARD_SOURCE_DIR) + "/build/image/firmware.elf";

std::string run_and_read(const std::string &command) {
  std::string out;
  if (FILE *p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
      out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// The engine of our own behind the runner for as long as the test runs.
class EngineEnvironment {
public:
  EngineEnvironment() {
    if (const char *v = std::getenv("VBOARD_ENGINE")) saved_ = v;
    ::setenv("VBOARD_ENGINE", "own", 1);
  }
  EngineEnvironment(const EngineEnvironment &) = delete;
  EngineEnvironment &operator=(const EngineEnvironment &) = delete;
  ~EngineEnvironment() {
    if (saved_.empty())
      ::unsetenv("VBOARD_ENGINE");
    else
      ::setenv("VBOARD_ENGINE", saved_.c_str(), 1);
  }

private:
  std::string saved_;
};

// HAL_NVIC_SetPriority picks the register of a priority by the sign of
// the interrupt's number: `ite ge; addge.w r0, r0, #0xE0000000; ldrlt r2,
// [pc, #n]` (a device interrupt's address in the NVIC, or a system
// handler's base from a literal). The start-up reaches it for SysTick (LT)
// first. Each slot writes its own register, so a slot that runs when it
// should not shows.
struct ItBlock {
  std::uint32_t address = 0;
  std::uint32_t literal = 0; // where the `else` slot loads from
  std::string text;          // the three instructions as disassembled
};

ItBlock find_ite() {
  const std::string dis = run_and_read(
      "arm-none-eabi-objdump -d --disassemble=HAL_NVIC_SetPriority " + kImage + " 2>/dev/null");
  std::smatch m;
  const std::regex ite(R"(\n\s*([0-9a-f]+):\s+bf[0-9a-f]{2}\s+ite\s+ge\n)"
                       R"([^\n]*addge\.w\s+r0, r0, #3758096384[^\n]*\n)"
                       R"([^\n]*ldrlt\s+r2, \[pc, #\d+\]\s+@ \(([0-9a-f]+)[^\n]*\n)");
  if (!std::regex_search(dis, m, ite)) return {};
  return {static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16)),
          static_cast<std::uint32_t>(std::stoul(m[2].str(), nullptr, 16)), m[0].str()};
}

// Every `$n = 0x...` gdb printed, in order.
std::vector<std::uint32_t> printed_values(const std::string &gdb) {
  std::vector<std::uint32_t> v;
  const std::regex value(R"(\$\d+ = 0x([0-9a-f]+))");
  for (auto it = std::sregex_iterator(gdb.begin(), gdb.end(), value); it != std::sregex_iterator();
       ++it)
    v.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1].str(), nullptr, 16)));
  return v;
}

TEST(GdbStepsAnItBlock, OneSlotOfAnIteRunsUnderStepiOnTheEngine) {
  if (std::system("command -v gdb-multiarch >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup-deps)";
  if (!std::filesystem::exists(kImage))
    GTEST_SKIP() << kImage << " is missing: make image builds it";
  const ItBlock block = find_ite();
  ASSERT_NE(block.address, 0U)
      << "no `ite ge; addge.w r0, ...; ldrlt r2, [pc, ...]` in HAL_NVIC_SetPriority";

  const EngineEnvironment engine;
  const std::filesystem::path scenario =
      std::filesystem::temp_directory_path() / ("it_block_" + std::to_string(::getpid()) + ".scn");
  std::ofstream(scenario) << "run 20ms\n";
  Process runner({VBOARD_RUNNER, "run", scenario.string(), "--core", "emulated", "--quiet", "--gdb",
                  "127.0.0.1:0", "--gdb-wait"});
  ASSERT_TRUE(runner.wait_for("waiting for gdb on port ", 30)) << runner.output();
  std::smatch port;
  const std::string announced = runner.output();
  ASSERT_TRUE(std::regex_search(announced, port, std::regex("waiting for gdb on port (\\d+)")));
  char at[32], literal[48];
  std::snprintf(at, sizeof at, "break *0x%x", block.address);
  std::snprintf(literal, sizeof literal, "print/x *(unsigned int *)0x%x", block.literal);
  // At the block: the literal, r0, r2 and xPSR; after each of the three
  // steps: the PC, r0, r2 and xPSR.
  std::vector<std::string> commands = {"set pagination off",
                                       "set confirm off",
                                       "target remote 127.0.0.1:" + port[1].str(),
                                       at,
                                       "continue",
                                       literal,
                                       "print/x $r0",
                                       "print/x $r2",
                                       "print/x $xpsr"};
  for (int step = 0; step < 3; ++step)
    for (const char *c : {"stepi", "print/x $pc", "print/x $r0", "print/x $r2", "print/x $xpsr"})
      commands.emplace_back(c);
  commands.emplace_back("delete");
  commands.emplace_back("continue");
  std::vector<std::string> argv = {"gdb-multiarch", "-q", "-batch", "-nx"};
  for (const std::string &c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  argv.push_back(kImage);
  Process gdb(argv);
  ASSERT_EQ(gdb.finish(120), 0) << gdb.output();
  const std::string out = gdb.output();
  EXPECT_EQ(runner.finish(120), 0) << runner.output();
  std::filesystem::remove(scenario);

  const std::vector<std::uint32_t> v = printed_values(out);
  ASSERT_EQ(v.size(), 4U + 3U * 4U) << out;
  const std::uint32_t loaded = v[0], r0 = v[1], r2 = v[2], xpsr = v[3];
  const bool n = (xpsr >> 31) & 1U, overflow = (xpsr >> 28) & 1U;
  const bool ge = n == overflow;
  SCOPED_TRACE(block.text + out);
  struct After {
    const char *what;
    std::uint32_t pc, r0, r2;
    bool in_block; // the IT state still in xPSR
  };
  const After after[] = {
      {"the IT instruction", block.address + 2U, r0, r2, true},
      {ge ? "GE: addge runs" : "LT: addge is skipped", block.address + 6U,
       ge ? r0 + 0xE0000000U : r0, r2, true},
      {ge ? "GE: ldrlt is skipped" : "LT: ldrlt runs", block.address + 8U,
       ge ? r0 + 0xE0000000U : r0, ge ? r2 : loaded, false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t *got = &v[4 + 4 * i];
    EXPECT_EQ(got[0], after[i].pc) << after[i].what;
    EXPECT_EQ(got[1], after[i].r0) << after[i].what;
    EXPECT_EQ(got[2], after[i].r2) << after[i].what;
    EXPECT_EQ((got[3] & 0x0600FC00U) != 0U, after[i].in_block) << after[i].what << ": IT state";
  }
  EXPECT_NE(r2, loaded) << "the else slot's load shows";
  EXPECT_TRUE(out.find("exited normally") != std::string::npos) << out;
}

} // namespace
