// The run loop: fetch the decoded instruction, apply its condition (IT
// block), price it, run its handler, retire it or stop.
#include "engine.h"

#include <algorithm>

namespace vboard::engine {

Engine::Engine() : cache_(m_.mem) {
  m_.mem.set_cache(&cache_);
  m_.mem.set_cycles(&m_.cycles, &m_.cfg.apb1_cycles, &m_.cfg.apb2_cycles);
  m_.flash.reset();
}

void Engine::map_flash(std::uint8_t *p, std::uint32_t size) {
  m_.mem.map_flash(p, size);
  flash_size_ = size;
  cache_.resize(size, sram_size_);
  cache_.clear();
}
void Engine::map_sram(std::uint8_t *p, std::uint32_t size) {
  m_.mem.map_sram(p, size);
  sram_size_ = size;
  cache_.resize(flash_size_, size);
  cache_.clear();
}
void Engine::map_ccm(std::uint8_t *p, std::uint32_t size) { m_.mem.map_ccm(p, size); }

void Engine::configure(const SystemConfig &cfg) {
  m_.cfg = cfg;
  m_.flash.configure(cfg.flash_acr);
}

bool Engine::write_memory(std::uint32_t addr, const void *data, std::uint32_t len) {
  std::uint8_t *p = m_.mem.host(addr, len);
  if (p == nullptr) return false;
  std::memcpy(p, data, len);
  cache_.invalidate(addr, len);
  return true;
}

bool Engine::at_breakpoint(std::uint32_t pc) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), pc) != breakpoints_.end();
}

// The Op for `pc` (decoded on first use), or nullptr where nothing can be
// fetched; `page` and `page_tag` remember the last page looked up.
inline Op *Engine::op_at(std::uint32_t pc, DecodeCache::Page *&page, std::uint32_t &page_tag) {
  if ((pc >> DecodeCache::kPageShift) != page_tag) [[unlikely]] {
    page = cache_.page(pc);
    page_tag = page != nullptr ? pc >> DecodeCache::kPageShift : ~0U;
  }
  if (page == nullptr) return nullptr;
  Op *op = &page->ops[(pc & (DecodeCache::kPageBytes - 1)) >> 1];
  if (op->fn == nullptr && !cache_.fill(pc, *op)) [[unlikely]]
    return nullptr;
  return op;
}

// Wait states to fetch the instruction at `pc` from flash (or its alias).
// Inline: with wait states on it runs for every instruction, and mostly
// finds the line just fetched.
[[gnu::always_inline]] inline std::uint32_t Engine::fetch_stalls(std::uint32_t pc,
                                                                 std::uint32_t len, bool refill) {
  const std::uint32_t off = pc & 0x00FFFFFFU;
  if (off < flash_size_ && (pc >> 24 == 0x08 || pc >> 24 == 0))
    return m_.flash.fetch(off, len, refill);
  return 0;
}

