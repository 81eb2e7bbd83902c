/*
 * The emulated core: the image runs on an emulated Cortex-M4F (Unicorn),
 * the board does the rest: memory map, exception entry and return,
 * priorities, faults, sleep, stop loops and the passage of time.
 *
 * Memory map. Flash (1 MB) at 0x08000000 and the same bytes again at 0 (the
 * boot alias), read and execute only; SRAM1+SRAM2 (128 KB) at 0x20000000;
 * CCM data RAM (64 KB) at 0x10000000, data only. Both RAMs power up
 * holding a fixed non-zero pattern, except the image's own variables, which
 * start as the image defines them (as on the native board). Every 1 KB
 * peripheral block the bus answers, and the System Control Space, is mapped
 * as MMIO onto the chip's bus; everything else is unmapped, so an access
 * there stops the emulator and becomes a precise bus fault. The full
 * description, with where this core and the native one differ, is
 * docs/emulated-core.md.
 *
 * Cycle model (core clock cycles; time = cycles x HCLK period):
 *   - Each instruction costs its Cortex-M4 issue cycles without stalls
 *     (thumb.cpp: 1 for most, 2 for a single load or store, 1 + N for
 *     LDM/STM/PUSH/POP, 7 for a divide, 14 for VDIV/VSQRT).
 *   - A taken branch costs 2 more cycles of pipeline refill. A branch is
 *     taken when the next block does not start where the previous one ended.
 *   - Flash wait states (FLASH_ACR LATENCY = L) apply to code fetched from
 *     flash, one 128-bit line at a time: a line still in the fetch buffer
 *     costs nothing; with the instruction cache on (ICEN) a line that is in
 *     it costs nothing (64 lines of 16 bytes, direct-mapped); otherwise the
 *     line costs L when it is a branch target, and when it is the next line
 *     in sequence only if the prefetch buffer (PRFTEN) is off. A PC-relative
 *     literal load costs L unless the data cache (DCEN) is on. Other data
 *     reads from flash are not charged.
 *   - A peripheral access adds bus cycles: 1 on AHB, 1 + HCLK/PCLK on the
 *     APB buses, none for the System Control Space.
 *   - Exception entry 12 cycles, return 10, tail-chaining 6. Late arrival
 *     and lazy FP stacking are not modelled: an FP context is stacked at once.
 *   - Cycles are charged once a block has run; events of the queue fire at
 *     block boundaries, and interrupts are taken there. A peripheral access
 *     sees the time at the start of its block.
 *
 * Waiting. WFI sleeps until an interrupt would be taken (PRIMASK does not
 * hold off the wake-up). A stop loop (Error_Handler, the fault handlers,
 * Default_Handler) and any polling loop that reaches a fixed point (an
 * iteration with no store, no peripheral access and no FPU instruction that
 * leaves every core register as it found it) cannot change anything before
 * an interrupt, so time jumps to the next event instead of spinning.
 */
#include "vboard/emulated_core.h"

#include "vboard/chip.h"
#include "vboard/emulated/thumb.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vboard {

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 0x00100000;
constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 0x00020000;
constexpr std::uint32_t kCcmBase = 0x10000000, kCcmSize = 0x00010000;
constexpr std::uint8_t kPowerOnRam = 0xA5;
// An address no block ever starts at: the emulator runs until stopped.
constexpr std::uint64_t kRunForever = 0xFFFFFFFEULL;

// Interrupt numbers the emulator reports (its CPU model's exception codes).
constexpr std::uint32_t kIntSvc = 2, kIntPrefetchAbort = 3, kIntExceptionExit = 8;

constexpr std::uint32_t kFlashLine = 16;
constexpr std::size_t kIcacheLines = 64;
// Longest run between two looks at the event queue and the interrupt
// controller: bounds how late a hold-off that ends silently is noticed.
constexpr std::uint64_t kMaxSliceCycles = 1024;
// Loop heads tried before another is chosen, and fixed-point misses allowed.
constexpr unsigned kHeadPatience = 64, kHeadMisses = 8;
constexpr Time kRejectTime = ms(10);

constexpr std::uint32_t kCpacrCp10 = 3U << 20;
constexpr std::uint32_t kControlSpsel = 2, kControlFpca = 4;
constexpr std::uint32_t kXpsrT = 1U << 24, kXpsrAlign = 1U << 9;

constexpr std::uint32_t kInStopLoop = 1U << 16;
constexpr std::uint32_t kFlashCode = 1U << 17;
// Blocks after which a loop iteration is no longer side-effect free.
constexpr std::uint32_t kUnclean =
    thumb::kStore | thumb::kFpu | thumb::kMaskWrite | thumb::kSleep | thumb::kTrap;

struct BlockInfo {
  std::uint32_t addr = 0, size = 0; // size 0: not decoded
  std::uint32_t insns = 0, cycles = 0, literals = 0, flags = 0;
  std::uint32_t first_line = 0, last_line = 0;
};

struct Pending {
  std::uint32_t cost = 0, insns = 0, addr = 0;
};

} // namespace

class EmulatedCore::Impl {
public:
  Impl(Chip &chip, const std::string &path);
  ~Impl();
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  void run_until(Time t);
  RunState state() const;
  // Flash bytes (either address of it), or nullptr.
  const std::uint8_t *flash_at(std::uint64_t addr, std::uint32_t len) const;
  std::uint8_t *flash_at(std::uint64_t addr, std::uint32_t len) {
    return const_cast<std::uint8_t *>(static_cast<const Impl *>(this)->flash_at(addr, len));
  }
  // Memory as the core sees it (flash and RAM); false where nothing is.
  bool load(std::uint64_t addr, void *out, std::uint32_t len) const;
  bool store(std::uint64_t addr, const void *in, std::uint32_t len);
  static bool executable(std::uint32_t addr) {
    return addr - kFlashBase < kFlashSize || addr < kFlashSize || addr - kSramBase < kSramSize;
  }
  void inject_bus_fault() {
    fault_injected_ = true;
    budget_ = 0;
  }

