// The product image on a board with the engine back-end, held against the
// Unicorn-based reference instruction by instruction. The board runs one
// step at a time through its debugging interface (an instruction, or an
// exception entry); a tap in front of every model on the bus records each
// peripheral and System Control Space access with its value; the reference
// (product_follower.h) follows: at every exception entry and return, and at
// least every `checkpoint` instructions, it runs exactly the instructions
// the engine retired since the last such point, answering its peripheral
// reads from the recorded ones, and every register, the flags, FPSCR, the
// RAM it stored to and the accesses it made are compared. After an entry
// or a return the engine's state (and the frame it stacked) is copied in:
// entry and return are the board's own logic, not what the reference checks.
#pragma once

#include "bus_taps.h"
#include "product_follower.h"
#include "product_state.h"

#include "vboard/board.h"
#include "vboard/bus.h"
#include "vboard/chip.h"
#include "vboard/emulated_core.h"

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace product_lockstep {

struct Options {
  // Registers are compared at least this often (and at every entry and return).
  std::uint64_t checkpoint = 5000;
  // All of RAM is compared at least this often.
  std::uint64_t ram_checkpoint = 200000;
  // From this retired count on, compare after every instruction (and all of
  // RAM each time): to find the instruction a coarser run saw the two part at.
  std::optional<std::uint64_t> fine_from;
  // The instruction at an address in words, for the report (may be empty).
  std::function<std::string(std::uint32_t)> disassemble;
};

struct Figures {
  std::uint64_t checked = 0; // instructions the reference ran and agreed with
  // The engine's alone: the rest of an IT block an exception cut or returned
  // into (the reference can neither stop nor resume inside one), and a
  // handler's first instruction run in the step that entered it.
  std::uint64_t unchecked = 0;
  std::uint64_t entries = 0, returns = 0, syncs = 0, accesses = 0;
};

class Lockstep final : public vboard::EmulatedObserver {
public:
  Lockstep(vboard::Board &board, Options options)
      : core_(dynamic_cast<vboard::EmulatedCore &>(board.core())), debug_(core_),
        options_(std::move(options)), taps_(board.chip().bus, log_), follower_(read_flash(debug_)) {
    core_.set_observer(this);
    now_ = read_engine();
    copy_all_ram();
    follower_.load(now_);
    synced_ = now_;
  }
  ~Lockstep() override { core_.set_observer(nullptr); }
  Lockstep(const Lockstep &) = delete;
  Lockstep &operator=(const Lockstep &) = delete;

  // Runs the board to `t`, the reference following. False once they part
  // (mismatch() says where and how).
  bool run_until(vboard::Time t) {
    while (mismatch_.empty() && debug_.now() < t) {
      const std::uint64_t before = debug_.retired();
      entered_ = returned_ = false;
      debug_.resume(t, true);
      const std::uint64_t n = debug_.retired() - before;
      const Regs prev = now_;
      now_ = read_engine();
      if (entered_ && !returned_ && n > 0 && entered_after_instructions(prev))
        boundary(before_entry(), n, true);
      else if (returned_ || entered_)
        boundary(returned_ ? pre_return_ : prev, n);
      else if (n > 0)
        retired(n, prev);
      else
        no_instruction();
      if (clean(now_)) {
        clean_skipped_ = skipped_;
        clean_pending_ = pending_;
        clean_state_ = now_;
        clean_log_ = log_.size();
      }
    }
    return mismatch_.empty();
  }

  // Something outside the firmware wrote its RAM (a scenario setting a
  // variable): the reference catches up, then takes the engine's RAM.
  void ram_written_from_outside() {
    if (!desynced_ && pending_ > 0 && clean(now_)) sync(now_, false);
    if (!mismatch_.empty()) return;
    if (clean(now_)) {
      copy_all_ram();
      log_.clear();
    } else {
      desynced_ = true;
    }
  }

  // The end of the run: the reference catches up, and all of RAM is compared.
  void finish() {
    if (!mismatch_.empty()) return;
    if (desynced_ || !clean(now_)) {
      figures_.unchecked += pending_;
      pending_ = skipped_ = 0;
      return;
    }
    ram_since_ = options_.ram_checkpoint;
    sync(now_, false);
  }

  // The reference's flash, to plant a fault in it (the tests of this check).
  void patch_reference(std::uint32_t address, std::uint16_t halfword) {
    follower_.patch(address, halfword);
  }

  const std::string &mismatch() const { return mismatch_; }
  // The retired count of the last point where the two agreed.
  std::uint64_t last_agreed() const { return last_agreed_; }
  const Figures &figures() const { return figures_; }
  std::uint64_t retired() const { return debug_.retired(); }

  // EmulatedObserver.
  void on_block(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void on_entry(int, bool) override {
    entered_ = true;
    ++figures_.entries;
  }
  void on_return(int) override {
    // Called with the returning instruction retired, before the unstacking.
    returned_ = true;
    ++figures_.returns;
    pre_return_ = read_engine();
  }
  void on_access(std::uint32_t, bool) override { ++figures_.accesses; }

private:
  static std::vector<std::uint8_t> read_flash(const vboard::Debuggable &d) {
    std::vector<std::uint8_t> f(kFlashSize);
    if (!d.read_bytes(kFlashBase, f)) throw std::runtime_error("lockstep: cannot read the flash");
    return f;
  }

  Regs read_engine() const {
    Regs g{};
    for (unsigned i = 0; i < dreg::kCount; ++i)
      debug_.read_register(i, g[i]);
    return g;
  }

  // An exception entry or return (or both: a tail-chain) in this step;
  // `before` is the state the reference must reach first.
  void boundary(const Regs &before, std::uint64_t n, bool instructions_first = false) {
    // Instructions after an entry in the same step (an injected fault is
    // entered and the handler's first instruction runs): the reference
    // cannot start from the state between them, so it picks up later.
    const std::uint64_t after = entered_ && !returned_ && !instructions_first ? n : 0;
    pending_ += n - after;
    if (desynced_) {
      figures_.unchecked += pending_;
    } else if (clean(before)) {
      sync(before, returned_, entered_ && !returned_ && after == 0 ? stacked() : Span{0, 0});
    } else {
      // Cut inside an IT block: the reference goes as far as the block's
      // start; the rest of the block is the engine's alone, and so are its
      // peripheral accesses.
      const std::uint64_t rest = pending_ - clean_pending_;
      pending_ = clean_pending_;
      skipped_ = clean_skipped_;
      log_.resize(clean_log_);
      sync(clean_state_, false, entered_ && !returned_ && after == 0 ? stacked() : Span{0, 0});
      figures_.unchecked += rest;
      desynced_ = true;
    }
    if (!mismatch_.empty()) return;
    pending_ = skipped_ = 0;
    // The frames on the stack, for the FP registers stacked into them later.
    if (entered_ && !returned_) {
      for (const Frame &f : frames_)
        if (f.fp) copy_ram(f.sp + 0x20U, 0x48U); // stacked on the way in, if owed
      // (After > 0: the frame is not known; the resync takes all of RAM.)
      const std::uint32_t sp = now_[dreg::kSp];
      const bool fp = after == 0 && (now_[dreg::kLr] & 0x10U) == 0;
      if (after == 0) copy_ram(sp, fp ? 0x68U : 0x20U);
      frames_.push_back({sp, fp});
    } else if (returned_ && !entered_ && !frames_.empty()) {
      frames_.pop_back();
    }
    if (after > 0) {
      figures_.unchecked += after;
      desynced_ = true;
      return;
    }
    if (!clean(now_)) {
      desynced_ = true; // a return into an IT block: the reference picks up after it
      return;
    }
    if (desynced_) resync();
    follower_.load(now_);
    synced_ = now_;
  }

  // A step ends in the handler of an exception due right after its
  // instruction: the entry came after the instruction when the frame's
  // return address is not where the step started (an injected fault is
  // entered before the handler's first instruction runs, and stacks the
  // address the step started at).
  bool entered_after_instructions(const Regs &prev) const {
    const Frame8 f = frame();
    return f.ok && f.words[6] != prev[dreg::kPc];
  }

  struct Frame8 {
    bool ok = false;
    std::uint32_t address = 0;
    std::array<std::uint32_t, 8> words{};
  };
  // The basic frame the last entry stacked, on the stack EXC_RETURN names.
  Frame8 frame() const {
    Frame8 f;
    const bool on_psp = (now_[dreg::kLr] & 0x4U) != 0;
    f.address = on_psp ? now_[dreg::kPsp] : now_[dreg::kMsp];
    std::array<std::uint8_t, 32> bytes{};
    f.ok = debug_.read_bytes(f.address, bytes);
    std::memcpy(f.words.data(), bytes.data(), bytes.size());
    return f;
  }

  // The state just before the entry, from the engine's state after it and
  // the frame: what the reference must reach by running the step's
  // instructions.
  Regs before_entry() const {
    const Frame8 f = frame();
    const std::uint32_t exc_return = now_[dreg::kLr];
    const bool fp = (exc_return & 0x10U) == 0, on_psp = (exc_return & 0x4U) != 0;
    const std::uint32_t xpsr = f.words[7];
    Regs g = now_;
    for (unsigned i = 0; i < 4; ++i)
      g[dreg::kR0 + i] = f.words[i];
    g[12] = f.words[4];
    g[dreg::kLr] = f.words[5];
    g[dreg::kPc] = f.words[6];
    g[dreg::kXpsr] = xpsr & ~(1U << 9); // bit 9: the frame's alignment pad
    const std::uint32_t sp = f.address + (fp ? 0x68U : 0x20U) + ((xpsr >> 9) & 1U) * 4U;
    g[on_psp ? dreg::kPsp : dreg::kMsp] = sp;
    g[dreg::kSp] = sp;
    g[dreg::kControl] = (now_[dreg::kControl] & ~6U) | (on_psp ? 2U : 0U) | (fp ? 4U : 0U);
    return g;
  }

  using Span = std::pair<std::uint32_t, std::uint32_t>;
  // The frame the entry of this step stacked.
  Span stacked() const { return {now_[dreg::kSp], (now_[dreg::kLr] & 0x10U) == 0 ? 0x68U : 0x20U}; }

  void retired(std::uint64_t n, const Regs &prev) {
    pending_ += n;
    // An instruction of an IT block whose condition failed: the reference
    // does not count it.
    if (!clean(prev) && !condition_passed(prev)) ++skipped_;
    if (!clean(now_)) return;
    if (desynced_) {
      figures_.unchecked += pending_;
      pending_ = skipped_ = 0;
      resync();
      follower_.load(now_);
      synced_ = now_;
      return;
    }
    const bool fine = options_.fine_from && debug_.retired() > *options_.fine_from;
    if (fine || pending_ >= options_.checkpoint) sync(now_, false);
  }

  // No instruction retired and no exception: waiting, or the lazy stacking
  // of an FP context into a frame (before the first FP instruction of a
  // handler). The reference catches up, then takes the stacked registers.
  void no_instruction() {
    if (frames_.empty()) return;
    if (!desynced_ && pending_ > 0 && clean(now_)) sync(now_, false);
    for (const Frame &f : frames_)
      if (f.fp) copy_ram(f.sp + 0x20U, 0x48U);
  }

  // The reference runs the pending instructions; then every register and
  // what it stored are compared with `expected`.
  // `frame`: RAM an exception entry has just stacked (address, length),
  // copied in from the engine once the reference has run.
  void sync(const Regs &expected, bool at_return,
            std::pair<std::uint32_t, std::uint32_t> frame = {0, 0}) {
    ++figures_.syncs;
    const std::uint32_t from = synced_[dreg::kPc];
    const std::uint64_t count = pending_;
    Follower::End end = follower_.run(count - skipped_, log_);
    const Regs got = follower_.state();
    if (frame.second != 0) copy_ram(frame.first, frame.second);
    std::string d;
    if (end.error != UC_ERR_OK)
      d += fmt::format("  the reference stopped: {}\n", uc_strerror(end.error));
    if (!end.problem.empty()) d += "  " + end.problem + "\n";
    // At a return the reference must stop on the exception return (8, or 3:
    // a prefetch abort at the EXC_RETURN address when its cached mode is stale).
    const bool returned = end.interrupt == 8 || end.interrupt == 3;
    if (at_return && !returned)
      d += "  the engine returned from the exception, the reference did not\n";
    else if (!at_return && end.interrupt >= 0)
      d += fmt::format("  the reference raised exception {}\n", end.interrupt);
    if (!log_.empty())
      d += fmt::format("  the engine made {} more peripheral accesses, the first a {}\n",
                       log_.size(), describe(log_.front()));
    d += registers(expected, got, at_return);
    d += stores();
    ram_since_ += count;
    const bool fine = options_.fine_from && debug_.retired() > *options_.fine_from;
    if (fine || ram_since_ >= options_.ram_checkpoint) {
      ram_since_ = 0;
      d += all_ram();
    }
    log_.clear();
    pending_ = skipped_ = 0;
    if (!d.empty()) {
      mismatch_ = report(from, count, expected, got, d);
      return;
    }
    figures_.checked += count;
    last_agreed_ = debug_.retired();
    synced_ = expected;
  }

  std::string stores() {
    std::string d;
    for (const auto &[address, size] : follower_.take_stores()) {
      const std::span<std::uint8_t> mine = follower_.ram(address, size);
      std::array<std::uint8_t, 8> theirs{};
      if (mine.empty() || size > theirs.size() ||
          !debug_.read_bytes(address, std::span(theirs.data(), size)))
        continue;
      if (std::memcmp(mine.data(), theirs.data(), size) != 0 && d.size() < 2000)
        d += fmt::format("  memory {:08x} ({} bytes): engine {}, reference {}\n", address, size,
                         hex(theirs.data(), size), hex(mine.data(), size));
    }
    return d;
  }

  std::string all_ram() {
    std::string d;
    const auto check = [&](std::uint32_t base, std::span<std::uint8_t> mine) {
      std::vector<std::uint8_t> theirs(mine.size());
      if (!debug_.read_bytes(base, theirs)) return;
      for (std::size_t i = 0; i < mine.size(); i += 4) {
        if (std::memcmp(&mine[i], &theirs[i], 4) == 0) continue;
        if (d.size() < 2000)
          d += fmt::format("  memory {:08x}: engine {}, reference {}\n", base + i,
                           hex(&theirs[i], 4), hex(&mine[i], 4));
      }
    };
    check(kSramBase, follower_.sram());
    check(kCcmBase, follower_.ccm());
    return d;
  }

  // Where the run parted: the instructions the reference ran (the first
  // one's address, symbol and bytes), the state before them, what differs.
  std::string report(std::uint32_t from, std::uint64_t count, const Regs &engine,
                     const Regs &reference, const std::string &d) const {
    std::array<std::uint8_t, 4> bytes{};
    debug_.read_bytes(from, bytes);
    std::uint16_t first = 0, second = 0;
    std::memcpy(&first, &bytes[0], 2);
    std::memcpy(&second, &bytes[2], 2);
    const bool wide = (first >> 11) >= 0x1D;
    std::string where;
    if (const auto *sym = core_.image().symbol_at(from))
      where = fmt::format(" ({}+{:#x})", sym->name, from - sym->address);
    const std::string text = options_.disassemble ? options_.disassemble(from) : std::string{};
    return fmt::format("instructions retired: {}\n"
                       "{} instruction{} from {:08x}{}, the first: {}{}\n"
                       "  state before:\n    {}\n"
                       "  engine after:\n    {}\n"
                       "  reference after:\n    {}\n"
                       "  engine against reference:\n{}",
                       debug_.retired(), count, count == 1 ? "" : "s", from, where,
                       wide ? fmt::format("{:04x} {:04x}", first, second)
                            : fmt::format("{:04x}", first),
                       text.empty() ? "" : "  " + text, state_text(synced_), state_text(engine),
                       state_text(reference), d);
  }

  void copy_ram(std::uint32_t address, std::uint32_t length) {
    const std::span<std::uint8_t> mine = follower_.ram(address, length);
    if (!mine.empty()) debug_.read_bytes(address, mine);
  }
  void copy_all_ram() {
    debug_.read_bytes(kSramBase, follower_.sram());
    debug_.read_bytes(kCcmBase, follower_.ccm());
  }
  // After instructions the reference could not run: it takes the engine's
  // RAM as it is; their peripheral accesses are dropped.
  void resync() {
    desynced_ = false;
    copy_all_ram();
    log_.clear();
    follower_.take_stores();
  }

  vboard::EmulatedCore &core_;
  vboard::Debuggable &debug_;
  Options options_;
  std::deque<Access> log_;
  BusTaps taps_;
  Follower follower_;

  Regs now_{}, pre_return_{}, synced_{}, clean_state_{};
  // Instructions the engine retired since the reference last stopped, and
  // the ones an IT block skipped among them (the reference does not count
  // those).
  std::uint64_t pending_ = 0, skipped_ = 0, clean_pending_ = 0, clean_skipped_ = 0, ram_since_ = 0,
                last_agreed_ = 0;
  bool entered_ = false, returned_ = false, desynced_ = false;
  struct Frame {
    std::uint32_t sp;
    bool fp;
  };
  std::vector<Frame> frames_;
  std::size_t clean_log_ = 0;
  std::string mismatch_;
  Figures figures_;
};

} // namespace product_lockstep
