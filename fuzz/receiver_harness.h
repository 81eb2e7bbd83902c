// Drives the serial frame receiver of a running native board with a program
// decoded from arbitrary bytes, and checks the receiver's promises after
// every byte. Used by the libFuzzer target (receiver_fuzz.cpp) and by the
// replay tests in tests/reliability.
//
// The program format is in receiver_program.h.
//
// Checks, just after each byte has been handled, after a hold-off ends,
// after an interrupt with no byte, at the end of every stretch of idle line
// and every millisecond while the USART2 handler is in the middle of
// something (the receiver's state changes only in that handler, so nothing
// can change between these points), whenever the handler is not in the
// middle of a byte:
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
//
// Idle line is played only as long as the receiver can tell it apart: its
// one sense of idle time is whether 20 ms passed between two handled bytes
// (and its read's 10 ms time-out, which runs inside the handler). So once
// every byte sent has been handled, any hold-off is over and the handler is
// idle, a stretch of idle line is cut 22 ms later when more is to be sent,
// and at once when nothing is (the program's last byte or interrupt is
// behind it). A 50 ms pause and a 22 ms one lead the receiver to the same
// states; the board time saved is most of what a long pause cost.
#pragma once

#include "receiver_program.h"

#include "vboard/board.h"
#include "vboard/chip.h"
#include "vboard/core.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace rxfuzz {

using vboard::Board;
using vboard::ms;
using vboard::Time;
using vboard::us;

inline constexpr unsigned kSlots = 11;    // BufferIn and Paket
inline constexpr unsigned kLastSlot = 10; // Rx_Limit
inline constexpr Time kIdleGap = ms(20);  // the receiver's idle-line restart
// Idle line past this, counted from the last byte handled, looks the same to
// the receiver as any longer stretch: the idle gap plus a tick of its clock
// and a margin.
inline constexpr Time kIdleSettled = kIdleGap + ms(2);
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
  Time played = 0;             // board time the program took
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
    for (std::size_t i = 0; i < kVarNames.size(); ++i) {
      const auto sym = b_.core().symbol(kVarNames[i]);
      if (!sym) throw std::runtime_error(std::string("firmware lacks ") + kVarNames[i]);
      vars_[i] = sym->address;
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
    decode(program, ops_);
    last_reaching_ = 0;
    for (std::size_t i = 0; i < ops_.size(); ++i)
      if (reaches_receiver(ops_[i].kind)) last_reaching_ = i + 1;
    pending_error_.reset();
    last_paket_ = {};
    last_flag_ = 0;
    sent_.clear();
    marks_.clear();
    mark_pos_ = 0;
    line_end_ = hold_end_ = b_.now();
    Outcome out;
    verdict_ = {};
    frames_checked_ = 0;
    start_ = b_.now();
    const Time budget_end = start_ + kBudget;
    for (op_ = 0; op_ < ops_.size() && verdict_.ok && b_.now() < budget_end; ++op_)
      step(ops_[op_]);
    if (verdict_.ok) quiesce();
    out.verdict = verdict_;
    for (unsigned j = 0; j < kSlots; ++j)
      out.paket[j] = var(Var::paket, j);
    out.flag = var(Var::paket_geldi_flag);
    out.index = var(Var::buffer_idx);
    out.bytes_sent = static_cast<unsigned>(sent_.size());
    out.frames_checked = frames_checked_;
    out.played = b_.now() - start_;
    tamper_ = nullptr;
    return out;
  }

