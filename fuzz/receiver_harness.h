// Drives the serial frame receiver of a running native board with a program
// decoded from arbitrary bytes, and checks the receiver's promises after
// every byte. Used by the libFuzzer target (receiver_fuzz.cpp) and by the
// replay tests in tests/reliability.
//
// Program: a sequence of operations; the low three bits of an operation byte
// select it, the bytes after it are its arguments (missing ones read as 0).
//
//   0 bytes    n g b1..bn   1 + n%16 raw bytes, each after g x 100 us of idle line
//   1 frame    l c b0 p..   a frame after l x 200 us of quiet: byte 0, (c&15)%9 payload
//                           bytes, its length and checksum; with c & 0x10 the
//                           checksum is spoilt by XOR with the next byte | 1
//   2 quiet    q            q x 200 us of idle line (0 .. 51 ms)
//   3 hold     h            USART2's interrupt is held off for h x 100 us, as
//                           if a longer handler of its level ran: bytes that
//                           arrive meanwhile overrun
//   4 error    k            the next byte arrives with a noise (k odd) or
//                           framing (k even) error
//   5 time-out              USART2's interrupt is made pending with no byte
//                           waiting: the handler's read runs into its time-out
//   6 clear                 the consumer takes the frame: PaketGeldiFlag = 0
//   7 pedal    v            pedal level (it sets the pace of the control pass)
//
// Checks, just after each byte has been handled and at least every 5 ms,
// whenever the USART2 handler is not in the middle of a byte:
//   - the firmware runs, and USART2's receive interrupt is enabled;
//   - BufferIdx never passes the last usable slot (Rx_Limit, 10);
//   - BufferIn holds bytes only in the slots below the write index (and in
//     the last slot while it is At limit): no stale byte survives a frame;
//   - Paket changes only to a frame whose length byte is 3..11 and whose
//     checksum byte matches, that was sent as it stands (a contiguous run of
//     the bytes put on the line), and only over its own length;
//   - PaketGeldiFlag is 0 or 1 and rises only with such a frame in Paket;
//   - a well-formed frame sent after 20 ms or more of idle line (counted
//     from the last byte and the end of any hold-off) is received, whatever
//     came before.
// Writes outside BufferIn and Paket are AddressSanitizer's to catch.
#pragma once

#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/core.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rxfuzz {

using vboard::Board;
using vboard::ms;
using vboard::Time;
using vboard::us;

inline constexpr unsigned kSlots = 11;    // BufferIn and Paket
inline constexpr unsigned kLastSlot = 10; // Rx_Limit
inline constexpr Time kIdleGap = ms(20);  // the receiver's idle-line restart
inline constexpr int kUsart2Exception = 16 + vboard::irq::kUsart2;
inline constexpr std::uint32_t kUsart2Sr = 0x40004400, kUsart2Cr1 = 0x4000440C;
inline constexpr std::uint32_t kRxne = 1U << 5, kOre = 1U << 3, kRxneie = 1U << 5;

struct Verdict {
  bool ok = true;
  std::string what;
};

// What one program did, for the replay tests.
struct Outcome {
  Verdict verdict;
  std::array<std::uint32_t, kSlots> paket{};
  std::uint32_t flag = 0;
  std::uint32_t index = 0;
  unsigned bytes_sent = 0;
  unsigned frames_checked = 0; // well-formed frames after an idle gap, all received
};

// Boots `board` (once), lets the line rest, takes a snapshot, and then runs
// programs on it, one after another: each program starts from that
// snapshot, so no state leaks from one program into the next and a program
// that breaks a promise does so again when replayed alone.
class ReceiverHarness {
public:
  explicit ReceiverHarness(Board &board, std::uint16_t pedal = 3000) : b_(board) {
    b_.set_pedal(pedal);
    b_.set_steering(2000);
    // The start sequence is over once the receive interrupt is switched on.
    while ((b_.peek(kUsart2Cr1) & kRxneie) == 0) {
      if (b_.now() > ms(200) || b_.state() != vboard::RunState::running)
        throw std::runtime_error("the firmware did not finish its start sequence");
      b_.run_for(us(100));
    }
    frame_time_ = b_.chip().usart2.frame_time();
    for (const char *name : {"Rx_Byte", "BufferIn", "BufferIdx", "Rx_Limit", "Paket", "Rx_CRC",
                             "idex", "PaketGeldiFlag", "TimeOutRxFlag", "TimeOutRxTime"}) {
      const auto sym = b_.core().symbol(name);
      if (!sym) throw std::runtime_error(std::string("firmware lacks ") + name);
      vars_.push_back({name, sym->address});
    }
    // More than the receiver's idle gap of quiet line, so the first byte of
    // a program starts a frame as the first byte after power-on does.
    b_.run_for(kIdleGap + ms(1));
    start_state_ = b_.snapshot();
  }