  Chip &chip_;
  ElfImage image_;
  EmulatedStats stats_;
  EmulatedObserver *observer_ = nullptr;
  std::uint32_t pc_ = 0; // block running, or where the core resumes

private:
  struct MmioRegion {
    Impl *core;
    std::uint32_t base;
  };
  struct StopRange {
    std::uint32_t lo, hi;
    RunState state;
  };

  // --- set-up
  void map_memory();
  void map_peripherals();
  void resolve_stops();
  void power_on();

  // --- hooks
  static void hook_block(uc_engine *, std::uint64_t addr, std::uint32_t size, void *self);
  static void hook_intr(uc_engine *, std::uint32_t intno, void *self);
  static bool hook_invalid(uc_engine *, void *self);
  static std::uint64_t mmio_read(uc_engine *, std::uint64_t off, unsigned size, void *region);
  static void mmio_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value,
                         void *region);

  void on_block(std::uint32_t addr, std::uint32_t size);
  bool slow_block(std::uint32_t addr, const BlockInfo &b, bool self_loop);
  bool at_loop_head(std::uint32_t addr);
  bool give_up_head();
  bool idle(std::uint32_t addr);
  void on_intr(std::uint32_t intno);
  std::uint32_t on_access(std::uint32_t addr, unsigned size, bool write, std::uint32_t value);

  // --- blocks and time
  BlockInfo &block_info(std::uint32_t addr, std::uint32_t size);
  BlockInfo decode(std::uint32_t addr, std::uint32_t size) const;
  std::uint32_t fetch_stalls(const BlockInfo &b, bool branched);
  std::uint32_t access_cycles(std::uint32_t addr) const;
  void refresh_bus_cycles();
  void charge_previous(bool refill);
  void drop_current(std::uint32_t resume) {
    prev_ = {};
    prev_end_ = resume;
  }
  void apply();
  void rebudget();
  void refresh_flash_settings();

  // --- exceptions
  void sync_masks();
  int next_exception();
  bool wake_pending();
  bool enter_exception(int e, std::uint32_t return_address, bool in_hook);
  void exception_return(std::uint32_t exc_return);
  void fault(std::uint32_t pc, bool in_hook);
  void stop_at(std::uint32_t addr);
  void sleep();
  std::uint32_t read32(std::uint32_t addr, bool &ok) const;
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t v);
  void refresh_mode();

  std::shared_ptr<Impl *> self_ = std::make_shared<Impl *>(this);
  uc_engine *uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::unique_ptr<MmioRegion>> regions_;
  std::vector<StopRange> stops_;

  // Decoded blocks: a direct table over the image's code in flash, a map
  // for anything else (code in RAM, the boot alias).
  std::vector<BlockInfo> flash_blocks_;
  std::unordered_map<std::uint64_t, BlockInfo> other_blocks_;

  // Time: cycles run but not yet given to the event queue, and how many may
  // run before the queue or the deadline needs a look.
  std::uint64_t acc_ = 0;
  std::uint64_t budget_ = 0;
  Time deadline_ = 0;
  Pending prev_;               // the block running now, charged when it ends
  std::uint32_t prev_end_ = 0; // where the last block ended (taken-branch test)

  // Flash interface settings (FLASH_ACR) and the fetch state.
  std::uint32_t latency_ = 0;
  bool prefetch_ = false, icache_ = false, dcache_ = false;
  std::uint32_t fetch_line_ = ~0U;
  std::uint32_t apb1_cycles_ = 2, apb2_cycles_ = 2; // 1 + HCLK/PCLK
  std::array<std::uint32_t, kIcacheLines> itag_{};

  // Run state.
  bool started_ = false, stop_requested_ = false, sleeping_ = false, lockup_ = false;
  bool fault_injected_ = false;
  bool masks_stale_ = true; // PRIMASK or BASEPRI may differ from the NVIC's copy
  std::uint32_t resume_pc_ = 0;
  std::uint32_t basepri_ = 0;

  // Fixed-point detection of polling loops.
  struct Rejected {
    std::uint32_t addr = 0;
    Time until = 0;
  };
  bool rejected(std::uint32_t addr) const {
    for (const Rejected &r : rejected_)
      if (r.addr == addr && r.until > chip_.sched.now()) return true;
    return false;
  }
  std::uint32_t loop_head_ = 0;
  std::array<Rejected, 8> rejected_{};
  unsigned since_head_ = 0, head_misses_ = 0, next_rejected_ = 0;
  bool iter_clean_ = false, regs_valid_ = false;
  // Parked: an interrupt was taken at the loop head during a skip; the
  // registers come back from this frame unless a handler changed it.
  bool parked_ = false;
  std::array<std::uint32_t, 8> last_frame_{}, parked_frame_{};
  std::array<std::uint32_t, 16> saved_regs_{};
};

// ====================================================================== set-up