// The fast path: every instruction it runs is priced, counted and retired
// exactly as the careful loop in execute() does, but it leaves out what
// cannot happen in a plain run outside an IT block (breakpoints,
// watchpoints, single steps, failed conditions), keeps the PC in a register
// and looks at the flow only when a handler says it may have changed
// (kFlowed: branches, IT, PC writes; kBranched, a plain branch taken, goes
// straight to its target). It hands back to the careful loop (Fast::careful)
// without running the instruction at `pc` whenever that one needs more: the
// budget is used up, nothing can be fetched there, an IT block starts, or T
// is clear.
template <bool FetchTiming>
Engine::Fast Engine::run_fast(std::uint32_t &pc_io, bool &refill_io, DecodeCache::Page *&page,
                              std::uint32_t &page_tag) {
  Machine &m = m_;
  // Locals, so that they stay in registers across the handlers' calls.
  std::uint32_t pc = pc_io;
  bool refill = refill_io;
  Fast result = Fast::careful;
  m.branched = false;
  Op *op = op_at(pc, page, page_tag);
  if (op != nullptr) {
    for (;;) {
      if (m.cycles >= end_) [[unlikely]]
        break;
      const std::uint32_t at = pc;
      m.pc = at;
      m.st.r[15] = at + 4;
      const std::uint32_t len = op->len;
      std::uint64_t c = op->cycles;
      if constexpr (FetchTiming) c += fetch_stalls(at, len, refill);
      // The refill after a taken branch: a 32-bit target at a halfword
      // address needs two fetches before it can issue.
      if (refill) [[unlikely]]
        c += (len == 4 && (at & 2U)) ? 3U : 2U;
      const std::uint64_t before = m.cycles;
      m.cycles = before + c;
      Status s = op->fn(m, *op);
      if (s != kNext) [[unlikely]] {
        if (s == kBranched) {
          // A plain branch taken: nothing else to look at.
          ++m.icount;
          refill = true;
          pc = m.next_pc;
          m.branched = false;
          op = op_at(pc, page, page_tag);
          if (op == nullptr) break;
          continue;
        }
        if (s == kFault) {
          m.cycles = before;
          result = Fast::stopped;
          break;
        }
        if (op->flags & kWritesPc) {
          const std::uint32_t target = m.st.r[15];
          if (op->flags & kAluWritePc)
            m.branch(target);
          else if (m.bx(target) == kStopAfter)
            s = kStopAfter;
        }
        if (s == kFlowed) s = kNext;
        ++m.icount;
        refill = m.branched;
        pc = m.branched ? m.next_pc : at + len;
        m.branched = false;
        if (s == kStopAfter) {
          result = Fast::stopped;
          break;
        }
        if (m.st.itstate != 0 || !m.st.thumb) break;
        if (refill) {
          op = op_at(pc, page, page_tag);
          if (op == nullptr) break;
          continue;
        }
      } else {
        ++m.icount;
        refill = false;
        pc = at + len;
      }
      // Straight on: the next Op is beside this one, unless it is not
      // decoded yet or this one was the page's last (an empty Op either way).
      op += len >> 1;
      if (op->fn == nullptr) [[unlikely]] {
        op = op_at(pc, page, page_tag);
        if (op == nullptr) break;
      }
    }
  }
  pc_io = pc;
  refill_io = refill;
  return result;
}