  // For the tests of the harness itself: `fn` runs once, at the first check
  // at least `after` into the next program, before that check looks.
  void tamper_once(Time after, std::function<void(Board &)> fn) {
    tamper_at_ = after;
    tamper_ = std::move(fn);
  }

  Outcome run(std::span<const std::uint8_t> program) {
    b_.restore(start_state_);
    pending_error_.reset();
    last_paket_ = {};
    last_flag_ = 0;
    sent_.clear();
    marks_.clear();
    line_end_ = hold_end_ = b_.now();
    Outcome out;
    prog_ = program;
    pos_ = 0;
    verdict_ = {};
    frames_checked_ = 0;
    start_ = b_.now();
    const Time budget_end = start_ + kBudget;
    while (pos_ < prog_.size() && verdict_.ok && b_.now() < budget_end)
      step_program();
    if (verdict_.ok) quiesce();
    out.verdict = verdict_;
    for (unsigned j = 0; j < kSlots; ++j)
      out.paket[j] = var("Paket", j);
    out.flag = var("PaketGeldiFlag");
    out.index = var("BufferIdx");
    out.bytes_sent = static_cast<unsigned>(sent_.size());
    out.frames_checked = frames_checked_;
    tamper_ = nullptr;
    return out;
  }

private:
  // Simulated time one program may take; longer programs are cut there.
  static constexpr Time kBudget = ms(1500);
  // A byte is handled within microseconds of its stop bit (the handler waits
  // at most for a level-0 handler to finish); checks come this long after.
  static constexpr Time kHandled = us(60);
  // Checks at least this often when nothing is due.
  static constexpr Time kQuietStep = ms(5);

  struct Var {
    std::string_view name;
    std::uint64_t address;
  };

  std::uint8_t arg() { return pos_ < prog_.size() ? prog_[pos_++] : 0; }

  void step_program() {
    switch (arg() & 7U) {
    case 0: {
      const unsigned n = 1U + (arg() & 15U);
      const Time gap = us(100) * arg();
      for (unsigned i = 0; i < n && verdict_.ok; ++i)
        send(arg(), gap);
      break;
    }
    case 1:
      frame();
      break;
    case 2:
      advance_to(b_.now() + us(200) * arg());
      break;
    case 3: {
      const Time d = us(100) * arg();
      b_.hold_off_irq(vboard::irq::kUsart2, d);
      hold_end_ = std::max(hold_end_, b_.now() + d);
      mark(b_.now() + d + kHandled);
      break;
    }
    case 4:
      pending_error_ = (arg() & 1U) != 0 ? ErrorKind::noise : ErrorKind::framing;
      break;
    case 5:
      b_.raise_stray_irq(vboard::irq::kUsart2);
      break;
    case 6:
      write_var("PaketGeldiFlag", 0);
      last_flag_ = 0;
      break;
    case 7: {
      static constexpr std::uint16_t kLevels[] = {3000, 2000, 76, 50};
      b_.set_pedal(kLevels[arg() & 3U]);
      break;
    }
    }
  }