EmulatedCore::Impl::Impl(Chip &chip, const std::string &path)
    : chip_(chip), image_(ElfImage::load(path)), flash_(kFlashSize, 0xFF) {
  itag_.fill(~0U);
  std::uint32_t code_end = kFlashBase;
  for (const ElfSegment &seg : image_.segments()) {
    const std::uint64_t end = std::uint64_t{seg.load_address} + seg.bytes.size();
    if (seg.load_address < kFlashBase || end > kFlashBase + kFlashSize)
      throw std::runtime_error("firmware image " + path + ": a segment lies outside the flash");
    if (!seg.bytes.empty())
      std::memcpy(flash_.data() + (seg.load_address - kFlashBase), seg.bytes.data(),
                  seg.bytes.size());
    if (seg.executable) code_end = std::max(code_end, static_cast<std::uint32_t>(end));
  }
  flash_blocks_.resize((code_end - kFlashBase) / 2 + 1);

  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_) != UC_ERR_OK)
    throw std::runtime_error("cannot open the ARM emulator");
  // Must come before any mapping, or the emulator keeps an A-profile core.
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK) {
    uc_close(uc_);
    throw std::runtime_error("the emulator has no Cortex-M4 model");
  }
  map_memory();
  map_peripherals();
  uc_hook h = 0;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Impl::hook_block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&Impl::hook_intr), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&Impl::hook_invalid), this, 1,
              0);
  resolve_stops();
  refresh_bus_cycles();
  // The clock tree outlives this core: the listener checks the core is there.
  chip_.rcc.on_change([alive = std::weak_ptr<Impl *>(self_)] {
    if (auto p = alive.lock()) (*p)->refresh_bus_cycles();
  });
}

EmulatedCore::Impl::~Impl() {
  if (uc_ != nullptr) uc_close(uc_);
}

void EmulatedCore::Impl::map_memory() {
  const auto check = [](uc_err e) {
    if (e != UC_ERR_OK)
      throw std::runtime_error(std::string("emulator memory map: ") + uc_strerror(e));
  };
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()));
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()));
  // The RAMs are the emulator's own: in this version every store to memory
  // mapped from a caller's buffer pays for a code-invalidation check that is
  // markedly dearer than for the emulator's own memory.
  check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL));
  check(uc_mem_map(uc_, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE));
  const std::vector<std::uint8_t> pattern(kSramSize, kPowerOnRam);
  check(uc_mem_write(uc_, kSramBase, pattern.data(), kSramSize));
  check(uc_mem_write(uc_, kCcmBase, pattern.data(), kCcmSize));
  // The image's own variables start as it defines them, as on the native
  // board, so both cores read the same before the first instruction; the
  // start-up code then sets them up again from flash.
  for (const ElfSegment &seg : image_.segments()) {
    if (seg.run_address == seg.load_address) continue;
    std::vector<std::uint8_t> bytes(seg.bytes);
    bytes.resize(seg.memory_size, 0);
    if (!store(seg.run_address, bytes.data(), static_cast<std::uint32_t>(bytes.size())))
      throw std::runtime_error("firmware image: a data segment lies outside the RAM");
  }
}

void EmulatedCore::Impl::map_peripherals() {
  // One MMIO region per run of consecutive 1 KB blocks the bus answers.
  const auto map = [this](std::uint32_t base, std::uint32_t size) {
    regions_.push_back(std::make_unique<MmioRegion>(MmioRegion{this, base}));
    MmioRegion *r = regions_.back().get();
    if (uc_mmio_map(uc_, base, size, &Impl::mmio_read, r, &Impl::mmio_write, r) != UC_ERR_OK)
      throw std::runtime_error("emulator: cannot map the peripherals");
  };
  std::uint32_t run_start = 0;
  bool in_run = false;
  for (std::uint32_t a = Bus::kPeriphBase; a <= Bus::kPeriphBase + Bus::kPeriphSize; a += 0x400) {
    std::uint32_t offset = 0;
    const bool answered =
        a < Bus::kPeriphBase + Bus::kPeriphSize && chip_.bus.find(a, offset) != nullptr;
    if (answered && !in_run) run_start = a;
    if (!answered && in_run) map(run_start, a - run_start);
    in_run = answered;
  }
  map(Bus::kScsBase, Bus::kScsSize);
}

void EmulatedCore::Impl::resolve_stops() {
  for (const auto &[name, st] : kStopHandlers) {
    const auto sym = image_.symbol(name);
    if (!sym) continue;
    // A label without a size (hand-written start-up code) covers a short loop.
    const std::uint32_t size = sym->size != 0 ? sym->size : 16;
    stops_.push_back({sym->address, sym->address + size, st});
  }
}

void EmulatedCore::Impl::power_on() {
  started_ = true;
  bool ok = true;
  // The core loads SP from word 0 and PC from word 1 of the boot alias.
  const std::uint32_t sp = read32(0, ok);
  const std::uint32_t pc = read32(4, ok);
  set_reg(UC_ARM_REG_MSP, sp);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_XPSR, kXpsrT);
  refresh_mode();
  resume_pc_ = pc & ~1U;
  pc_ = resume_pc_;
  prev_end_ = resume_pc_;
  refresh_flash_settings();
}

// ====================================================================== memory

const std::uint8_t *EmulatedCore::Impl::flash_at(std::uint64_t addr, std::uint32_t len) const {
  const auto inside = [&](std::uint64_t base, std::uint64_t size) {
    return addr >= base && addr + len <= base + size;
  };
  if (inside(kFlashBase, kFlashSize)) return flash_.data() + (addr - kFlashBase);
  if (inside(0, kFlashSize)) return flash_.data() + addr;
  return nullptr;
}

