#include "decode_cache.h"

namespace vboard::engine {

void DecodeCache::resize(std::uint32_t flash_size, std::uint32_t sram_size) {
  flash_size_ = flash_size;
  sram_size_ = sram_size;
  const auto pages = [](std::uint32_t size) { return (size + kPageBytes - 1) >> kPageShift; };
  flash_.clear();
  alias_.clear();
  sram_.clear();
  flash_.resize(pages(flash_size));
  alias_.resize(pages(flash_size));
  sram_.resize(pages(sram_size));
}

bool DecodeCache::region(std::uint32_t pc, std::vector<std::unique_ptr<Page>> *&v,
                         std::uint32_t &off) {
  if (pc - Memory::kFlashBase < flash_size_) {
    v = &flash_;
    off = pc - Memory::kFlashBase;
  } else if (pc < flash_size_) {
    v = &alias_;
    off = pc;
  } else if (pc - Memory::kSramBase < sram_size_) {
    v = &sram_;
    off = pc - Memory::kSramBase;
  } else {
    return false;
  }
  return true;
}

bool DecodeCache::fill(std::uint32_t pc, Op &slot) {
  std::uint16_t hw1 = 0, hw2 = 0;
  if (!mem_.fetch16(pc, hw1)) return false;
  if (is_wide(hw1) && !mem_.fetch16(pc + 2, hw2)) return false;
  decode(pc, hw1, hw2, slot);
  mem_.mark_code(pc);
  mem_.mark_code(pc + slot.len - 1);
  return true;
}

void DecodeCache::drop(std::uint32_t addr, std::uint32_t len) {
  // An instruction starting up to 2 bytes before the first byte covers it.
  const std::uint32_t first = (addr - 2) & ~1U, last = addr + len - 1;
  for (std::uint32_t a = first; a - first <= last - first; a += 2) {
    std::vector<std::unique_ptr<Page>> *v = nullptr;
    std::uint32_t off = 0;
    if (!region(a, v, off)) continue;
    auto &p = (*v)[off >> kPageShift];
    // Only the handler goes: an instruction may be writing over itself, and
    // it still reads its own fields.
    if (p) p->ops[(off & (kPageBytes - 1)) >> 1].fn = nullptr;
  }
}

void DecodeCache::invalidate(std::uint32_t addr, std::uint32_t len) {
  if (len == 0) return;
  drop(addr, len);
  // Flash and its boot alias are the same bytes.
  if (addr - Memory::kFlashBase < flash_size_) drop(addr - Memory::kFlashBase, len);
  else if (addr < flash_size_) drop(addr + Memory::kFlashBase, len);
}

void DecodeCache::clear() {
  for (auto *v : {&flash_, &alias_, &sram_})
    for (auto &p : *v)
      p.reset();
  mem_.clear_code_marks();
}

} // namespace vboard::engine