  void frame() {
    const Time lead = us(200) * arg();
    const std::uint8_t c = arg();
    const unsigned payload = (c & 15U) % 9U;
    const bool spoilt = (c & 0x10U) != 0;
    std::vector<std::uint8_t> f;
    f.push_back(arg());
    f.push_back(static_cast<std::uint8_t>(payload + 3U));
    for (unsigned i = 0; i < payload; ++i)
      f.push_back(arg());
    unsigned sum = 0;
    for (const std::uint8_t v : f)
      sum += v;
    auto check = static_cast<std::uint8_t>(sum & 0xFFU);
    if (spoilt) check = static_cast<std::uint8_t>(check ^ (arg() | 1U));
    f.push_back(check);

    const Time first_start = std::max(b_.now(), line_end_ + lead);
    const Time quiet_from = std::max(line_end_, hold_end_);
    const bool after_idle = first_start >= quiet_from + kIdleGap;
    send(f[0], first_start - line_end_);
    for (std::size_t i = 1; i < f.size() && verdict_.ok; ++i)
      send(f[i], 0);
    if (!verdict_.ok || spoilt || !after_idle) return;

    // Received means: in Paket, flagged, and the receiver back at slot 0.
    advance_to(line_end_ + us(300));
    settle();
    if (!verdict_.ok) return;
    for (std::size_t j = 0; j < f.size(); ++j)
      if (var("Paket", j) != f[j])
        return fail("a well-formed frame after " + std::to_string(to_ms(first_start - quiet_from)) +
                    " ms of idle line was not received: Paket[" + std::to_string(j) +
                    "] = " + std::to_string(var("Paket", j)) + ", sent " + std::to_string(f[j]));
    if (var("PaketGeldiFlag") != 1U) return fail("a received frame did not raise PaketGeldiFlag");
    if (var("BufferIdx") != 0U) return fail("BufferIdx is not 0 after a received frame");
    ++frames_checked_;
  }

  void send(std::uint8_t byte, Time gap) {
    const Time start = std::max(b_.now(), line_end_ + gap);
    advance_to(start);
    if (!verdict_.ok) return;
    if (pending_error_) {
      b_.serial_inject_error(vboard::SerialPort::usart2, *pending_error_ == ErrorKind::noise);
      pending_error_.reset();
    }
    b_.serial_send(vboard::SerialPort::usart2, std::span<const std::uint8_t>(&byte, 1), 0);
    sent_.push_back(byte);
    line_end_ = b_.now() + frame_time_;
    mark(line_end_ + kHandled);
  }

  // Runs the board to `t`. It stops to check the receiver just after each
  // byte has had time to be handled (and just after a hold-off ends), and
  // at least every kQuietStep in between. Each stop costs two stack switches
  // of the native core, so there are no more of them than that.
  void advance_to(Time t) {
    while (verdict_.ok && b_.now() < t) {
      while (!marks_.empty() && marks_.front() <= b_.now())
        marks_.pop_front();
      Time next = std::min(t, b_.now() + kQuietStep);
      if (!marks_.empty()) next = std::min(next, marks_.front());
      b_.run_until(next);
      check();
    }
  }
  void mark(Time t) { marks_.insert(std::upper_bound(marks_.begin(), marks_.end(), t), t); }

  // Runs until the USART2 handler is neither running nor pending.
  void settle() {
    const Time limit = b_.now() + ms(40);
    while (verdict_.ok && handler_busy()) {
      if (b_.now() > limit) return fail("the USART2 handler never finishes");
      advance_to(b_.now() + us(100));
    }
  }

  bool handler_busy() {
    return b_.chip().scs.active(kUsart2Exception) || b_.chip().scs.pending(kUsart2Exception);
  }

  void check() {
    if (tamper_ && b_.now() >= start_ + tamper_at_) {
      tamper_(b_);
      tamper_ = nullptr;
    }
    if (b_.state() != vboard::RunState::running)
      return fail("the firmware stopped in " + std::string(vboard::to_string(b_.state())));
    if (b_.chip().scs.active(kUsart2Exception)) return; // in the middle of a byte
    if ((b_.peek(kUsart2Cr1) & kRxneie) == 0)
      return fail("USART2's receive interrupt is off outside its handler");
    const std::uint32_t idx = var("BufferIdx");
    if (idx > kLastSlot) return fail("BufferIdx = " + std::to_string(idx) + ", past slot 10");
    if (var("Rx_Limit") != kLastSlot) return fail("Rx_Limit changed");
    for (unsigned j = 0; j < kSlots; ++j) {
      const std::uint32_t v = var("BufferIn", j);
      const bool may_hold = j < idx || (j == kLastSlot && idx == kLastSlot);
      if (v > 0xFFU || (!may_hold && v != 0U))
        return fail("BufferIn[" + std::to_string(j) + "] = " + std::to_string(v) +
                    " with BufferIdx " + std::to_string(idx));
    }
    std::array<std::uint32_t, kSlots> paket{};
    for (unsigned j = 0; j < kSlots; ++j)
      paket[j] = var("Paket", j);
    const std::uint32_t flag = var("PaketGeldiFlag");
    if (flag > 1U) return fail("PaketGeldiFlag = " + std::to_string(flag));
    const bool rose = flag == 1U && last_flag_ == 0U;
    if (paket != last_paket_ || rose) {
      check_published(paket, rose);
      last_paket_ = paket;
    }
    last_flag_ = flag;
  }

