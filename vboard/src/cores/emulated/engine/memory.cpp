#include "memory.h"

#include "decode_cache.h"
#include "vboard/bus.h"

namespace vboard::engine {

namespace {

// Bus cycles of a peripheral access: nothing on the private peripheral bus
// (System Control Space), 1 + HCLK/PCLK on APB1 and APB2, 1 on AHB.
std::uint32_t bus_cycles(std::uint32_t a, std::uint32_t apb1, std::uint32_t apb2) {
  if (a >= Bus::kScsBase) return 0;
  if (a < 0x40010000) return apb1;
  if (a < 0x40020000) return apb2;
  return 1;
}

} // namespace

std::uint8_t *Memory::host(std::uint32_t a, std::uint32_t len) const {
  const auto inside = [&](std::uint32_t base, std::uint32_t size) {
    const std::uint32_t off = a - base;
    return off < size && len <= size - off;
  };
  if (inside(kSramBase, sram_size_)) return sram_ + (a - kSramBase);
  if (inside(kFlashBase, flash_size_)) return flash_ + (a - kFlashBase);
  if (inside(0, flash_size_)) return flash_ + a;
  if (inside(kCcmBase, ccm_size_)) return ccm_ + (a - kCcmBase);
  return nullptr;
}

bool Memory::fetch16(std::uint32_t a, std::uint16_t &hw) const {
  // CCM is data memory only: the core cannot fetch from it.
  if (a - kCcmBase < ccm_size_) return false;
  const std::uint8_t *p = host(a, 2);
  if (p == nullptr) return false;
  hw = static_cast<std::uint16_t>(p[0] | p[1] << 8);
  return true;
}

void Memory::check_watch(std::uint32_t a, unsigned size, bool write) {
  for (const Watch &w : watches_) {
    if (a < w.addr + w.len && w.addr < a + size && (write ? w.write : w.read)) {
      watch_hit = true;
      watch_addr = a;
      return;
    }
  }
}

bool Memory::load_slow(std::uint32_t a, unsigned size, std::uint32_t &v) {
  if (!watches_.empty()) check_watch(a, size, false);
  if (const std::uint8_t *p = host(a, size)) {
    v = 0;
    std::memcpy(&v, p, size);
    return true;
  }
  if (bus_ == nullptr) return false;
  bool ok = false;
  if (hook_.before != nullptr) hook_.before(hook_.ctx);
  v = bus_->read(a, size, ok);
  if (ok) *cycles_ += bus_cycles(a, *apb1_, *apb2_);
  if (hook_.after != nullptr) hook_.after(hook_.ctx, a, false);
  return ok;
}

bool Memory::store_slow(std::uint32_t a, unsigned size, std::uint32_t v) {
  if (!watches_.empty()) check_watch(a, size, true);
  const std::uint32_t sram_off = a - kSramBase;
  if (sram_off < sram_size_ && size <= sram_size_ - sram_off) {
    std::memcpy(sram_ + sram_off, &v, size);
    drop_code(a, size);
    return true;
  }
  const std::uint32_t ccm_off = a - kCcmBase;
  if (ccm_off < ccm_size_ && size <= ccm_size_ - ccm_off) {
    std::memcpy(ccm_ + ccm_off, &v, size);
    return true;
  }
  // Flash takes no stores from the core (only through its programming
  // interface, which the board does not model): a bus error.
  if (bus_ == nullptr) return false;
  bool ok = false;
  if (hook_.before != nullptr) hook_.before(hook_.ctx);
  bus_->write(a, v, size, ok);
  if (ok) *cycles_ += bus_cycles(a, *apb1_, *apb2_);
  if (hook_.after != nullptr) hook_.after(hook_.ctx, a, true);
  return ok;
}

void Memory::drop_code(std::uint32_t a, std::uint32_t len) {
  if (cache_ != nullptr) cache_->invalidate(a, len);
}

} // namespace vboard::engine
