// The gdb server against a toy core, spoken to byte by byte: framing and
// its errors, the command set, run control and the client's comings and
// goings. The real debugger against the real core is in gdb_session_test.
#include "gdbserver/fake_core.h"
#include "gdbserver/packet.h"
#include "gdbserver/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>

namespace gdbserver::testing {
namespace {

using vboard::ms;
using vboard::us;

// The debugger's end of the line, in the raw.
class Client {
public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot connect");
    const int one = 1; // an ack and the next packet go out at once, as gdb's do
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void send_raw(std::string_view s) { ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL); }
  // The next byte, or -1 after `timeout_ms` or at the end of the stream.
  int byte(int timeout_ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    char c = 0;
    return ::recv(fd_.get(), &c, 1, 0) == 1 ? static_cast<unsigned char>(c) : -1;
  }
  // The next packet's payload (escapes undone), acknowledged.
  std::string packet() {
    int c = 0;
    while ((c = byte()) != '$')
      if (c < 0) throw std::runtime_error("no packet");
    std::string raw;
    while ((c = byte()) != '#') {
      if (c < 0) throw std::runtime_error("packet cut off");
      raw.push_back(static_cast<char>(c));
    }
    const int hi = byte(), lo = byte();
    std::vector<Event> ev;
    PacketReader r(1 << 16);
    const std::string whole = "$" + raw + "#" + char(hi) + char(lo);
    r.feed(std::span{reinterpret_cast<const std::uint8_t *>(whole.data()), whole.size()}, ev);
    if (ev.size() != 1 || ev[0].kind != Event::Kind::packet)
      throw std::runtime_error("bad checksum from the server");
    send_raw("+");
    return ev[0].payload;
  }
  // Sends `payload` and returns the answer, checking the server's `+`.
  std::string ask(std::string_view payload) {
    send_raw(frame(payload));
    EXPECT_EQ(byte(), '+') << payload;
    return packet();
  }
  // True when the server has closed the connection.
  bool closed(int timeout_ms = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c = 0;
    return ::recv(fd_.get(), &c, 1, MSG_PEEK) == 0;
  }

private:
  Fd fd_;
};

class ScriptedMonitor final : public Monitor {
public:
  explicit ScriptedMonitor(const FakeCore &core) : core_(core) {}
  std::vector<std::string> lines;
  MonitorResult command(std::string_view line) override {
    lines.emplace_back(line);
    if (line == "run 5ms") return {"running 5ms\n", ms(5)};
    if (line == "time") return {fmt::format("{}\n", core_.time), 0};
    return {"did " + std::string{line} + "\n", 0};
  }

private:
  const FakeCore &core_;
};

// A server on a free loopback port running the toy core to `end` on its
// own thread, as the runner would; finish(7) at the end.
class ServerTest : public ::testing::Test {
protected:
  void start(vboard::Time end, bool wait = true) {
    server_.emplace(core, &monitor, Listener({"127.0.0.1", 0}),
                    ServerOptions{.slice = us(50), .reverse = reverse});
    port = server_->port();
    done_ = std::async(std::launch::async, [this, end, wait] {
      if (wait) server_->wait_for_client();
      server_->run_until(end);
      server_->finish(7);
    });
  }
  // Waits for the run to end; rethrows what it threw.
  void join() {
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    done_.get();
  }
  void TearDown() override {
    if (done_.valid()) done_.wait();
  }

