// Host tools on the board's serial ports, as their users run them: pyserial
// (Debian's python3-serial) on a real pseudo-terminal and on a real TCP
// socket on loopback, against the `vboard` program. The frames must reach
// the firmware through the receive pin, the firmware's bytes must reach the
// tool, and bad peers (a client that drops, a second client, a flood) must
// leave the board running and be reported.
#include "debugger/process.h"
#include "scenario/serial_bridge.h"

#include "vcd_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace scenario {
namespace {

namespace fs = std::filesystem;
using debugger_testing::Process;

const std::string kPeer = VBOARD_SOURCE_DIR "/tests/scenario/serial_peer.py";
// Debian's interpreter, where python3-serial lives.
const std::string kPython = "/usr/bin/python3";

// A scratch directory that goes with the test.
class Scratch {
public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "serial-bridge-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name)) << text;
    return path(name);
  }

private:
  fs::path dir_;
};

// Reads the bytes a UART line carried from its waveform: a falling edge
// starts a frame, each bit is sampled in its middle, least significant first.
std::vector<std::uint8_t> decode_uart(const testing::VcdTrace &line, double bit_ns) {
  std::vector<std::uint8_t> bytes;
  std::uint64_t after = 0;
  for (std::size_t i = 1; i < line.changes.size(); ++i) {
    const auto &[when, level] = line.changes[i];
    if (level != "0" || line.changes[i - 1].second != "1" || when < after) continue;
    const auto sample = [&](double bits) {
      return line.at(when + static_cast<std::uint64_t>(bits * bit_ns));
    };
    std::uint8_t byte = 0;
    for (int b = 0; b < 8; ++b)
      if (sample(1.5 + b) == "1") byte = static_cast<std::uint8_t>(byte | (1U << b));
    EXPECT_EQ(sample(9.5), "1") << "stop bit of byte " << bytes.size();
    bytes.push_back(byte);
    after = when + static_cast<std::uint64_t>(9.5 * bit_ns);
  }
  return bytes;
}

// Waits at most a few seconds for the runner to say where its port is.
std::string port_of(Process &runner, const std::string &port) {
  const std::string lead = "vboard: " + port + " on 127.0.0.1:";
  if (!runner.wait_for(lead, 30)) return {};
  std::smatch m;
  const std::string &out = runner.output();
  std::regex number(lead + "([0-9]+)");
  return std::regex_search(out, m, number) ? m[1].str() : std::string{};
}

int run_peer(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kPython, kPeer};
  argv.insert(argv.end(), args.begin(), args.end());
  Process peer(argv);
  const int code = peer.finish(60);
  EXPECT_EQ(code, 0) << peer.output();
  return code;
}

// Checked once the tool has gone: the last good frame is the first one, the
// bad frame between them was dropped, and the firmware still runs.
constexpr const char *kFramesChecked = "at 10ms expect state == running\n"
                                       "at end expect PaketGeldiFlag == 1\n"
                                       "at end expect Paket[0] == 0x55\n"
                                       "at end expect Paket[2] == 0x10\n"
                                       "at end expect Paket[3] == 0x69\n"
                                       "at end expect state == running\n";