  void check_published(const std::array<std::uint32_t, kSlots> &p, bool rose) {
    const std::string why = rose ? "PaketGeldiFlag rose" : "Paket changed";
    const std::uint32_t len = p[1];
    if (len < 3U || len > kSlots)
      return fail(why + " to a frame with length byte " + std::to_string(len) + ": " + dump(p));
    std::uint32_t sum = 0;
    for (std::uint32_t j = 0; j + 1 < len; ++j)
      sum += p[j];
    if ((sum & 0xFFU) != p[len - 1])
      return fail(why + " to a frame whose checksum does not match: " + dump(p));
    for (std::uint32_t j = len; j < kSlots; ++j)
      if (p[j] != last_paket_[j])
        return fail(why + ": slot " + std::to_string(j) +
                    " beyond the frame's length changed: " + dump(p));
    const auto frame = std::span(p).first(len);
    const auto hit = std::search(sent_.begin(), sent_.end(), frame.begin(), frame.end(),
                                 [](std::uint8_t s, std::uint32_t q) { return s == q; });
    if (hit == sent_.end())
      return fail(why + " to a frame that was never sent as such: " + dump(p));
  }

  // Lets everything in flight land: the line goes quiet, a hold-off ends,
  // the handler finishes. The receiver must have drained the port.
  void quiesce() {
    b_.hold_off_irq(vboard::irq::kUsart2, 0);
    hold_end_ = std::min(hold_end_, b_.now());
    advance_to(std::max(b_.now(), line_end_) + ms(1));
    settle();
    if (!verdict_.ok) return;
    if ((b_.peek(kUsart2Sr) & (kRxne | kOre)) != 0U)
      fail("USART2 still holds a byte or an overrun after the line went quiet");
  }

  std::uint32_t var(std::string_view name, std::size_t index = 0) const {
    for (const auto &v : vars_)
      if (v.name == name)
        return b_.core().read_memory(v.address + index * (name == "Rx_Byte" ? 1U : 4U),
                                     name == "Rx_Byte" ? 1U : 4U);
    return 0;
  }
  void write_var(std::string_view name, std::uint32_t value) {
    for (const auto &v : vars_)
      if (v.name == name) b_.core().write_memory(v.address, value, 4);
  }

  void fail(std::string what) {
    if (!verdict_.ok) return;
    verdict_ = {false,
                what + " (" + std::to_string(to_ms(b_.now() - start_)) + " ms into the program)"};
  }
  static std::string dump(const std::array<std::uint32_t, kSlots> &p) {
    std::string s;
    for (const std::uint32_t v : p)
      s += std::to_string(v) + " ";
    return s;
  }
  static double to_ms(Time t) { return static_cast<double>(t) / static_cast<double>(ms(1)); }

  enum class ErrorKind { framing, noise };

  Board &b_;
  vboard::Snapshot start_state_; // every program starts here
  Time frame_time_ = 0;
  std::vector<Var> vars_;
  std::span<const std::uint8_t> prog_;
  std::size_t pos_ = 0;
  Verdict verdict_;
  unsigned frames_checked_ = 0;
  Time line_end_ = 0, hold_end_ = 0;
  std::optional<ErrorKind> pending_error_;
  std::array<std::uint32_t, kSlots> last_paket_{};
  std::uint32_t last_flag_ = 0;
  std::vector<std::uint8_t> sent_;
  std::deque<Time> marks_; // times to stop and check, in order
  Time start_ = 0;         // of the program under way
  Time tamper_at_ = 0;
  std::function<void(Board &)> tamper_;
};

} // namespace rxfuzz