  FakeCore core;
  ScriptedMonitor monitor{core};
  Reverse *reverse = nullptr; // set before start(): the server offers running backwards
  std::uint16_t port = 0;

private:
  std::optional<Server> server_;
  std::future<void> done_;
};

TEST_F(ServerTest, AnnouncesFeaturesAndDescribesAnMProfileCoreWithFpu) {
  start(ms(1));
  Client c(port);
  const std::string features = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=arm");
  for (const char *f : {"PacketSize=1000", "qXfer:features:read+", "swbreak+", "hwbreak+"})
    EXPECT_NE(features.find(f), std::string::npos) << f << " in " << features;
  // Read in pieces, as the debugger does, until the last one (`l`).
  std::string xml;
  for (;;) {
    const std::string part =
        c.ask(fmt::format("qXfer:features:read:target.xml:{:x},{:x}", xml.size(), 0x100));
    ASSERT_FALSE(part.empty());
    xml += part.substr(1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  for (const char *r : {"org.gnu.gdb.arm.m-profile", "\"xpsr\"", "\"msp\"", "\"psp\"",
                        "\"primask\"", "\"basepri\"", "\"faultmask\"", "\"control\"", "\"d15\"",
                        "\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"39\""})
    EXPECT_NE(xml.find(r), std::string::npos) << r;
  EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
  EXPECT_EQ(c.ask("qXfer:features:read:other.xml:0,100"), "E00");
  c.ask("D");
  join();
}

// Going back is the session's business: the server passes gdb's packets
// on and tells the stops as it tells forward ones.
class ScriptedReverse final : public Reverse {
public:
  std::vector<std::optional<vboard::DebugStop>> answers; // handed out in order
  std::string asked;
  std::optional<vboard::DebugStop> step_back() override { return next('s'); }
  std::optional<vboard::DebugStop> continue_back() override { return next('c'); }

private:
  std::optional<vboard::DebugStop> next(char what) {
    asked.push_back(what);
    return answers.at(asked.size() - 1);
  }
};

TEST_F(ServerTest, BackwardStepAndContinueAreOfferedOnlyWithAHistory) {
  start(ms(1));
  Client c(port);
  EXPECT_EQ(c.ask("qSupported:swbreak+").find("Reverse"), std::string::npos);
  EXPECT_EQ(c.ask("bs"), "");
  EXPECT_EQ(c.ask("bc"), "");
  c.ask("D");
  join();
}

TEST_F(ServerTest, BackwardStopsAreToldLikeForwardOnesAndTheStartOfHistoryAsSuch) {
  ScriptedReverse back;
  back.answers = {
      vboard::DebugStop{vboard::StopCause::watchpoint, 0x20000010, vboard::WatchKind::write},
      vboard::DebugStop{vboard::StopCause::step}, std::nullopt};
  reverse = &back;
  start(ms(1));
  Client c(port);
  const std::string features = c.ask("qSupported:swbreak+");
  EXPECT_NE(features.find(";ReverseStep+;ReverseContinue+"), std::string::npos) << features;
  EXPECT_EQ(c.ask("bc"), "T05watch:20000010;");
  EXPECT_EQ(c.ask("bs"), "T05");
  EXPECT_EQ(c.ask("bs"), "T05replaylog:begin;");
  EXPECT_EQ(c.ask("?"), "T05replaylog:begin;"); // the last stop, asked again
  EXPECT_EQ(back.asked, "css");
  c.ask("D");
  join();
}

TEST_F(ServerTest, BadChecksumIsRefusedAndTheResentPacketAnswered) {
  start(ms(1));
  Client c(port);
  c.send_raw("$qAttached#00");
  EXPECT_EQ(c.byte(), '-');
  c.send_raw("$qAttached#zz"); // not even hex
  EXPECT_EQ(c.byte(), '-');
  EXPECT_EQ(c.ask("qAttached"), "1");
  // Our `-` to the server's answer: it sends the same packet again.
  c.send_raw(frame("qAttached"));
  EXPECT_EQ(c.byte(), '+');
  std::string first;
  while (first.size() < 5)
    first.push_back(static_cast<char>(c.byte()));
  EXPECT_EQ(first, "$1#31");
  c.send_raw("-");
  EXPECT_EQ(c.packet(), "1");
  c.ask("D");
  join();
}

TEST_F(ServerTest, MalformedUnknownAndOversizedPacketsGetAnAnswerNotACrash) {
  start(ms(1));
  Client c(port);
  const std::pair<const char *, const char *> cases[] = {
      {"mzz,4", "E01"},            // address not hex
      {"m20000000", "E01"},        // no length
      {"M20000000,2:zz11", "E01"}, // data not hex
      {"M20000000,4:0011", "E01"}, // fewer bytes than announced
      {"X20000000,4:ab", "E01"},   // binary data too short
      {"P1", "E01"},               // no value
      {"p99", "E01"},              // no such register
      {"Z0,zz,2", "E01"},          // breakpoint address not hex
      {"Z9,8000000,2", ""},        // a kind of point we do not offer
      {"qXfer:features:read:target.xml:", "E01"},
      {"vMustReplyEmpty", ""}, // unknown: empty
      {"jUnknownPacket", ""},
      {"", ""},
  };
  for (const auto &[ask, want] : cases)
    EXPECT_EQ(c.ask(ask), want) << ask;
  // Longer than PacketSize: dropped, acknowledged, refused.
  EXPECT_EQ(c.ask("M20000000,1000:" + std::string(0x2000, '0')), "E02");
  // Line noise between packets changes nothing.
  c.send_raw("garbage");
  EXPECT_EQ(c.ask("qAttached"), "1");
  c.ask("D");
  join();
}

TEST_F(ServerTest, RegistersAndMemoryReadAndWriteWhereSomethingIs) {
  core.regs[0] = 0x11223344;
  core.regs[vboard::dreg::kS0] = 0x3F800000;     // s0 = 1.0f
  core.regs[vboard::dreg::kS0 + 1] = 0x40000000; // s1 = 2.0f
  core.regs[vboard::dreg::kFpscr] = 0x03000000;
  start(ms(1));
  Client c(port);
  const std::string g = c.ask("g");
  ASSERT_EQ(g.size(), (23 * 4 + 16 * 8 + 4) * 2u);
  EXPECT_EQ(g.substr(0, 8), "44332211");
  EXPECT_EQ(g.substr(23 * 8, 16), "0000803f00000040"); // d0: s0 low, s1 high
  EXPECT_EQ(c.ask("p27"), "00000003");                 // fpscr, after d0-d15
  EXPECT_EQ(c.ask("P1=efbeadde"), "OK");
  EXPECT_EQ(c.ask("p1"), "efbeadde");
  EXPECT_EQ(c.ask("P18=0000803f000020c1"), "OK"); // d1: s2 = 1.0, s3 = -10.0
  EXPECT_EQ(c.ask("M20000000,4:01020304"), "OK");
  EXPECT_EQ(c.ask("m20000000,4"), "01020304");
  EXPECT_EQ(c.ask("X20000004,2:}$"), "OK"); // binary: both go escaped on the line
  EXPECT_EQ(c.ask("m20000004,2"), "7d24");
  EXPECT_EQ(c.ask("m40000000,4"), "E0e");  // nothing there
  EXPECT_EQ(c.ask("m200000fe,4"), "0000"); // the part that is there
  EXPECT_EQ(c.ask("M3ffffffe,4:00000000"), "E0e");
  c.ask("D");
  join();
  EXPECT_EQ(core.regs[1], 0xDEADBEEFU);
  EXPECT_EQ(core.regs[vboard::dreg::kS0 + 3], 0xC1200000U);
  EXPECT_EQ(core.ram[0], 1);
}

TEST_F(ServerTest, BreakpointStepAndWatchpointStopWithWhatHappened) {
  start(ms(5));
  Client c(port);
  c.ask("qSupported:swbreak+;hwbreak+");
  EXPECT_EQ(c.ask("?"), "S05");
  EXPECT_EQ(c.ask("Z0,8000020,2"), "OK");
  c.send_raw(frame("c"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_EQ(c.packet(), "T05swbreak:;");
  EXPECT_EQ(c.ask("p f"), "E01"); // a register number has no blank
  EXPECT_EQ(c.ask("pf"), "20000008");
  // Step: one instruction, the breakpoint under it does not stop it again.
  c.send_raw(frame("vCont;s:1;c"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_EQ(c.packet(), "T05");
  EXPECT_EQ(c.ask("pf"), "22000008");
  EXPECT_EQ(c.ask("z0,8000020,2"), "OK");
  EXPECT_EQ(c.ask("Z2,20000010,1"), "OK");
  c.send_raw(frame("c"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_EQ(c.packet(), "T05watch:20000010;");
  EXPECT_EQ(c.ask("m20000010,1"), "01");
  EXPECT_EQ(c.ask("Z1,8000080,2"), "OK");
  c.send_raw(frame("c"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_EQ(c.packet(), "T05hwbreak:;");
  c.ask("D");
  join();
  EXPECT_TRUE(core.breakpoints.empty()) << "detach removes what the client placed";
  EXPECT_TRUE(core.watches.empty());
  EXPECT_EQ(core.time, ms(5)) << "after a detach the run goes on to its end";
}

TEST_F(ServerTest, InterruptWhileRunningHaltsAndNoTimePassesWhileHalted) {
  start(ms(100000));
  Client c(port);
  c.send_raw(frame("c"));
  EXPECT_EQ(c.byte(), '+');
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.send_raw("\x03");
  EXPECT_EQ(c.packet(), "T02");
  const std::string pc1 = c.ask("pf");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.ask("pf"), pc1);
  c.send_raw(frame("k"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_THROW(join(), Killed);
  EXPECT_LT(core.time, ms(100000));
}

TEST_F(ServerTest, FaultStopIsReportedAsSuchAndTheEndAsAnExit) {
  core.fault_at = us(300);
  start(ms(2));
  Client c(port);
  c.send_raw(frame("c"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_EQ(c.packet(), "T0b") << "HardFault_Handler: a segmentation fault to the debugger";
  c.send_raw(frame("c"));
  EXPECT_EQ(c.byte(), '+');
  EXPECT_EQ(c.packet(), "W07") << "the run's exit code";
  join();
}

TEST_F(ServerTest, MonitorCommandsAnswerAndRunMovesTime) {
  start(ms(20));
  Client c(port);
  EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view{"pedal 3000"})),
            "O" + to_hex(std::string_view{"did pedal 3000\n"}));
  EXPECT_EQ(c.packet(), "OK");
  const auto time = [&] {
    const auto text = from_hex(c.ask("qRcmd," + to_hex(std::string_view{"time"})).substr(1));
    EXPECT_EQ(c.packet(), "OK");
    return std::stoll(std::string(text->begin(), text->end()));
  };
  const auto before = time();
  EXPECT_EQ(c.ask("qRcmd," + to_hex(std::string_view{"run 5ms"})),
            "O" + to_hex(std::string_view{"running 5ms\n"}));
  EXPECT_EQ(c.packet(), "OK");
  EXPECT_EQ(time() - before, ms(5)) << "the core ran 5ms before the answer came";
  EXPECT_EQ(c.ask("qRcmd,zz"), "E01");
  c.ask("D");
  join();
  EXPECT_EQ(monitor.lines, (std::vector<std::string>{"pedal 3000", "time", "run 5ms", "time"}));
}

TEST_F(ServerTest, SecondClientIsRefusedWhileTheFirstStays) {
  start(ms(1));
  Client first(port);
  EXPECT_EQ(first.ask("qAttached"), "1");
  Client second(port);
  EXPECT_TRUE(second.closed());
  EXPECT_EQ(first.ask("qAttached"), "1");
  first.ask("D");
  join();
}

TEST_F(ServerTest, ClientDroppingMidRunLeavesTheRunToFinish) {
  start(ms(5000), /*wait=*/false);
  {
    Client c(port);
    EXPECT_EQ(c.ask("Z0,8000010,2"), "OK");
    c.send_raw(frame("c"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.packet(), "T05");
    c.send_raw(frame("c"));
    EXPECT_EQ(c.byte(), '+');
  } // gone without a word
  join();
  EXPECT_EQ(core.time, ms(5000));
  EXPECT_TRUE(core.breakpoints.empty());
}

TEST(Address, HostAndPort) {
  EXPECT_EQ(parse_address("3333")->host, "127.0.0.1");
  EXPECT_EQ(parse_address("3333")->port, 3333);
  EXPECT_EQ(parse_address("0.0.0.0:1234")->host, "0.0.0.0");
  EXPECT_EQ(parse_address("::1:1234")->host, "::1");
  for (const char *bad : {"", "x", ":33", "host:", "70000", "12ab"})
    EXPECT_FALSE(parse_address(bad)) << bad;
}

} // namespace
} // namespace gdbserver::testing