bool EmulatedCore::Impl::load(std::uint64_t addr, void *out, std::uint32_t len) const {
  if (const std::uint8_t *p = flash_at(addr, len)) {
    std::memcpy(out, p, len);
    return true;
  }
  const bool ram = (addr >= kSramBase && addr + len <= kSramBase + kSramSize) ||
                   (addr >= kCcmBase && addr + len <= kCcmBase + kCcmSize);
  return ram && uc_mem_read(uc_, addr, out, len) == UC_ERR_OK;
}

bool EmulatedCore::Impl::store(std::uint64_t addr, const void *in, std::uint32_t len) {
  const bool ram = (addr >= kSramBase && addr + len <= kSramBase + kSramSize) ||
                   (addr >= kCcmBase && addr + len <= kCcmBase + kCcmSize);
  return ram && uc_mem_write(uc_, addr, in, len) == UC_ERR_OK;
}

std::uint32_t EmulatedCore::Impl::read32(std::uint32_t addr, bool &ok) const {
  std::uint32_t v = 0;
  if (!load(addr, &v, 4)) ok = false;
  return v;
}

std::uint32_t EmulatedCore::Impl::reg(int id) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void EmulatedCore::Impl::set_reg(int id, std::uint32_t v) { uc_reg_write(uc_, id, &v); }

// Writes of IPSR, xPSR or CONTROL leave the emulator's cached mode stale
// until the status flags are written; writing them back unchanged rebuilds it.
void EmulatedCore::Impl::refresh_mode() {
  set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
}

// ====================================================================== blocks

BlockInfo EmulatedCore::Impl::decode(std::uint32_t addr, std::uint32_t size) const {
  BlockInfo b;
  b.addr = addr;
  b.size = size;
  std::vector<std::uint8_t> code(size);
  const std::uint8_t *p = code.data();
  if (!load(addr, code.data(), size)) {
    b.insns = b.cycles = std::max(size / 2, 1U);
  } else {
    for (std::uint32_t off = 0; off < size;) {
      const auto hw1 = static_cast<std::uint16_t>(p[off] | (p[off + 1] << 8));
      std::uint16_t hw2 = 0;
      if (off + 3 < size) hw2 = static_cast<std::uint16_t>(p[off + 2] | (p[off + 3] << 8));
      const thumb::Insn in = thumb::classify(hw1, hw2);
      ++b.insns;
      b.cycles += in.cycles;
      b.flags |= in.flags;
      if (in.flags & thumb::kLiteral) ++b.literals;
      off += in.length;
    }
  }
  const bool flash = (addr >= kFlashBase && addr < kFlashBase + kFlashSize) || addr < kFlashSize;
  if (flash) {
    b.flags |= kFlashCode;
    b.first_line = (addr & (kFlashSize - 1)) / kFlashLine;
    b.last_line = ((addr + size - 1) & (kFlashSize - 1)) / kFlashLine;
  }
  for (const StopRange &s : stops_)
    if (addr >= s.lo && addr < s.hi) b.flags |= kInStopLoop;
  return b;
}

BlockInfo &EmulatedCore::Impl::block_info(std::uint32_t addr, std::uint32_t size) {
  const std::uint32_t idx = (addr - kFlashBase) / 2;
  if (idx < flash_blocks_.size()) {
    BlockInfo &b = flash_blocks_[idx];
    if (b.size != size) b = decode(addr, size);
    return b;
  }
  BlockInfo &b = other_blocks_[(std::uint64_t{addr} << 32) | size];
  if (b.size == 0) b = decode(addr, size);
  return b;
}

void EmulatedCore::Impl::refresh_flash_settings() {
  const std::uint32_t acr = chip_.flash.acr();
  latency_ = acr & 0xFU;
  prefetch_ = acr & (1U << 8);
  icache_ = acr & (1U << 9);
  dcache_ = acr & (1U << 10);
}

std::uint32_t EmulatedCore::Impl::fetch_stalls(const BlockInfo &b, bool branched) {
  if (!(b.flags & kFlashCode) || latency_ == 0) return 0;
  std::uint32_t stalls = 0;
  for (std::uint32_t line = b.first_line; line <= b.last_line; ++line) {
    const bool target = line == b.first_line && branched;
    if (line == fetch_line_) continue; // still in the fetch buffer
    fetch_line_ = line;
    if (icache_) {
      std::uint32_t &tag = itag_[line % kIcacheLines];
      if (tag == line) continue;
      tag = line;
    }
    if (target || !prefetch_) stalls += latency_;
  }
  if (!dcache_) stalls += b.literals * latency_;
  return stalls;
}

void EmulatedCore::Impl::refresh_bus_cycles() {
  const Rcc &rcc = chip_.rcc;
  apb1_cycles_ = 1 + rcc.hclk_hz() / std::max(rcc.pclk1_hz(), 1U);
  apb2_cycles_ = 1 + rcc.hclk_hz() / std::max(rcc.pclk2_hz(), 1U);
}

std::uint32_t EmulatedCore::Impl::access_cycles(std::uint32_t addr) const {
  if (addr >= Bus::kScsBase) return 0;        // private peripheral bus
  if (addr < 0x40010000) return apb1_cycles_; // APB1
  if (addr < 0x40020000) return apb2_cycles_; // APB2
  return 1;                                   // AHB
}

// ====================================================================== time

void EmulatedCore::Impl::apply() {
  if (acc_ == 0) return;
  stats_.cycles += acc_;
  const Time t = chip_.sched.now() + acc_ * chip_.rcc.hclk_period();
  acc_ = 0;
  chip_.sched.advance_to(t);
}

