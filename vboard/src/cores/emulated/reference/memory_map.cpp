/*
 * Memory map. Flash (1 MB) at 0x08000000 and the same bytes again at 0 (the
 * boot alias), read and execute only; SRAM1+SRAM2 (128 KB) at 0x20000000;
 * CCM data RAM (64 KB) at 0x10000000, data only. Both RAMs power up
 * holding a fixed non-zero pattern, except the image's own variables, which
 * start as the image defines them (as on the native board). Every 1 KB
 * peripheral block the bus answers, and the System Control Space, is mapped
 * as MMIO onto the chip's bus; everything else is unmapped, so an access
 * there stops the emulator and becomes a precise bus fault.
 *
 * Also here: setting the core up, power-on, and the core's registers and
 * memory as the board reads and writes them.
 */
#include "core_impl.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vboard {

// ====================================================================== set-up

EmulatedCore::Impl::Impl(Chip &chip, const std::string &path)
    : chip_(chip), image_(ElfImage::load(path)), flash_(kFlashSize, 0xFF) {
  itag_.fill(~0U);
  std::uint32_t code_end = kFlashBase;
  for (const ElfSegment &seg : image_.segments()) {
    const std::uint64_t end = std::uint64_t{seg.load_address} + seg.bytes.size();
    if (seg.load_address < kFlashBase || end > kFlashBase + kFlashSize)
      throw std::runtime_error("firmware image " + path + ": a segment lies outside the flash");
    if (seg.executable) code_end = std::max(code_end, static_cast<std::uint32_t>(end));
  }
  load_flash();
  flash_blocks_.resize((code_end - kFlashBase) / 2 + 1);
  flash_block_count_ = static_cast<std::uint32_t>(flash_blocks_.size());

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

// The flash as the image programs it: erased bytes, then every loadable
// segment at its load address (checked to lie inside it on loading).
void EmulatedCore::Impl::load_flash() {
  std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
  for (const ElfSegment &seg : image_.segments()) {
    if (!seg.bytes.empty())
      std::memcpy(flash_.data() + (seg.load_address - kFlashBase), seg.bytes.data(),
                  seg.bytes.size());
  }
  flash_written_ = false;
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
  // The RAMs are the board's buffers, so that the core reads and writes an
  // exception frame in place instead of through the emulator's memory calls
  // (about 200 host instructions each). The firmware's own stores cost the
  // same either way: in this version of the emulator every store to RAM
  // takes the slow path (docs/performance.md, "Emulated core").
  sram_.assign(kSramSize, kPowerOnRam);
  ccm_.assign(kCcmSize, kPowerOnRam);
  check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()));
  check(uc_mem_map_ptr(uc_, kCcmBase, kCcmSize, UC_PROT_READ | UC_PROT_WRITE, ccm_.data()));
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

void EmulatedCore::Impl::resolve_stops() { stops_ = StopRanges(image_); }

RunState EmulatedCore::Impl::state() const {
  return lockup_ ? RunState::hardfault_handler : stops_.at(pc_);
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

const std::uint8_t *EmulatedCore::Impl::ram_at(std::uint64_t addr, std::uint32_t len) const {
  if (addr >= kSramBase && addr + len <= kSramBase + kSramSize)
    return sram_.data() + (addr - kSramBase);
  if (addr >= kCcmBase && addr + len <= kCcmBase + kCcmSize) return ccm_.data() + (addr - kCcmBase);
  return nullptr;
}

bool EmulatedCore::Impl::load(std::uint64_t addr, void *out, std::uint32_t len) const {
  const std::uint8_t *p = flash_at(addr, len);
  if (p == nullptr) p = ram_at(addr, len);
  if (p != nullptr && out != nullptr) std::memcpy(out, p, len);
  return p != nullptr;
}

// Through the emulator, which drops any code it translated from the bytes
// written (a debugger's or a loader's write may land on code run from RAM).
bool EmulatedCore::Impl::store(std::uint64_t addr, const void *in, std::uint32_t len) {
  return ram_at(addr, len) != nullptr && uc_mem_write(uc_, addr, in, len) == UC_ERR_OK;
}

bool EmulatedCore::Impl::store_data(std::uint64_t addr, const void *in, std::uint32_t len) {
  std::uint8_t *p = ram_at(addr, len);
  if (p != nullptr) std::memcpy(p, in, len);
  return p != nullptr;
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

void EmulatedCore::Impl::read_regs(const int *ids, std::uint32_t *values, std::size_t n) const {
  std::array<void *, 32> ptrs{};
  for (std::size_t i = 0; i < n; ++i)
    ptrs[i] = values + i;
  uc_reg_read_batch(uc_, const_cast<int *>(ids), ptrs.data(), static_cast<int>(n));
}

void EmulatedCore::Impl::write_regs(const int *ids, const std::uint32_t *values, std::size_t n) {
  std::array<void *, 32> ptrs{};
  for (std::size_t i = 0; i < n; ++i)
    ptrs[i] = const_cast<std::uint32_t *>(values + i);
  uc_reg_write_batch(uc_, const_cast<int *>(ids), ptrs.data(), static_cast<int>(n));
}

// Writes of IPSR, xPSR or CONTROL leave the emulator's cached mode stale
// until the status flags are written; writing them back unchanged rebuilds it.
void EmulatedCore::Impl::refresh_mode() {
  set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV));
}

} // namespace vboard
