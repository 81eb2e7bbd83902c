// The engine's inside, shared by the decoder, the executor's families and
// the run loop: the decoded instruction (Op), the machine the handlers act
// on, and the helpers every family uses (conditions, shifts, flags, PC
// writes, faults).
#pragma once

#include "cpu_state.h"
#include "memory.h"
#include "timing.h"
#include "types.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vboard::engine {

struct Machine;
struct Op;

// What a handler tells the run loop.
enum Status : std::uint8_t {
  kNext = 0,      // retired; carry on
  kFault = 1,     // did not retire; Machine::stop says why
  kStopAfter = 2, // retired; stop with Machine::stop
  // Retired, and the flow, the IT state or EPSR.T may have changed: what
  // branches, IT and PC writes return (and nothing else; a conditional
  // branch not taken returns kNext), so that the run loop's fast path looks
  // at the flow only when this or another status than kNext comes back.
  kFlowed = 3,
  // Retired, and branched to Machine::next_pc with the IT state and EPSR.T
  // unchanged: what B, B<cond>, BL and CBZ/CBNZ return when they branch, so
  // that the fast path goes straight to the target.
  kBranched = 4,
};

using Handler = Status (*)(Machine &, const Op &);

// A decoded instruction, kept in the decode cache by address. The meaning
// of the operand fields is the handler's: by convention a = Rd/Rt,
// b = Rn, c = Rm, d = Ra/Rt2/a sub-operation, imm an immediate or a shift
// amount, imm2 a second immediate.
struct Op {
  Handler fn = nullptr;
  std::uint32_t imm = 0;
  std::uint32_t imm2 = 0;
  std::uint8_t a = 0, b = 0, c = 0, d = 0;
  std::uint8_t len = 2;    // 2 or 4 bytes
  std::uint8_t cycles = 1; // issue cycles before the handler's own additions
  std::uint8_t flags = 0;  // kWritesPc...
  std::uint8_t pad = 0;
  // An instruction that writes the PC (kWritesPc) runs through h_pc_write,
  // which calls its own handler, kept here, and returns kFlowed.
  Handler inner = nullptr;
};
static_assert(sizeof(Op) == 32, "the run loop steps to the next Op by a shift");

// The FPU's decoded instruction lives in the operand fields (imm onwards).
static_assert(offsetof(Op, d) + sizeof(Op::d) - offsetof(Op, imm) >= sizeof(VfpOp));
inline void store_vfp(Op &op, const VfpOp &v) {
  std::memcpy(reinterpret_cast<unsigned char *>(&op) + offsetof(Op, imm), &v, sizeof v);
}
inline VfpOp load_vfp(const Op &op) {
  VfpOp v;
  std::memcpy(&v, reinterpret_cast<const unsigned char *>(&op) + offsetof(Op, imm), sizeof v);
  return v;
}

// Op::flags
constexpr std::uint8_t kAluWritePc = 1;  // writes r15 as a branch (bit 0 ignored)
constexpr std::uint8_t kLoadWritePc = 2; // writes r15 with interworking (exception return)
constexpr std::uint8_t kWritesPc = kAluWritePc | kLoadWritePc;
constexpr std::uint8_t kFpu = 4; // a coprocessor 10/11 instruction

struct Machine {
  CpuState st;
  Memory mem;
  SystemConfig cfg;
  std::uint64_t cycles = 0; // core clock cycles since power-on
  std::uint64_t icount = 0; // instructions retired (a failed condition included)
  std::uint32_t pc = 0;     // the instruction running
  std::uint32_t next_pc = 0;
  bool branched = false; // the running instruction changed the flow
  // The last single load: the instruction count at which it retired and
  // its destination (for the pipelining of the next load or store).
  std::uint64_t load_retired_at = ~std::uint64_t{0};
  std::uint32_t load_rt = 0;
  Stop stop;
  FlashFetch flash;

  // Wait states of a data read at `a` (literal pools live in flash).
  std::uint32_t flash_data_read(std::uint32_t a) const {
    return (a - Memory::kFlashBase < 0x00100000U || a < 0x00100000U) ? flash.data_read() : 0U;
  }

  Status fault(FaultKind k, std::uint32_t addr = 0) {
    stop.reason = StopReason::fault;
    stop.fault = k;
    stop.pc = pc;
    stop.addr = addr;
    return kFault;
  }
  Status bus_fault(std::uint32_t addr) { return fault(FaultKind::precise_bus, addr); }
  Status undefined() { return fault(FaultKind::undefinstr); }