void EmulatedCore::Impl::rebudget() {
  const Scheduler &s = chip_.sched;
  const Time now = s.now();
  const Time limit = std::min(s.next(), deadline_);
  const Time period = std::max<Time>(chip_.rcc.hclk_period(), 1);
  if (limit <= now)
    budget_ = 0;
  else
    budget_ = std::min<std::uint64_t>((limit - now + period - 1) / period, kMaxSliceCycles);
}

void EmulatedCore::Impl::charge_previous(bool refill) {
  if (prev_.insns == 0) return;
  const std::uint32_t cost = prev_.cost + (refill ? EmulatedCore::kBranchRefillCycles : 0U);
  acc_ += cost;
  stats_.instructions += prev_.insns;
  ++stats_.blocks;
  if (observer_ != nullptr) observer_->on_block(prev_.addr, prev_.insns, cost);
  prev_ = {};
}

// ====================================================================== run

void EmulatedCore::Impl::run_until(Time t) {
  deadline_ = t;
  if (!started_) power_on();
  while (!lockup_ && chip_.sched.now() < deadline_) {
    if (sleeping_) {
      sleep();
      continue;
    }
    stop_requested_ = false;
    budget_ = 0; // the first block looks at the queue and the NVIC
    masks_stale_ = true;
    regs_valid_ = false;
    iter_clean_ = false;
    parked_ = false;
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1U, kRunForever, 0, 0);
    if (stop_requested_) continue;
    charge_previous(false);
    if (err == UC_ERR_OK) {
      // Nobody asked for this stop: the core executed WFI.
      resume_pc_ = reg(UC_ARM_REG_PC) & ~1U;
      pc_ = prev_end_ = resume_pc_;
      sleeping_ = true;
    } else {
      // An access to unmapped memory, a write to flash, an undefined
      // instruction: the emulator stopped at the block (or instruction).
      fault(reg(UC_ARM_REG_PC) & ~1U, false);
    }
  }
  apply();
  // Locked up: nothing executes, the peripherals go on.
  if (lockup_ && chip_.sched.now() < deadline_) chip_.sched.advance_to(deadline_);
}

void EmulatedCore::Impl::stop_at(std::uint32_t addr) {
  drop_current(addr);
  resume_pc_ = addr;
  pc_ = addr;
  stop_requested_ = true;
  uc_emu_stop(uc_);
}

void EmulatedCore::Impl::sleep() {
  apply();
  Scheduler &s = chip_.sched;
  for (;;) {
    if (wake_pending()) {
      sleeping_ = false;
      return;
    }
    if (s.now() >= deadline_) return;
    const Time limit = std::min(s.next(), deadline_);
    stats_.idle_time += limit - s.now();
    ++stats_.idle_skips;
    s.advance_to(limit);
  }
}

// ====================================================================== hooks

void EmulatedCore::Impl::hook_block(uc_engine *, std::uint64_t addr, std::uint32_t size,
                                    void *self) {
  static_cast<Impl *>(self)->on_block(static_cast<std::uint32_t>(addr), size);
}

void EmulatedCore::Impl::on_block(std::uint32_t addr, std::uint32_t size) {
  const BlockInfo &b = block_info(addr, size);
  const bool branched = addr != prev_end_;
  // The block that ran just before this one, if any (0 after an entry,
  // a return or a resume).
  const std::uint32_t from = prev_.insns != 0 ? prev_.addr : 0U;
  charge_previous(branched);
  prev_ = {b.cycles + fetch_stalls(b, branched), b.insns, addr};
  pc_ = addr;
  prev_end_ = addr + size;

  if (acc_ >= budget_ || (b.flags & (kInStopLoop | thumb::kFpu)) != 0) {
    if (!slow_block(addr, b, from == addr)) return;
  }
  if (addr == loop_head_) {
    if (at_loop_head(addr)) return;
  } else if (addr <= from && ++since_head_ > kHeadPatience && !rejected(addr)) {
    loop_head_ = addr;
    since_head_ = 0;
    head_misses_ = 0;
    regs_valid_ = false;
    iter_clean_ = false;
  }
  if (b.flags & kUnclean) iter_clean_ = false;
  // A mask may change inside this block: look again before the next one.
  if (b.flags & thumb::kMaskWrite) {
    budget_ = 0;
    masks_stale_ = true;
  }
}

// The queue, the deadline, faults and interrupts, before block `b` runs.
// False when the block was dropped (an exception taken, or a stop).
bool EmulatedCore::Impl::slow_block(std::uint32_t addr, const BlockInfo &b, bool self_loop) {
  apply();
  refresh_flash_settings();
  sync_masks();
  if (fault_injected_) {
    fault_injected_ = false;
    fault(addr, true);
    return false;
  }
  if ((b.flags & thumb::kFpu) && (chip_.scs.cpacr() & kCpacrCp10) == 0) {
    // FPU used while CP10/CP11 are off: a usage fault, escalated.
    fault(addr, true);
    return false;
  }
  if (const int e = next_exception(); e != 0) {
    drop_current(addr);
    enter_exception(e, addr, true);
    return false;
  }
  if (chip_.sched.now() >= deadline_) {
    stop_at(addr);
    return false;
  }
  if ((b.flags & kInStopLoop) && self_loop) return idle(addr);
  rebudget();
  return true;
}

