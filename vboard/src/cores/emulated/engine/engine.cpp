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

  const auto finish = [&](std::uint32_t at) {
    m.st.r[15] = at;
    return m.stop;
  };

  for (;;) {
    if (m.cycles >= end_) [[unlikely]] {
      m.stop.reason = StopReason::budget;
      m.stop.pc = pc;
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
    if (op == nullptr) [[unlikely]] {
      m.pc = pc;
      m.fault(FaultKind::fetch_bus, pc);
      return finish(pc);
    }
    if (!m.st.thumb) [[unlikely]] {
      m.pc = pc;
      m.fault(FaultKind::invstate);
      return finish(pc);
    }
    if (!breakpoints_.empty() && !first && at_breakpoint(pc)) [[unlikely]] {
      m.stop.reason = StopReason::breakpoint;
      m.stop.pc = pc;
      return finish(pc);
    }
    first = false;

    m.pc = pc;
    m.next_pc = pc + op->len;
    m.branched = false;
    m.st.r[15] = pc + 4;

    const std::uint32_t it = m.st.itstate;
    const bool exec = it == 0 || m.condition(it >> 4);
    const std::uint64_t before = m.cycles;
    std::uint64_t c = exec ? op->cycles : 1U;
    if (m.flash.latency() != 0) {
      const std::uint32_t off = pc & 0x00FFFFFFU;
      if (off < flash_size_ && (pc >> 24 == 0x08 || pc >> 24 == 0)) c += m.flash.fetch(off, op->len, refill_);
    }
    // The refill after a taken branch: a 32-bit target at a halfword
    // address needs two fetches before it can issue.
    if (refill_) c += (op->len == 4 && (pc & 2U)) ? 3U : 2U;
    m.cycles += c;

    Status s = kNext;
    if (exec) {
      s = op->fn(m, *op);
      if (s == kFault) [[unlikely]] {
        m.cycles = before;
        m.mem.watch_hit = false;
        return finish(pc);
      }
      if (op->flags & kWritesPc) {
        const std::uint32_t target = m.st.r[15];
        if (op->flags & kAluWritePc)
          m.branch(target);
        else if (m.bx(target) == kStopAfter)
          s = kStopAfter;
      }
    }
    if (it != 0) m.st.itstate = (it & 7U) == 0 ? 0U : (it & 0xE0U) | ((it << 1) & 0x1FU);
    ++m.icount;
    refill_ = m.branched;
    pc = m.next_pc;
    if (s == kStopAfter || m.mem.watch_hit || single) [[unlikely]] {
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
      return finish(pc);
    }
  }
}

} // namespace vboard::engine