Stop Engine::execute(std::uint64_t max_cycles, bool single) {
  Machine &m = m_;
  m.stop = Stop{};
  end_ = m.cycles + max_cycles;
  std::uint32_t pc = m.st.r[15] & ~1U;
  bool first = true;
  // The page of the last instruction, so that straight-line code finds its
  // Op with one compare.
  std::uint32_t page_tag = ~0U;
  DecodeCache::Page *page = nullptr;

  const auto finish = [&m](std::uint32_t at) {
    m.st.r[15] = at;
    return m.stop;
  };

  // Fixed for the run: whether fetches cost wait states, whether any
  // breakpoint is set.
  const bool fetch_timing = m.flash.latency() != 0;
  const bool breakpoints = !breakpoints_.empty();
  // Nothing to look at between instructions but the budget: the fast path
  // runs everything outside IT blocks.
  const bool plain = !single && !breakpoints && !m.mem.watching();
  bool refill = refill_;

  for (;;) {
    if (plain && m.st.itstate == 0 && m.st.thumb) {
      const Fast f = fetch_timing ? run_fast<true>(pc, refill, page, page_tag)
                                  : run_fast<false>(pc, refill, page, page_tag);
      if (f == Fast::stopped) {
        refill_ = refill;
        return finish(pc);
      }
    }
    if (m.cycles >= end_) [[unlikely]] {
      m.stop.reason = StopReason::budget;
      m.stop.pc = pc;
      refill_ = refill;
      return finish(pc);
    }
    if ((pc >> DecodeCache::kPageShift) != page_tag) [[unlikely]] {
      page = cache_.page(pc);
      page_tag = page != nullptr ? pc >> DecodeCache::kPageShift : ~0U;
    }
    Op *op = nullptr;
    if (page != nullptr) [[likely]] {
      op = &page->ops[(pc & (DecodeCache::kPageBytes - 1)) >> 1];
      if (op->fn == nullptr && !cache_.fill(pc, *op)) op = nullptr;
    }
    if (op == nullptr || !m.st.thumb || breakpoints) [[unlikely]] {
      m.pc = pc;
      if (op == nullptr) {
        m.fault(FaultKind::fetch_bus, pc);
        refill_ = refill;
        return finish(pc);
      }
      if (!m.st.thumb) {
        m.fault(FaultKind::invstate);
        refill_ = refill;
        return finish(pc);
      }
      if (!first && at_breakpoint(pc)) {
        m.stop.reason = StopReason::breakpoint;
        m.stop.pc = pc;
        refill_ = refill;
        return finish(pc);
      }
    }
    first = false;

  straight_on:
    m.pc = pc;
    m.branched = false;
    m.st.r[15] = pc + 4;

    const std::uint32_t it = m.st.itstate;
    const std::uint64_t before = m.cycles;
    std::uint64_t c = op->cycles;
    if (fetch_timing || refill) [[unlikely]] {
      if (fetch_timing) c += fetch_stalls(pc, op->len, refill);
      // The refill after a taken branch: a 32-bit target at a halfword
      // address needs two fetches before it can issue.
      if (refill) c += (op->len == 4 && (pc & 2U)) ? 3U : 2U;
    }

    const std::uint32_t len = op->len;
    Status s = kNext;
    if (it == 0) [[likely]] {
      m.cycles += c;
      s = op->fn(m, *op);
      if (s == kFlowed || s == kBranched) s = kNext;
    } else {
      const bool exec = m.condition(it >> 4);
      // A failed condition retires the instruction as a NOP: one cycle.
      m.cycles += exec ? c : c - op->cycles + 1U;
      if (exec) s = op->fn(m, *op);
      if (s == kFlowed || s == kBranched) s = kNext;
      m.st.itstate = (it & 7U) == 0 ? 0U : (it & 0xE0U) | ((it << 1) & 0x1FU);
      if (s == kFault) m.st.itstate = it; // not retired: the block stays where it was
      if (!exec) op = nullptr;            // nothing it would have written happened
    }
    if (s != kNext || (op != nullptr && (op->flags & kWritesPc)) || m.mem.watch_hit || single)
        [[unlikely]] {
      if (s == kFault) {
        m.cycles = before;
        m.mem.watch_hit = false;
        refill_ = refill;
        return finish(pc);
      }
      if (op != nullptr && (op->flags & kWritesPc)) {
        const std::uint32_t target = m.st.r[15];
        if (op->flags & kAluWritePc)
          m.branch(target);
        else if (m.bx(target) == kStopAfter)
          s = kStopAfter;
      }
      ++m.icount;
      refill = m.branched;
      pc = m.branched ? m.next_pc : pc + len;
      if (s == kStopAfter || m.mem.watch_hit || single) {
        if (s != kStopAfter) {
          if (m.mem.watch_hit) {
            m.stop.reason = StopReason::watchpoint;
            m.stop.addr = m.mem.watch_addr;
          } else {
            m.stop.reason = StopReason::step;
          }
          m.stop.pc = m.pc;
        }
        m.mem.watch_hit = false;
        refill_ = refill;
        return finish(pc);
      }
      continue;
    }
    ++m.icount;
    if (m.branched) {
      refill = true;
      pc = m.next_pc;
      continue;
    }
    refill = false;
    // Straight on in the same page: the next Op needs no page lookup, and
    // nothing that the top of the loop checks can have changed (T changes
    // only with a branch, breakpoints are checked there).
    const std::uint32_t next = pc + len;
    if (!plain && it == 0 && ((next ^ pc) >> DecodeCache::kPageShift) == 0 && !breakpoints &&
        m.cycles < end_) [[likely]] {
      Op *n = op + (len >> 1);
      pc = next;
      if (n->fn != nullptr) [[likely]] {
        op = n;
        goto straight_on;
      }
      continue;
    }
    pc = next;
  }
}

} // namespace vboard::engine