// A loop head reached again: when the iteration since the last visit was
// free of side effects and left every register as it was, the loop can do
// nothing new until an interrupt changes memory.
bool EmulatedCore::Impl::at_loop_head(std::uint32_t addr) {
  since_head_ = 0;
  const bool clean = iter_clean_;
  iter_clean_ = true;
  if (parked_) {
    // Back from an interrupt taken while parked here, with the registers the
    // loop had then: one clean iteration from here decides.
    parked_ = false;
    if (regs_valid_) return false;
  }
  if (!clean) {
    regs_valid_ = false;
    return give_up_head();
  }
  static constexpr std::array<int, 16> ids = {
      UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
      UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
  std::array<std::uint32_t, 16> now{};
  std::array<void *, 16> ptrs{};
  for (std::size_t i = 0; i < ids.size(); ++i)
    ptrs[i] = &now[i];
  auto regs = ids;
  uc_reg_read_batch(uc_, regs.data(), ptrs.data(), static_cast<int>(regs.size()));
  if (regs_valid_ && now == saved_regs_) {
    head_misses_ = 0;
    apply();
    return !idle(addr);
  }
  saved_regs_ = now;
  regs_valid_ = true;
  return give_up_head();
}

// Counts a visit of the loop head that allowed no skip; a head that keeps
// failing is not a polling loop (or its interrupts come too often): let
// another block be tried for a while.
bool EmulatedCore::Impl::give_up_head() {
  if (++head_misses_ <= kHeadMisses) return false;
  rejected_[next_rejected_++ % rejected_.size()] = {loop_head_, chip_.sched.now() + kRejectTime};
  loop_head_ = 0;
  return false;
}

// Nothing the code at `addr` does can matter before the next event: move
// time there, and on, until an interrupt is taken or the deadline comes.
// Always drops the block; returns false.
bool EmulatedCore::Impl::idle(std::uint32_t addr) {
  Scheduler &s = chip_.sched;
  for (;;) {
    if (const int e = next_exception(); e != 0) {
      drop_current(addr);
      enter_exception(e, addr, true);
      if (addr == loop_head_ && regs_valid_) {
        parked_ = true;
        parked_frame_ = last_frame_;
      }
      return false;
    }
    if (s.now() >= deadline_) {
      stop_at(addr);
      return false;
    }
    const Time limit = std::min(s.next(), deadline_);
    stats_.idle_time += limit - s.now();
    ++stats_.idle_skips;
    s.advance_to(limit);
  }
}

void EmulatedCore::Impl::hook_intr(uc_engine *, std::uint32_t intno, void *self) {
  static_cast<Impl *>(self)->on_intr(intno);
}

void EmulatedCore::Impl::on_intr(std::uint32_t intno) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  charge_previous(false);
  if (intno == kIntExceptionExit || (intno == kIntPrefetchAbort && pc >= 0xFFFFFF00U)) {
    exception_return(pc | 1U);
    return;
  }
  if (intno == kIntSvc) {
    // SVCall pends; it is taken before the next block unless the current
    // priority holds it off, which on this core is a fault.
    chip_.scs.set_pending(exc::kSvc);
    if (chip_.scs.group_priority(exc::kSvc) < chip_.scs.execution_priority()) {
      budget_ = 0;
      prev_end_ = pc & ~1U;
      return;
    }
  }
  // BKPT without a debugger, an invalid state, an abort: all escalate.
  fault(pc & ~1U, true);
}

bool EmulatedCore::Impl::hook_invalid(uc_engine *uc, void *self) {
  auto &core = *static_cast<Impl *>(self);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  std::uint16_t hw = 0;
  core.load(pc & ~1U, &hw, 2);
  // WFE, YIELD and SEV are hints this board treats as no-ops; anything else
  // is an undefined instruction.
  return hw == 0xBF20U || hw == 0xBF10U || hw == 0xBF40U;
}

std::uint64_t EmulatedCore::Impl::mmio_read(uc_engine *, std::uint64_t off, unsigned size,
                                            void *region) {
  auto *r = static_cast<MmioRegion *>(region);
  return r->core->on_access(r->base + static_cast<std::uint32_t>(off), size, false, 0);
}

void EmulatedCore::Impl::mmio_write(uc_engine *, std::uint64_t off, unsigned size,
                                    std::uint64_t value, void *region) {
  auto *r = static_cast<MmioRegion *>(region);
  r->core->on_access(r->base + static_cast<std::uint32_t>(off), size, true,
                     static_cast<std::uint32_t>(value));
}

std::uint32_t EmulatedCore::Impl::on_access(std::uint32_t addr, unsigned size, bool write,
                                            std::uint32_t value) {
  // The bus cycles belong to the block making the access, charged with it.
  prev_.cost += access_cycles(addr);
  apply();
  bool ok = true;
  std::uint32_t v = 0;
  if (write)
    chip_.bus.write(addr, value, size, ok);
  else
    v = chip_.bus.read(addr, size, ok);
  iter_clean_ = false;
  // The access may have pended an interrupt, moved the next event or (RCC,
  // FLASH) changed the clock or the wait states: look before the next block
  // when it matters.
  if (!ok) {
    fault_injected_ = true;
    budget_ = 0;
  } else if (write && (addr & ~0x7FFU) == (Rcc::kBase & ~0x7FFU)) {
    budget_ = 0; // RCC at 0x40023800 and the flash interface right after it
  } else if (chip_.scs.exception_to_take() != 0) {
    budget_ = 0;
  } else {
    rebudget();
  }
  if (observer_ != nullptr) observer_->on_access(addr, write);
  return v;
}

// ====================================================================== exceptions

void EmulatedCore::Impl::sync_masks() {
  if (!masks_stale_) return;
  masks_stale_ = false;
  std::uint32_t primask = 0, basepri = 0;
  int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI};
  void *vals[] = {&primask, &basepri};
  uc_reg_read_batch(uc_, ids, vals, 2);
  chip_.scs.set_primask((primask & 1U) != 0);
  basepri_ = basepri & 0xF0U;
}

