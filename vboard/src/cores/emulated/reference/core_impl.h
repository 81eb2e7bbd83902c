// The emulated core's inside, shared by the files that each hold one of its
// concerns: the memory map (memory_map.cpp), the cycle model
// (cycle_model.cpp, and cycle_model.h for its per-block part), the run loop
// and the emulator's hooks (run_loop.cpp), exceptions (exceptions.cpp),
// waiting (waiting.cpp) and snapshots (snapshot.cpp). The image runs on an
// emulated Cortex-M4F (Unicorn); the board does the rest: memory map,
// exception entry and return, priorities, faults, sleep, stop loops and the
// passage of time. docs/emulated-core.md describes it all, with where this
// core and the native one differ.
#pragma once

#include "../memory_layout.h"
#include "../stop_ranges.h"
#include "debug_state.h"
#include "vboard/chip.h"
#include "vboard/emulated/thumb.h"
#include "vboard/emulated_core.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vboard {

class EmulatedCore::Impl : public emulated::MemoryLayout {
public:
  // An address no block ever starts at: the emulator runs until stopped.
  static constexpr std::uint64_t kRunForever = 0xFFFFFFFEULL;

  // Interrupt numbers the emulator reports (its CPU model's exception codes).
  static constexpr std::uint32_t kIntSvc = 2, kIntPrefetchAbort = 3, kIntExceptionExit = 8;

  static constexpr std::uint32_t kFlashLine = 16;
  static constexpr std::size_t kIcacheLines = 64;
  // Longest run between two looks at the event queue and the interrupt
  // controller: bounds how late a hold-off that ends silently is noticed.
  static constexpr std::uint64_t kMaxSliceCycles = 1024;
  // Loop heads tried before another is chosen, and fixed-point misses allowed.
  static constexpr unsigned kHeadPatience = 64, kHeadMisses = 8;
  static constexpr Time kRejectTime = ms(10);

  static constexpr std::uint32_t kCpacrCp10 = 3U << 20;
  static constexpr std::uint32_t kControlSpsel = 2, kControlFpca = 4;
  static constexpr std::uint32_t kXpsrT = 1U << 24;
  // A branch target that is a 32-bit instruction at a halfword address
  // needs two fetches before it can issue.
  static constexpr std::uint32_t kMisalignedRefillCycles = EmulatedCore::kBranchRefillCycles + 1;
  // The lazy stacking of s0-s15 and FPSCR: one cycle a word and one more,
  // as a store-multiple of 17 registers.
  static constexpr unsigned kLazyStackCycles = 18;

  static constexpr std::uint32_t kInStopLoop = 1U << 16;
  static constexpr std::uint32_t kFlashCode = 1U << 17;
  // Blocks after which a loop iteration is no longer side-effect free.
  static constexpr std::uint32_t kUnclean =
      thumb::kStore | thumb::kFpu | thumb::kMaskWrite | thumb::kSleep | thumb::kTrap;

  struct BlockInfo {
    std::uint32_t addr = 0, size = 0; // size 0: not decoded
    std::uint32_t insns = 0, cycles = 0, literals = 0, flags = 0;
    std::uint32_t first_line = 0, last_line = 0;
    std::uint32_t refill = EmulatedCore::kBranchRefillCycles; // when branched to
  };

  struct Pending {
    std::uint32_t cost = 0, insns = 0, addr = 0;
  };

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
  // load() with `out` nullptr only checks that the memory is there.
  bool load(std::uint64_t addr, void *out, std::uint32_t len) const;
  bool store(std::uint64_t addr, const void *in, std::uint32_t len);
  // A store of data the core makes itself (an exception frame, the lazy FP
  // registers): straight into the RAM, no code can be there.
  bool store_data(std::uint64_t addr, const void *in, std::uint32_t len);
  // RAM bytes (SRAM or CCM), or nullptr.
  const std::uint8_t *ram_at(std::uint64_t addr, std::uint32_t len) const;
  std::uint8_t *ram_at(std::uint64_t addr, std::uint32_t len) {
    return const_cast<std::uint8_t *>(static_cast<const Impl *>(this)->ram_at(addr, len));
  }
  static bool executable(std::uint32_t addr) {
    return addr - kFlashBase < kFlashSize || addr < kFlashSize || addr - kSramBase < kSramSize;
  }
  void inject_bus_fault() {
    fault_injected_ = true;
    budget_ = 0;
  }
  // A debugger's write into the flash: the code there is decoded again.
  void write_flash(std::uint8_t *at, std::uint32_t value, unsigned size);
  // The core's part of a board snapshot (snapshot.cpp).
  std::shared_ptr<const CoreState> save_state() const;
  void restore_state(const CoreState &state);