private:
  // Simulated time one program may take; longer programs are cut there.
  static constexpr Time kBudget = ms(1500);
  // A byte is handled within microseconds of its stop bit (the handler waits
  // at most for a level-0 handler to finish); checks come this long after.
  static constexpr Time kHandled = us(60);
  // While the handler is busy (a read waiting for its time-out, a byte held
  // off), it is looked at again this often.
  static constexpr Time kBusyStep = ms(1);

  // The receiver's variables, looked up once by name.
  enum class Var : std::uint8_t {
    rx_byte,
    buffer_in,
    buffer_idx,
    rx_limit,
    paket,
    paket_geldi_flag,
  };
  static constexpr std::array<const char *, 6> kVarNames = {
      "Rx_Byte", "BufferIn", "BufferIdx", "Rx_Limit", "Paket", "PaketGeldiFlag"};

  void step(const Op &op) {
    switch (op.kind) {
    case OpKind::bytes:
      for (const std::uint8_t byte : op.bytes()) {
        send(byte, us(100) * op.arg);
        if (!verdict_.ok) break;
      }
      break;
    case OpKind::frame:
      frame(op);
      break;
    case OpKind::quiet:
      idle_until(b_.now() + us(200) * op.arg);
      break;
    case OpKind::hold: {
      const Time d = us(100) * op.arg;
      b_.hold_off_irq(vboard::irq::kUsart2, d);
      hold_end_ = std::max(hold_end_, b_.now() + d);
      mark(b_.now() + d + kHandled);
      break;
    }
    case OpKind::error:
      pending_error_ = (op.arg & 1U) != 0 ? ErrorKind::noise : ErrorKind::framing;
      break;
    case OpKind::timeout:
      b_.raise_stray_irq(vboard::irq::kUsart2);
      mark(b_.now() + kHandled);
      break;
    case OpKind::clear:
      write_var(Var::paket_geldi_flag, 0);
      last_flag_ = 0;
      break;
    case OpKind::pedal: {
      static constexpr std::uint16_t kLevels[] = {3000, 2000, 76, 50};
      b_.set_pedal(kLevels[op.arg & 3U]);
      break;
    }
    }
  }

  void frame(const Op &op) {
    const auto f = op.bytes();
    const Time quiet_from = std::max(line_end_, hold_end_);
    const Time first_start = send(f[0], us(200) * op.arg);
    const bool after_idle = first_start >= quiet_from + kIdleGap;
    for (std::size_t i = 1; i < f.size() && verdict_.ok; ++i)
      send(f[i], 0);
    if (!verdict_.ok || op.spoilt || !after_idle) return;

    // Received means: in Paket, flagged, and the receiver back at slot 0.
    advance_to(line_end_ + us(300));
    settle();
    if (!verdict_.ok) return;
    for (std::size_t j = 0; j < f.size(); ++j)
      if (var(Var::paket, j) != f[j])
        return fail("a well-formed frame after " + std::to_string(to_ms(first_start - quiet_from)) +
                    " ms of idle line was not received: Paket[" + std::to_string(j) +
                    "] = " + std::to_string(var(Var::paket, j)) + ", sent " + std::to_string(f[j]));
    if (var(Var::paket_geldi_flag) != 1U)
      return fail("a received frame did not raise PaketGeldiFlag");
    if (var(Var::buffer_idx) != 0U) return fail("BufferIdx is not 0 after a received frame");
    ++frames_checked_;
  }

  // Puts `byte` on the line after `gap` of idle line from the end of the
  // last one (or less, see idle_until); returns when its start bit began.
  Time send(std::uint8_t byte, Time gap) {
    idle_until(line_end_ + gap);
    const Time start = b_.now();
    if (!verdict_.ok) return start;
    if (pending_error_) {
      b_.serial_inject_error(vboard::SerialPort::usart2, *pending_error_ == ErrorKind::noise);
      pending_error_.reset();
    }
    b_.serial_send(vboard::SerialPort::usart2, std::span<const std::uint8_t>(&byte, 1), 0);
    sent_.push_back(byte);
    line_end_ = start + frame_time_;
    mark(line_end_ + kHandled);
    return start;
  }

  // Idle line until `t`, cut where more of it can make no difference to the
  // receiver: kIdleSettled after its last byte was handled (the line quiet,
  // any hold-off over, the handler idle) while the program has more for it,
  // and at that point itself once it has nothing more.
  void idle_until(Time t) {
    const Time keep = op_ < last_reaching_ ? kIdleSettled : 0;
    while (verdict_.ok && b_.now() < t) {
      const Time cut = std::max(line_end_, hold_end_) + keep;
      if (t <= cut) return advance_to(t);
      advance_to(cut);
      if (!verdict_.ok || !handler_busy()) return;
      advance_to(std::min(t, b_.now() + kBusyStep));
    }
  }

  // Runs the board to `t`, stopping to check the receiver at each mark: just
  // after a byte has had time to be handled, a hold-off ended or an
  // interrupt with no byte was raised (and again while the handler is busy),
  // and at `t`.
  // Each stop costs two stack switches of the native core, so there are no
  // more of them than that.
  void advance_to(Time t) {
    while (verdict_.ok && b_.now() < t) {
      b_.run_until(next_mark(t));
      check();
    }
  }
  // The first mark still ahead, or `limit` if it comes first.
  Time next_mark(Time limit) {
    while (mark_pos_ < marks_.size() && marks_[mark_pos_] <= b_.now())
      ++mark_pos_;
    return mark_pos_ < marks_.size() ? std::min(limit, marks_[mark_pos_]) : limit;
  }
  // Marks are kept in order; the passed ones are dropped when the list runs
  // dry, so a program's marks cost no allocation once the list has grown.
  void mark(Time t) {
    if (mark_pos_ == marks_.size()) {
      marks_.clear();
      mark_pos_ = 0;
    }
    const auto from = marks_.begin() + static_cast<std::ptrdiff_t>(mark_pos_);
    marks_.insert(std::upper_bound(from, marks_.end(), t), t);
  }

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
    // A handler still to run or in the middle of a byte is looked at again
    // once it is through, unless a stop is due by then anyway (a byte's
    // mark, the end of a hold-off).
    const Time recheck = b_.now() + kBusyStep;
    if (next_mark(recheck) == recheck && b_.now() >= hold_end_ && handler_busy()) mark(recheck);
    if (b_.chip().scs.active(kUsart2Exception)) return;
    if ((b_.peek(kUsart2Cr1) & kRxneie) == 0)
      return fail("USART2's receive interrupt is off outside its handler");
    const std::uint32_t idx = var(Var::buffer_idx);
    if (idx > kLastSlot) return fail("BufferIdx = " + std::to_string(idx) + ", past slot 10");
    if (var(Var::rx_limit) != kLastSlot) return fail("Rx_Limit changed");
    for (unsigned j = 0; j < kSlots; ++j) {
      const std::uint32_t v = var(Var::buffer_in, j);
      const bool may_hold = j < idx || (j == kLastSlot && idx == kLastSlot);
      if (v > 0xFFU || (!may_hold && v != 0U))
        return fail("BufferIn[" + std::to_string(j) + "] = " + std::to_string(v) +
                    " with BufferIdx " + std::to_string(idx));
    }
    std::array<std::uint32_t, kSlots> paket{};
    for (unsigned j = 0; j < kSlots; ++j)
      paket[j] = var(Var::paket, j);
    const std::uint32_t flag = var(Var::paket_geldi_flag);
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

  std::uint32_t var(Var v, std::size_t index = 0) const {
    const unsigned size = v == Var::rx_byte ? 1U : 4U;
    return b_.core().read_memory(vars_[static_cast<std::size_t>(v)] + index * size, size);
  }
  void write_var(Var v, std::uint32_t value) {
    b_.core().write_memory(vars_[static_cast<std::size_t>(v)], value, 4);
  }

  void fail(const std::string &what) {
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
  std::array<std::uint64_t, kVarNames.size()> vars_{};
  std::vector<Op> ops_;           // the program under way, decoded
  std::size_t op_ = 0;            // the operation under way
  std::size_t last_reaching_ = 0; // one past the last that reaches the receiver
  Verdict verdict_;
  unsigned frames_checked_ = 0;
  Time line_end_ = 0, hold_end_ = 0;
  std::optional<ErrorKind> pending_error_;
  std::array<std::uint32_t, kSlots> last_paket_{};
  std::uint32_t last_flag_ = 0;
  std::vector<std::uint8_t> sent_;
  std::vector<Time> marks_;  // times to stop and check, in order
  std::size_t mark_pos_ = 0; // the first not yet passed
  Time start_ = 0;           // of the program under way
  Time tamper_at_ = 0;
  std::function<void(Board &)> tamper_;
};

} // namespace rxfuzz
