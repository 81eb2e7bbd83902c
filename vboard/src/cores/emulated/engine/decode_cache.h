// Decoded instructions kept by address: one Op a halfword of code memory
// (flash, its boot alias, SRAM), in 4 KB pages made when first executed.
// A write to code memory drops the Ops made from the bytes written.
#pragma once

#include "decoder.h"

#include <array>
#include <memory>
#include <vector>

namespace vboard::engine {

class DecodeCache {
public:
  static constexpr unsigned kPageShift = 12;
  static constexpr std::uint32_t kPageBytes = 1U << kPageShift;
  static constexpr std::uint32_t kPageOps = kPageBytes / 2;
  // Two more Ops than the page has halfwords, never filled: straight-line
  // code that runs off the page's end finds an empty Op there, as it does
  // where nothing is decoded yet, so the run loop needs no page compare.
  struct Page {
    std::array<Op, kPageOps + 2> ops{};
  };

  explicit DecodeCache(Memory &mem) : mem_(mem) {}
  void resize(std::uint32_t flash_size, std::uint32_t sram_size);

  // The page holding `pc` (made on demand), or nullptr where there is no
  // code memory.
  Page *page(std::uint32_t pc) {
    std::vector<std::unique_ptr<Page>> *v = nullptr;
    std::uint32_t off = 0;
    if (!region(pc, v, off)) return nullptr;
    auto &p = (*v)[off >> kPageShift];
    if (!p) p = std::make_unique<Page>();
    return p.get();
  }
  // Decodes the instruction at `pc` into its slot. False when its bytes
  // cannot be fetched.
  bool fill(std::uint32_t pc, Op &slot);

  void invalidate(std::uint32_t addr, std::uint32_t len);
  void clear();

private:
  bool region(std::uint32_t pc, std::vector<std::unique_ptr<Page>> *&v, std::uint32_t &off);
  void drop(std::uint32_t addr, std::uint32_t len);

  Memory &mem_;
  std::uint32_t flash_size_ = 0, sram_size_ = 0;
  std::vector<std::unique_ptr<Page>> flash_, alias_, sram_;
};

} // namespace vboard::engine