int EmulatedCore::Impl::next_exception() {
  const int e = chip_.scs.exception_to_take();
  if (e == 0 || basepri_ == 0 || e <= exc::kHardFault) return e;
  // BASEPRI masks every exception whose group priority is not above it.
  const std::uint32_t prigroup = (chip_.scs.read(0xD0C, 4) >> 8) & 7U;
  const auto group_mask = static_cast<int>((0xFFU << (prigroup + 1U)) & 0xF0U);
  return chip_.scs.group_priority(e) >= (static_cast<int>(basepri_) & group_mask) ? 0 : e;
}

bool EmulatedCore::Impl::wake_pending() {
  Scs &scs = chip_.scs;
  const bool masked = scs.primask();
  scs.set_primask(false);
  const int e = next_exception();
  scs.set_primask(masked);
  return e != 0;
}

// A fault at `pc`: memory-management, bus and usage faults are disabled in
// SHCSR on this system, so each one escalates to HardFault; a fault the
// current priority cannot take (in HardFault or NMI) locks the core up.
void EmulatedCore::Impl::fault(std::uint32_t pc, bool in_hook) {
  drop_current(pc);
  chip_.scs.set_pending(exc::kHardFault);
  if (chip_.scs.exception_to_take() == exc::kHardFault &&
      enter_exception(exc::kHardFault, pc, in_hook))
    return;
  lockup_ = true;
  pc_ = pc;
  if (in_hook) stop_at(pc);
}