TEST(SerialBridge, PyserialOnAPtyGivesTheFirmwareItsFramesOnTheReceivePin) {
  Scratch dir;
  const std::string scn = dir.write("frames.scn", kFramesChecked);
  const std::string link = dir.path("usart2.pty");
  const std::string vcd = dir.path("frames.vcd");
  Process runner(
      {VBOARD_RUNNER, "run", scn, "--quiet", "--vcd", vcd, "--serial", "USART2=pty:" + link});
  ASSERT_TRUE(runner.wait_for("vboard: USART2 on /dev/pts/", 30)) << runner.output();
  run_peer({"pty", link, "open", "send", "55041069", "sleep", "0.2", "send", "55041169", "sleep",
            "0.2", "close"});
  ASSERT_EQ(runner.finish(60), 0) << runner.output();
  const std::string &out = runner.output();
  EXPECT_NE(out.find("expectations: 6 held, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("a program opened /dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("every tool has gone: the run ends"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link outlived the run";

  // The bytes crossed PA3 as 9600 baud frames, exactly as sent.
  std::ifstream in(vcd);
  std::stringstream text;
  text << in.rdbuf();
  const auto wave = testing::Vcd::parse(text.str());
  EXPECT_EQ(decode_uart(wave.traces.at("PA3"), 1e9 / 9600),
            (std::vector<std::uint8_t>{0x55, 0x04, 0x10, 0x69, 0x55, 0x04, 0x11, 0x69}));
}

TEST(SerialBridge, TcpClientsOneAtATimeAndADroppedOneLeavesTheBoardRunning) {
  Scratch dir;
  const std::string scn = dir.write("frames.scn", kFramesChecked);
  Process runner({VBOARD_RUNNER, "run", scn, "--quiet", "--serial", "USART2=tcp:0"});
  const std::string port = port_of(runner, "USART2");
  ASSERT_FALSE(port.empty()) << runner.output();
  // A client that crashes half-way through a frame, then a well-behaved one
  // while a second is turned away.
  run_peer({"tcp", port, "drop", "5504", "sleep", "0.1", "open", "second", "send", "55041069",
            "sleep", "0.2", "send", "55041169", "sleep", "0.2", "close"});
  ASSERT_EQ(runner.finish(60), 0) << runner.output();
  const std::string &out = runner.output();
  EXPECT_NE(out.find("expectations: 6 held, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("the connection to the client broke"), std::string::npos) << out;
  EXPECT_NE(out.find("was turned away: one at a time"), std::string::npos) << out;
  EXPECT_NE(out.find("the client closed the connection"), std::string::npos) << out;
}

TEST(SerialBridge, AFloodIsCutAtTheQueueLimitAndTheBoardGoesOn) {
  Scratch dir;
  const std::string scn = dir.write("frames.scn", kFramesChecked);
  const std::string link = dir.path("usart2.pty");
  Process runner({VBOARD_RUNNER, "run", scn, "--quiet", "--serial", "USART2=pty:" + link});
  ASSERT_TRUE(runner.wait_for("vboard: USART2 on /dev/pts/", 30)) << runner.output();
  // 8000 bytes at once: eight seconds of a 9600 baud line. About a second of
  // them waits for the line; a good frame after the line is clear lands.
  run_peer({"pty", link, "open", "flood", "8000", "sleep", "1.6", "send", "55041069", "sleep",
            "0.2", "close"});
  ASSERT_EQ(runner.finish(60), 0) << runner.output();
  const std::string &out = runner.output();
  EXPECT_NE(out.find("expectations: 6 held, 0 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("the tool sends faster than the line carries: 1024 bytes wait"),
            std::string::npos)
      << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("([0-9]+) bytes from the tool were dropped")))
      << out;
  const auto dropped = std::stoul(m[1].str());
  EXPECT_GT(dropped, 8000U - 2 * SerialBridge::kQueueLimit);
  EXPECT_LE(dropped, 8000U - SerialBridge::kQueueLimit);
}

TEST(SerialBridge, TheDashboardRecordsBridgedBytesSoTheSessionReplaysWithoutTheTool) {
  Scratch dir;
  const std::string link = dir.path("usart2.pty");
  Process server({VBOARD_RUNNER, "serve", "--port", "0", "--stop-after", "20", "--serial",
                  "USART2=pty:" + link});
  ASSERT_TRUE(server.wait_for("vboard: USART2 on /dev/pts/", 30)) << server.output();
  ASSERT_TRUE(server.wait_for("dashboard: http://127.0.0.1:", 30)) << server.output();
  std::smatch m;
  const std::string shown = server.output();
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("http://127.0.0.1:[0-9]+/")));
  const std::string recording = dir.path("session.scn");
  run_peer({"pty", link, "open", "send", "55041069", "sleep", "0.2", "send", "55041169", "sleep",
            "0.2", "close", "sleep", "0.2", "fetch", m[0].str() + "session.scn", recording});

  std::ifstream in(recording);
  std::stringstream text;
  text << in.rdbuf();
  const std::string scn = text.str();
  EXPECT_TRUE(std::regex_search(scn, std::regex("\nat [0-9.]+[mu]?s serial USART2 55 04 10 69\n")))
      << scn;
  EXPECT_TRUE(std::regex_search(scn, std::regex("\nat [0-9.]+[mu]?s serial USART2 55 04 11 69\n")))
      << scn;
  // Played back by the runner, no tool attached.
  std::ofstream(recording, std::ios::app) << kFramesChecked;
  Process replay({VBOARD_RUNNER, "run", recording, "--quiet"});
  EXPECT_EQ(replay.finish(60), 0) << scn << replay.output();
  EXPECT_NE(replay.output().find("expectations: 6 held, 0 failed"), std::string::npos)
      << replay.output();
}

TEST(SerialBridge, RefusedWithAReasonAndNothingRun) {
  Scratch dir;
  const std::string scn = dir.write("frames.scn", kFramesChecked);
  const std::string taken = dir.write("taken.txt", "keep me\n");
  struct Case {
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {{"--serial", "USART1=pty"}, "expected a serial port (USART2, USART3 or UART4)"},
      {{"--serial", "USART2"}, "expected PORT=pty[:LINK] or PORT=tcp:[HOST:]PORT"},
      {{"--serial", "USART2=pty:"}, "expected a file name after 'pty:'"},
      {{"--serial", "USART2=tcp:99999"}, "expected a TCP port after 'tcp:'"},
      {{"--serial", "USART2=file:x"}, "expected 'pty', 'pty:LINK' or 'tcp:[HOST:]PORT'"},
      {{"--serial", "USART2=pty", "--serial", "usart2=tcp:0"}, "USART2 is bridged twice"},
      {{"--serial", "UART4=pty:" + taken}, "something that is not a link is there"},
      {{"--serial", "USART3=tcp:no.such.host.invalid:5555"}, "cannot listen on"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {VBOARD_RUNNER, "run", scn, "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process runner(argv);
    EXPECT_EQ(runner.finish(30), 2) << c.says << "\n" << runner.output();
    EXPECT_NE(runner.output().find(c.says), std::string::npos) << runner.output();
    EXPECT_EQ(runner.output().find("expectations:"), std::string::npos) << runner.output();
  }
  std::ifstream kept(taken);
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "keep me");
}

// The other way: what the firmware transmits reaches the tool. The firmware
// of this board only receives, so a stand-in board transmits here.
class Transmitter final : public Target {
public:
  std::vector<std::uint8_t> sent;
  vboard::Time now() const override { return now_; }
  void run_until(vboard::Time t) override { now_ = t; }
  vboard::RunState state() const override { return vboard::RunState::running; }
  void set_analog(vboard::Pin, std::uint16_t) override {}
  void set_analog_volts(vboard::Pin, double) override {}
  void drive_input(vboard::Pin, bool) override {}
  void release_input(vboard::Pin) override {}
  vboard::Level pin_level(vboard::Pin) const override { return vboard::Level::floating; }
  std::uint16_t dac_code(int) const override { return 0; }
  void serial_send(vboard::SerialPort, std::span<const std::uint8_t>, vboard::Time) override {}
  void serial_inject_error(vboard::SerialPort, bool) override {}
  std::span<const std::uint8_t> serial_transmitted(vboard::SerialPort port) const override {
    return port == vboard::SerialPort::uart4 ? std::span<const std::uint8_t>{sent}
                                             : std::span<const std::uint8_t>{};
  }
  void pulse(vboard::Pin, vboard::Time, vboard::Time, std::uint32_t) override {}
  vboard::Time stimuli_end() const override { return 0; }
  void hold_off_irq(int, vboard::Time) override {}
  void raise_bus_fault() override {}
  void raise_stray_irq(int) override {}
  bool has_var(std::string_view) const override { return false; }
  std::optional<vboard::VarInfo> var_info(std::string_view) const override { return std::nullopt; }
  std::uint32_t read_var(std::string_view, std::size_t) const override { return 0; }
  void write_var(std::string_view, std::uint32_t, std::size_t) override {}

private:
  vboard::Time now_ = 0;
};

std::string read_for(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SerialBridge, TheFirmwaresBytesReachTheToolOnlyWhileItIsThere) {
  Scratch dir;
  const std::string link = dir.path("uart4.pty");
  std::ostringstream log;
  BridgeOption option;
  option.port = vboard::SerialPort::uart4;
  option.link = link;
  SerialBridge bridge({option}, log);
  Transmitter board;
  BridgedTarget bridged(board, bridge);
  using namespace std::chrono_literals;

  // Sent with nobody on the terminal: gone, as on an open line.
  board.sent = {'l', 'o', 's', 't'};
  bridged.run_until(vboard::ms(1));
  const int tool = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(tool, 0);
  std::this_thread::sleep_for(5ms); // the bridge looks at most once a millisecond
  bridged.run_until(vboard::ms(2)); // sees the tool
  // Bytes a terminal would take for itself pass as they are.
  board.sent.insert(board.sent.end(), {0x00, 0x0a, 0x0d, 0x03, 0xff});
  std::this_thread::sleep_for(5ms);
  bridged.run_until(vboard::ms(3));
  EXPECT_EQ(read_for(tool, 300ms), std::string("\x00\x0a\x0d\x03\xff", 5));
  ::close(tool);
  EXPECT_NE(log.str().find("UART4 at 2ms: a program opened /dev/pts/"), std::string::npos)
      << log.str();
}

} // namespace
} // namespace scenario
