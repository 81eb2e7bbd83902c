// The serial line in the runner's waveform, read the way a user reads it:
// Debian's sigrok-cli decodes PA3 as a 9600 baud UART, and every byte the
// scenario sent must come out, the first frame's first byte included (the
// sender's line idles high from power-on, so the first start bit is a
// falling edge like any other).
#include "debugger/process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using debugger_testing::Process;

bool have_sigrok() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vboard-uart-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The bytes sigrok-cli decodes on PA3, in order ("uart-1: 55" a line).
std::vector<std::string> decode(const fs::path &vcd, const std::string &input_options) {
  Process sigrok({"sigrok-cli", "-i", vcd.string(), "-I", "vcd" + input_options, "-P",
                  "uart:rx=PA3:baudrate=9600", "-A", "uart=rx-data"});
  EXPECT_EQ(sigrok.finish(300), 0) << sigrok.output();
  std::vector<std::string> bytes;
  std::istringstream lines(sigrok.output());
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("uart-1: ", 0) == 0) bytes.push_back(line.substr(8));
  return bytes;
}

std::vector<std::string> run_and_decode(const std::string &scenario,
                                        const std::string &input_options) {
  TempDir dir;
  std::ofstream(dir.path / "line.scn") << scenario;
  Process runner({VBOARD_RUNNER, "run", (dir.path / "line.scn").string(), "--quiet", "--vcd",
                  (dir.path / "line.vcd").string()});
  EXPECT_EQ(runner.finish(120), 0) << runner.output();
  return decode(dir.path / "line.vcd", input_options);
}

TEST(SerialWaveform, TheFirstFrameDecodesWhole) {
  if (!have_sigrok())
    GTEST_SKIP() << "sigrok-cli is not installed (scripts/setup-deps installs it)";
  // The waveform exactly as the runner writes it, at its 1 ns resolution.
  EXPECT_EQ(run_and_decode("at 10ms serial USART2 55 04 10 69\n", ""),
            (std::vector<std::string>{"55", "04", "10", "69"}));
}

TEST(SerialWaveform, EveryByteValueDecodes) {
  if (!have_sigrok())
    GTEST_SKIP() << "sigrok-cli is not installed (scripts/setup-deps installs it)";
  std::string bytes;
  std::vector<std::string> want;
  for (int b = 0; b < 256; ++b) {
    bytes += fmt::format(" {:02X}", b);
    want.push_back(fmt::format("{:02X}", b));
  }
  // A quarter of a second of line: read at 10 MHz (a thousand samples a
  // bit), which keeps the decoder's run short.
  EXPECT_EQ(run_and_decode(fmt::format("at 5ms serial USART2{}\n", bytes), ":downsample=100"),
            want);
}

} // namespace