  // --- the debugger's view and control (debugging.cpp)
  bool debug_read_register(unsigned n, std::uint32_t &value);
  bool debug_write_register(unsigned n, std::uint32_t value);
  bool debug_read(std::uint32_t addr, std::span<std::uint8_t> out) const;
  bool debug_write(std::uint32_t addr, std::span<const std::uint8_t> in);
  bool set_breakpoint(std::uint32_t addr, bool on);
  bool set_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind, bool on);
  DebugStop debug_resume(Time deadline, bool step);
  DebugStop debug_run_to(std::uint64_t count, Time deadline);
  std::uint64_t retired() const {
    return stats_.instructions + (inside_.active ? inside_.done : 0);
  }
  void debug_reset();
  // Something outside the run changed the core or its memory while it was
  // halted inside a block: the rest of the block resumes as after any stop.
  void touched() { inside_.pristine = false; }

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
  void on_block_full(std::uint32_t addr, std::uint32_t size);
  void after_charge(std::uint32_t addr, const BlockInfo &b, std::uint32_t from);
  static void hook_breakpoint(uc_engine *, std::uint64_t addr, std::uint32_t size, void *self);
  static void hook_step(uc_engine *, std::uint64_t addr, std::uint32_t size, void *self);
  static bool hook_watch(uc_engine *, uc_mem_type type, std::uint64_t addr, int size,
                         std::int64_t value, void *self);
  void halt_for_debugger(std::uint32_t addr, StopCause cause);
  bool debug_block(std::uint32_t addr);
  bool continue_inside(std::uint32_t addr, std::uint32_t size);
  void settle_inside();
  void refresh_at_blocks();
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
  // Charges the block that just ran, with `refill` cycles for the branch
  // taken out of it.
  void charge_previous(std::uint32_t refill);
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
  int late_arrival(int e, bool in_hook);
  void exception_return(std::uint32_t exc_return);
  void fault(std::uint32_t pc, bool in_hook);
  void stop_at(std::uint32_t addr);
  void sleep();
  std::uint32_t read32(std::uint32_t addr, bool &ok) const;
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t v);
  void refresh_mode();
  // Several registers in one call to the emulator, in the order given.
  void read_regs(const int *ids, std::uint32_t *values, std::size_t n) const;
  void write_regs(const int *ids, const std::uint32_t *values, std::size_t n);
  void lazy_stack_fp();
  void load_flash();
  void forget_code(); // after the flash changed under the decoded blocks

  // Everything of the core's own that changes as it runs, beyond the
  // emulator's registers and the RAM: a snapshot saves and restores exactly
  // this list, so a new field of run state belongs in it. (The decoded
  // blocks are not here: they follow from the code alone.)
  template <typename Self> static auto bookkeeping(Self &s) {
    return std::tie(s.stats_, s.pc_, s.acc_, s.budget_, s.deadline_, s.prev_, s.prev_end_,
                    s.latency_, s.prefetch_, s.icache_, s.dcache_, s.fetch_line_, s.apb1_cycles_,
                    s.apb2_cycles_, s.itag_, s.started_, s.stop_requested_, s.sleeping_, s.lockup_,
                    s.fault_injected_, s.masks_stale_, s.resume_pc_, s.basepri_, s.loop_head_,
                    s.rejected_, s.since_head_, s.head_misses_, s.next_rejected_, s.iter_clean_,
                    s.regs_valid_, s.parked_, s.last_frame_, s.parked_frame_, s.saved_regs_,
                    s.flash_written_, s.lazy_fp_, s.lazy_fp_address_, s.inside_);
  }
  class SavedState;

  std::shared_ptr<Impl *> self_ = std::make_shared<Impl *>(this);
  uc_engine *uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_, ccm_; // mapped into the emulator as they are
  bool flash_written_ = false;           // by a debugger, since power-on
  std::vector<std::unique_ptr<MmioRegion>> regions_;
  StopRanges stops_;

  // Decoded blocks: a direct table over the image's code in flash, a map
  // for anything else (code in RAM, the boot alias).
  std::vector<BlockInfo> flash_blocks_;
  std::uint32_t flash_block_count_ = 0; // flash_blocks_.size()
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
  // An FP context whose registers are still owed to the frame at this
  // address (the lazy stacking has not happened yet).
  bool lazy_fp_ = false;
  std::uint32_t lazy_fp_address_ = 0;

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

  // A halt for the debugger inside a block (debugging.cpp): the block stays
  // pending, and the run goes on from `at` as if it had never stopped.
  struct Inside {
    bool active = false;
    bool pristine = true;                    // nothing changed the core while it stood here
    Pending block;                           // the block, charged whole when it ends
    std::uint32_t at = 0, end = 0, done = 0; // resume address, block end, instructions run
    std::uint64_t budget = 0;                // cycles left before the next look
    bool masks_stale = false, regs_valid = false, iter_clean = false, parked = false;
  };
  Inside inside_;

  EmulatedDebugState debug_;
};

} // namespace vboard
