// The instruction engine: an ARMv7E-M (Cortex-M4F) core that runs Thumb and
// Thumb-2 code out of the board's own memory, prices each instruction as it
// runs, and stops for whatever needs its caller (a fault, an exception
// return, a sleep hint, a breakpoint, a watchpoint, the end of its cycle
// budget). The caller owns the exception model: it reads and writes the
// CPU state and memory directly between runs.
#pragma once

#include "decode_cache.h"
#include "machine.h"

#include <vector>

namespace vboard::engine {

class Engine {
public:
  Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Memory the core executes from and works on; buffers stay the caller's.
  void map_flash(std::uint8_t *p, std::uint32_t size);
  void map_sram(std::uint8_t *p, std::uint32_t size);
  void map_ccm(std::uint8_t *p, std::uint32_t size);
  void set_bus(const Bus *bus) { m_.mem.set_bus(bus); }
  void set_bus_hook(Memory::BusHook h) { m_.mem.set_bus_hook(h); }

  CpuState &state() { return m_.st; }
  const CpuState &state() const { return m_.st; }
  // CPACR, CCR, FLASH_ACR and the bus ratios; call again after a change.
  void configure(const SystemConfig &cfg);
  const SystemConfig &config() const { return m_.cfg; }

  // Runs until `max_cycles` more cycles have passed or something stops it.
  // A breakpoint at the first instruction of the call is passed over (so a
  // debugger resumes from one).
  Stop run(std::uint64_t max_cycles) { return execute(max_cycles, false); }
  // One instruction (or the stop that prevents it).
  Stop step() { return execute(~std::uint64_t{0} >> 1, true); }
  // From a peripheral access during a run: stop after this instruction.
  void request_stop() { end_ = 0; }

  std::uint64_t cycles() const { return m_.cycles; }
  std::uint64_t instructions() const { return m_.icount; }
  // Cycles spent outside instructions (exception entry, return, sleep).
  void add_cycles(std::uint64_t n) { m_.cycles += n; }
  // The next instruction is a branch target (exception entry or return):
  // it pays the pipeline refill and its line fetch.
  void note_branch() { refill_ = true; }
  // The last instruction run changed the flow (a taken branch): its
  // successor starts a new basic block.
  bool branched() const { return refill_; }

  // Guest-visible accesses for the exception logic (stacking, vector
  // reads): false where nothing answers.
  template <typename T> bool read(std::uint32_t addr, T &v) { return m_.mem.load(addr, v); }
  template <typename T> bool write(std::uint32_t addr, T v) { return m_.mem.store(addr, v); }
  // A debugger's or loader's write into flash or RAM: no bus, no timing,
  // drops what was decoded from those bytes.
  bool write_memory(std::uint32_t addr, const void *data, std::uint32_t len);

  // The engine's run state beyond CpuState and memory (counts, the load
  // pipelining, the pending refill, the flash fetch state): a snapshot
  // saves and restores it so that a replay prices every instruction alike.
  struct RunState {
    std::uint64_t cycles = 0, icount = 0, load_retired_at = 0;
    std::uint32_t load_rt = 0;
    bool refill = false;
    FlashFetch flash;
  };
  RunState run_state() const {
    return {m_.cycles, m_.icount, m_.load_retired_at, m_.load_rt, refill_, m_.flash};
  }
  void set_run_state(const RunState &r) {
    m_.cycles = r.cycles;
    m_.icount = r.icount;
    m_.load_retired_at = r.load_retired_at;
    m_.load_rt = r.load_rt;
    refill_ = r.refill;
    m_.flash = r.flash;
  }

  void set_breakpoints(std::vector<std::uint32_t> addrs) { breakpoints_ = std::move(addrs); }
  void set_watchpoints(std::vector<Memory::Watch> w) { m_.mem.set_watches(std::move(w)); }
  void log_reads(std::vector<Memory::Read> *log) { m_.mem.log_reads(log); }

private:
  Stop execute(std::uint64_t max_cycles, bool single);
  // The straight path for a run with no breakpoint, watchpoint or single
  // step, outside IT blocks and with T set: see engine.cpp.
  enum class Fast : std::uint8_t { stopped, careful };
  template <bool FetchTiming>
  Fast run_fast(std::uint32_t &pc, bool &refill, DecodeCache::Page *&page, std::uint32_t &page_tag);
  Op *op_at(std::uint32_t pc, DecodeCache::Page *&page, std::uint32_t &page_tag);
  std::uint32_t fetch_stalls(std::uint32_t pc, std::uint32_t len, bool refill);
  bool at_breakpoint(std::uint32_t pc) const;

  Machine m_;
  DecodeCache cache_;
  std::uint32_t flash_size_ = 0, sram_size_ = 0;
  std::uint64_t end_ = 0;
  bool refill_ = false; // the next instruction is a branch target
  std::vector<std::uint32_t> breakpoints_;
};

} // namespace vboard::engine