bool EmulatedCore::Impl::enter_exception(int e, std::uint32_t return_address, bool in_hook) {
  Scs &scs = chip_.scs;
  bool ok = true;
  const std::uint32_t vtor = scs.read(0xD08, 4);
  const std::uint32_t vector = read32(vtor + 4U * static_cast<std::uint32_t>(e), ok);
  // A vector without the Thumb bit is an invalid state: a usage fault on the
  // first instruction, which escalates; at HardFault it locks up.
  if (!ok || (vector & 1U) == 0 || !executable(vector & ~1U)) {
    if (e == exc::kHardFault) return false;
    scs.activate(e);
    scs.deactivate(e);
    fault(return_address, in_hook);
    return true;
  }

  // The caller-saved state of the interrupted code.
  std::array<std::uint32_t, 10> v{};
  {
    int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
                 UC_ARM_REG_MSP, UC_ARM_REG_PSP};
    std::array<void *, 10> ptrs{};
    for (std::size_t i = 0; i < v.size(); ++i)
      ptrs[i] = &v[i];
    uc_reg_read_batch(uc_, ids, ptrs.data(), 10);
  }
  const std::uint32_t xpsr = v[6], control = v[7];
  const bool thread = (xpsr & 0x1FFU) == 0;
  const bool psp = thread && (control & kControlSpsel);
  const bool fp = control & kControlFpca;
  const std::uint32_t frame = fp ? 0x68 : 0x20;
  const std::uint32_t sp = psp ? v[9] : v[8];
  const std::uint32_t pad = sp & 4U; // frames are 8-byte aligned (CCR.STKALIGN)
  const std::uint32_t new_sp = sp - frame - pad;
  std::array<std::uint32_t, 26> words{};
  words[0] = v[0];
  words[1] = v[1];
  words[2] = v[2];
  words[3] = v[3];
  words[4] = v[4];
  words[5] = v[5];
  words[6] = return_address & ~1U;
  words[7] = (xpsr & ~kXpsrAlign) | kXpsrT | (pad ? kXpsrAlign : 0U);
  if (fp) {
    std::array<void *, 17> ptrs{};
    std::array<int, 17> ids{};
    for (int i = 0; i < 16; ++i) {
      ids[static_cast<std::size_t>(i)] = UC_ARM_REG_S0 + i;
      ptrs[static_cast<std::size_t>(i)] = &words[8 + static_cast<std::size_t>(i)];
    }
    ids[16] = UC_ARM_REG_FPSCR;
    ptrs[16] = &words[24];
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), 17);
  }
  if (!store(new_sp, words.data(), frame)) {
    // Stacking into nothing: the fault on the way in locks the core up.
    lockup_ = true;
    if (in_hook) stop_at(return_address);
    return true;
  }
  std::copy_n(words.begin(), last_frame_.size(), last_frame_.begin());

  set_reg(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
  // Leave the process stack while still in thread mode, so the emulator
  // switches the banked stack pointer.
  set_reg(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  set_reg(UC_ARM_REG_XPSR, kXpsrT | static_cast<std::uint32_t>(e));
  refresh_mode();
  const std::uint32_t exc_return =
      0xFFFFFFE1U | (fp ? 0U : 0x10U) | (thread ? 8U : 0U) | (psp ? 4U : 0U);
  set_reg(UC_ARM_REG_LR, exc_return);
  const std::uint32_t handler = vector & ~1U;
  if (in_hook) set_reg(UC_ARM_REG_PC, handler | 1U);
  resume_pc_ = handler;
  pc_ = handler;
  prev_end_ = handler;

  scs.activate(e);
  acc_ += EmulatedCore::kEntryCycles;
  ++stats_.exceptions;
  iter_clean_ = false;
  budget_ = 0; // a more urgent one may be pending too
  if (observer_ != nullptr) observer_->on_entry(e, false);
  return true;
}

void EmulatedCore::Impl::exception_return(std::uint32_t exc_return) {
  Scs &scs = chip_.scs;
  const int e = static_cast<int>(reg(UC_ARM_REG_XPSR) & 0x1FFU);
  scs.deactivate(e);
  if (observer_ != nullptr) observer_->on_return(e);
  iter_clean_ = false;
  budget_ = 0;

  sync_masks();
  if (const int next = next_exception(); next != 0) {
    // Tail-chaining: the frame stays, the next handler runs on it.
    bool ok = true;
    const std::uint32_t vector =
        read32(scs.read(0xD08, 4) + 4U * static_cast<std::uint32_t>(next), ok);
    if (ok && (vector & 1U) != 0 && executable(vector & ~1U)) {
      set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~kControlFpca);
      set_reg(UC_ARM_REG_XPSR, kXpsrT | static_cast<std::uint32_t>(next));
      refresh_mode();
      set_reg(UC_ARM_REG_LR, exc_return);
      const std::uint32_t handler = vector & ~1U;
      set_reg(UC_ARM_REG_PC, handler | 1U);
      pc_ = prev_end_ = resume_pc_ = handler;
      scs.activate(next);
      acc_ += EmulatedCore::kTailChainCycles;
      ++stats_.exceptions;
      ++stats_.tail_chains;
      if (observer_ != nullptr) observer_->on_entry(next, true);
      return;
    }
  }

  acc_ += EmulatedCore::kReturnCycles;
  const bool use_psp = exc_return & 4U;
  const bool fp = (exc_return & 0x10U) == 0;
  const std::uint32_t frame = fp ? 0x68 : 0x20;
  const std::uint32_t sp = reg(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
  std::array<std::uint32_t, 26> words{};
  if (!load(sp, words.data(), frame)) {
    lockup_ = true;
    stop_at(pc_);
    return;
  }
  {
    int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                 UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    void *vals[] = {&words[0], &words[1], &words[2], &words[3], &words[4], &words[5]};
    uc_reg_write_batch(uc_, ids, vals, 6);
  }
  if (fp) {
    std::array<void *, 17> ptrs{};
    std::array<int, 17> ids{};
    for (int i = 0; i < 16; ++i) {
      ids[static_cast<std::size_t>(i)] = UC_ARM_REG_S0 + i;
      ptrs[static_cast<std::size_t>(i)] = &words[8 + static_cast<std::size_t>(i)];
    }
    ids[16] = UC_ARM_REG_FPSCR;
    ptrs[16] = &words[24];
    uc_reg_write_batch(uc_, ids.data(), ptrs.data(), 17);
  }
  if (parked_ && !std::equal(parked_frame_.begin(), parked_frame_.end(), words.begin()))
    parked_ = false;
  const std::uint32_t xpsr = words[7];
  const std::uint32_t sp_after = sp + frame + ((xpsr & kXpsrAlign) ? 4U : 0U);
  set_reg(UC_ARM_REG_XPSR_NZCVQG, xpsr & ~kXpsrAlign);
  if (!use_psp) set_reg(UC_ARM_REG_MSP, sp_after);
  const std::uint32_t control = reg(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  set_reg(UC_ARM_REG_CONTROL, control | (use_psp ? kControlSpsel : 0U) | (fp ? kControlFpca : 0U));
  if (use_psp) set_reg(UC_ARM_REG_PSP, sp_after);
  refresh_mode();
  const std::uint32_t target = words[6] & ~1U;
  set_reg(UC_ARM_REG_PC, target | 1U);
  pc_ = prev_end_ = resume_pc_ = target;
}

// ====================================================================== state

RunState EmulatedCore::Impl::state() const {
  if (lockup_) return RunState::hardfault_handler;
  for (const StopRange &s : stops_)
    if (pc_ >= s.lo && pc_ < s.hi) return s.state;
  return RunState::running;
}

// ====================================================================== EmulatedCore

EmulatedCore::EmulatedCore(Chip &chip, const std::string &elf_path)
    : impl_(std::make_unique<Impl>(chip, elf_path)) {}
EmulatedCore::~EmulatedCore() = default;

void EmulatedCore::run_until(Time t) { impl_->run_until(t); }
RunState EmulatedCore::state() const { return impl_->state(); }

std::optional<Symbol> EmulatedCore::symbol(std::string_view name) const {
  const auto s = impl_->image_.symbol(name);
  if (!s) return std::nullopt;
  return Symbol{s->address, s->size};
}

std::uint32_t EmulatedCore::read_memory(std::uint64_t address, unsigned size) const {
  std::uint32_t v = 0; // little-endian host, as the chip
  if (size > 4 || !impl_->load(address, &v, size))
    throw std::out_of_range("no memory at that address on the emulated core");
  return v;
}

void EmulatedCore::write_memory(std::uint64_t address, std::uint32_t value, unsigned size) {
  if (size > 4) throw std::out_of_range("writes are 1, 2 or 4 bytes");
  if (std::uint8_t *p = impl_->flash_at(address, size))
    std::memcpy(p, &value, size);
  else if (!impl_->store(address, &value, size))
    throw std::out_of_range("no memory at that address on the emulated core");
}

void EmulatedCore::inject_bus_fault() { impl_->inject_bus_fault(); }
const EmulatedStats &EmulatedCore::stats() const { return impl_->stats_; }
const ElfImage &EmulatedCore::image() const { return impl_->image_; }
std::uint32_t EmulatedCore::pc() const { return impl_->pc_; }
void EmulatedCore::set_observer(EmulatedObserver *observer) { impl_->observer_ = observer; }

std::unique_ptr<Core> make_emulated_core(Chip &chip, const std::string &elf_path) {
  return std::make_unique<EmulatedCore>(chip, elf_path);
}

} // namespace vboard
