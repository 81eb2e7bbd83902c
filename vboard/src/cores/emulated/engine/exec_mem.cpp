// Loads and stores: single (every size, sign and addressing mode), dual,
// exclusive, multiple, and the table branches. Every access is made before
// any register is written, so a faulting instruction leaves the registers
// as they were (it did not retire).
#include "executor.h"

#include <array>
#include <bit>

namespace vboard::engine {

namespace {

template <typename T> constexpr bool kSigned = static_cast<T>(-1) < T{0};

template <Addr A> std::uint32_t address(const Machine &m, const Op &op) {
  const std::uint32_t base = m.st.r[op.b];
  if constexpr (A == Addr::off || A == Addr::pre) return base + op.imm;
  if constexpr (A == Addr::post) return base;
  if constexpr (A == Addr::reg) return base + (m.st.r[op.c] << op.d);
  return op.imm; // literal: Align(PC, 4) +/- imm, worked out at decode
}

template <Addr A> std::uint32_t address_regs(const Op &op) {
  if constexpr (A == Addr::lit) return 0;
  if constexpr (A == Addr::reg) return 1U << op.b | 1U << op.c;
  return 1U << op.b;
}

template <Addr A> void write_back(Machine &m, const Op &op, std::uint32_t addr) {
  if constexpr (A == Addr::pre) m.st.r[op.b] = addr;
  if constexpr (A == Addr::post) m.st.r[op.b] = addr + op.imm;
}

template <typename T, bool Load, Addr A> Status single(Machine &m, const Op &op) {
  const std::uint32_t addr = address<A>(m, op);
  if (sizeof(T) > 1 && (addr & (sizeof(T) - 1)) && m.unaligned_trap())
    return m.fault(FaultKind::unaligned, addr);
  // A load, or a store addressed [Rn, Rm], after a single load overlaps it.
  const bool overlaps = m.pipelined(address_regs<A>(op));
  if constexpr (Load) {
    T v{};
    if (!m.mem.load(addr, v)) return m.bus_fault(addr);
    write_back<A>(m, op, addr);
    if constexpr (kSigned<T>)
      m.st.r[op.a] = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    else
      m.st.r[op.a] = v;
    if (!overlaps) ++m.cycles;
    if constexpr (A == Addr::lit) m.cycles += m.flash_data_read(addr);
    if (op.a != 15) m.note_load(op.a);
  } else {
    if (!m.mem.store(addr, static_cast<T>(m.st.r[op.a]))) return m.bus_fault(addr);
    write_back<A>(m, op, addr);
    // A store with an immediate offset goes out through the write buffer.
    if (A == Addr::reg && !overlaps) ++m.cycles;
  }
  return kNext;
}

template <bool Load, Addr A> Status dual(Machine &m, const Op &op) {
  const std::uint32_t addr = address<A>(m, op);
  if (addr & 3U) return m.fault(FaultKind::unaligned, addr);
  if constexpr (Load) {
    std::uint32_t lo = 0, hi = 0;
    if (!m.mem.load(addr, lo)) return m.bus_fault(addr);
    if (!m.mem.load(addr + 4, hi)) return m.bus_fault(addr + 4);
    write_back<A>(m, op, addr);
    m.st.r[op.a] = lo;
    m.st.r[op.d] = hi;
    if constexpr (A == Addr::lit) m.cycles += 2 * m.flash_data_read(addr);
  } else {
    if (!m.mem.store(addr, m.st.r[op.a])) return m.bus_fault(addr);
    if (!m.mem.store(addr + 4, m.st.r[op.d])) return m.bus_fault(addr + 4);
    write_back<A>(m, op, addr);
  }
  return kNext;
}

template <typename T, bool Load> constexpr std::array<Handler, 5> singles() {
  return {&single<T, Load, Addr::off>, &single<T, Load, Addr::pre>, &single<T, Load, Addr::post>,
          &single<T, Load, Addr::reg>, &single<T, Load, Addr::lit>};
}

} // namespace

Handler load_store_handler(Width w, bool load, Addr mode) {
  static constexpr std::array<std::array<Handler, 5>, 5> kLoads = {
      singles<std::uint8_t, true>(), singles<std::int8_t, true>(), singles<std::uint16_t, true>(),
      singles<std::int16_t, true>(), singles<std::uint32_t, true>()};
  static constexpr std::array<std::array<Handler, 5>, 5> kStores = {
      singles<std::uint8_t, false>(), singles<std::uint8_t, false>(),
      singles<std::uint16_t, false>(), singles<std::uint16_t, false>(),
      singles<std::uint32_t, false>()};
  const auto wi = static_cast<unsigned>(w), mi = static_cast<unsigned>(mode);
  return load ? kLoads[wi][mi] : kStores[wi][mi];
}

Handler dual_handler(bool load, Addr mode) {
  static constexpr std::array<Handler, 5> kLoads = {&dual<true, Addr::off>, &dual<true, Addr::pre>,
                                                    &dual<true, Addr::post>, nullptr,
                                                    &dual<true, Addr::lit>};
  static constexpr std::array<Handler, 5> kStores = {
      &dual<false, Addr::off>, &dual<false, Addr::pre>, &dual<false, Addr::post>, nullptr, nullptr};
  return load ? kLoads[static_cast<unsigned>(mode)] : kStores[static_cast<unsigned>(mode)];
}

// LDREX/LDREXB/LDREXH: a = Rt, b = Rn, imm = offset, d = size.
Status h_ldrex(Machine &m, const Op &op) {
  const std::uint32_t addr = m.st.r[op.b] + op.imm;
  if (addr & (op.d - 1U)) return m.fault(FaultKind::unaligned, addr);
  std::uint32_t v = 0;
  bool ok = false;
  if (op.d == 1) {
    std::uint8_t b = 0;
    ok = m.mem.load(addr, b);
    v = b;
  } else if (op.d == 2) {
    std::uint16_t h = 0;
    ok = m.mem.load(addr, h);
    v = h;
  } else {
    ok = m.mem.load(addr, v);
  }
  if (!ok) return m.bus_fault(addr);
  m.st.r[op.a] = v;
  m.st.monitor_open = true;
  m.st.monitor_addr = addr;
  return kNext;
}

// STREX/STREXB/STREXH: a = Rd (status), c = Rt, b = Rn, imm = offset, d = size.
// The store happens only while the monitor is open for this address.
Status h_strex(Machine &m, const Op &op) {
  const std::uint32_t addr = m.st.r[op.b] + op.imm;
  if (addr & (op.d - 1U)) return m.fault(FaultKind::unaligned, addr);
  if (!m.st.monitor_open || m.st.monitor_addr != addr) {
    m.st.monitor_open = false;
    m.st.r[op.a] = 1;
    return kNext;
  }
  const std::uint32_t v = m.st.r[op.c];
  bool ok = false;
  if (op.d == 1)
    ok = m.mem.store(addr, static_cast<std::uint8_t>(v));
  else if (op.d == 2)
    ok = m.mem.store(addr, static_cast<std::uint16_t>(v));
  else
    ok = m.mem.store(addr, v);
  if (!ok) return m.bus_fault(addr);
  m.st.monitor_open = false;
  m.st.r[op.a] = 0;
  return kNext;
}

Status h_clrex(Machine &m, const Op & /*op*/) {
  m.st.monitor_open = false;
  return kNext;
}

// TBB/TBH: b = Rn, c = Rm, d = 1 for halfword entries.
Status h_tbb(Machine &m, const Op &op) {
  const std::uint32_t base = m.st.r[op.b];
  std::uint32_t entry = 0;
  std::uint32_t addr = 0;
  if (op.d) {
    addr = base + (m.st.r[op.c] << 1);
    if ((addr & 1U) && m.unaligned_trap()) return m.fault(FaultKind::unaligned, addr);
    std::uint16_t h = 0;
    if (!m.mem.load(addr, h)) return m.bus_fault(addr);
    entry = h;
  } else {
    addr = base + m.st.r[op.c];
    std::uint8_t b = 0;
    if (!m.mem.load(addr, b)) return m.bus_fault(addr);
    entry = b;
  }
  if (op.b == 15) m.cycles += m.flash_data_read(addr);
  m.branch(m.pc + 4 + 2 * entry);
  return kFlowed;
}

// LDM/POP: b = Rn, imm = register list, d = 1 decrement before,
// imm2 = 1 write back.
Status h_ldm(Machine &m, const Op &op) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::popcount(op.imm));
  const std::uint32_t base = m.st.r[op.b];
  const std::uint32_t start = op.d ? base - 4 * n : base;
  if (start & 3U) return m.fault(FaultKind::unaligned, start);
  std::array<std::uint32_t, 16> v{};
  std::uint32_t addr = start;
  for (unsigned i = 0; i < 16; ++i) {
    if (!((op.imm >> i) & 1U)) continue;
    if (!m.mem.load(addr, v[i])) return m.bus_fault(addr);
    addr += 4;
  }
  if (op.imm2) m.st.r[op.b] = op.d ? start : base + 4 * n;
  for (unsigned i = 0; i < 16; ++i)
    if ((op.imm >> i) & 1U) m.st.r[i] = v[i];
  return kNext;
}

// STM/PUSH: as LDM. A base in the list is stored as it was before the write-back.
Status h_stm(Machine &m, const Op &op) {
  const std::uint32_t n = static_cast<std::uint32_t>(std::popcount(op.imm));
  const std::uint32_t base = m.st.r[op.b];
  const std::uint32_t start = op.d ? base - 4 * n : base;
  if (start & 3U) return m.fault(FaultKind::unaligned, start);
  std::uint32_t addr = start;
  for (unsigned i = 0; i < 16; ++i) {
    if (!((op.imm >> i) & 1U)) continue;
    if (!m.mem.store(addr, m.st.r[i])) return m.bus_fault(addr);
    addr += 4;
  }
  if (op.imm2) m.st.r[op.b] = op.d ? start : base + 4 * n;
  return kNext;
}

} // namespace vboard::engine