  bool unaligned_trap() const { return cfg.ccr & (1U << 3); }
  bool div0_trap() const { return cfg.ccr & (1U << 4); }
  bool fpu_enabled() const {
    const std::uint32_t cp10 = (cfg.cpacr >> 20) & 3U;
    return cp10 == 3U || (cp10 == 1U && st.privileged());
  }

  bool in_it() const { return st.itstate != 0; }

  // BranchWritePC: the target's bit 0 is ignored.
  void branch(std::uint32_t target) {
    next_pc = target & ~1U;
    branched = true;
  }
  // BXWritePC / LoadWritePC: EXC_RETURN in handler mode, else bit 0 -> T.
  Status bx(std::uint32_t target) {
    if (st.handler_mode() && (target >> 28) == 0xFU) {
      stop.reason = StopReason::exception_return;
      stop.pc = pc;
      stop.addr = target;
      next_pc = target;
      branched = true;
      return kStopAfter;
    }
    st.thumb = target & 1U;
    branch(target);
    return kFlowed;
  }

  // Single-load pipelining: true when this load or store's address phase
  // overlaps the data phase of the single load just before it (which must
  // not have loaded one of the address registers).
  bool pipelined(std::uint32_t address_regs) const {
    return load_retired_at == icount && !((address_regs >> load_rt) & 1U);
  }
  void note_load(std::uint32_t rt) {
    load_retired_at = icount + 1;
    load_rt = rt;
  }

  bool condition(unsigned cond) const {
    const CpuState &s = st;
    bool r = false;
    switch (cond >> 1) {
    case 0:
      r = s.z;
      break;
    case 1:
      r = s.c;
      break;
    case 2:
      r = s.n;
      break;
    case 3:
      r = s.v;
      break;
    case 4:
      r = s.c && !s.z;
      break;
    case 5:
      r = s.n == s.v;
      break;
    case 6:
      r = !s.z && s.n == s.v;
      break;
    default:
      return true;
    }
    return (cond & 1U) ? !r : r;
  }

  void set_nz(std::uint32_t r) {
    st.n = r >> 31;
    st.z = r == 0;
  }
};

// Shift types as decoded (DecodeImmShift resolves #0 forms to 32 and RRX).
enum ShiftType : std::uint8_t { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3, kRrx = 4 };

inline std::uint32_t shift_c(std::uint32_t v, unsigned type, unsigned amt, std::uint32_t &carry) {
  switch (type) {
  case kLsl:
    if (amt == 0) return v;
    if (amt < 32) {
      carry = (v >> (32 - amt)) & 1U;
      return v << amt;
    }
    carry = amt == 32 ? v & 1U : 0U;
    return 0;
  case kLsr:
    if (amt == 0) return v;
    if (amt < 32) {
      carry = (v >> (amt - 1)) & 1U;
      return v >> amt;
    }
    carry = amt == 32 ? v >> 31 : 0U;
    return 0;
  case kAsr:
    if (amt == 0) return v;
    if (amt < 32) {
      carry = (v >> (amt - 1)) & 1U;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amt);
    }
    carry = v >> 31;
    return carry ? 0xFFFFFFFFU : 0U;
  case kRor: {
    if (amt == 0) return v;
    const std::uint32_t r = std::rotr(v, static_cast<int>(amt & 31U));
    carry = r >> 31;
    return r;
  }
  default: { // RRX
    const std::uint32_t r = (carry << 31) | (v >> 1);
    carry = v & 1U;
    return r;
  }
  }
}

inline std::uint32_t shift(std::uint32_t v, unsigned type, unsigned amt, std::uint32_t carry_in) {
  std::uint32_t c = carry_in;
  return shift_c(v, type, amt, c);
}

// AddWithCarry: result, carry out and overflow.
inline std::uint32_t add_with_carry(std::uint32_t x, std::uint32_t y, std::uint32_t cin,
                                    std::uint32_t &cout, std::uint32_t &vout) {
  const std::uint64_t u = std::uint64_t{x} + y + cin;
  const auto r = static_cast<std::uint32_t>(u);
  cout = static_cast<std::uint32_t>(u >> 32);
  vout = ((x ^ r) & (y ^ r)) >> 31;
  return r;
}

} // namespace vboard::engine
