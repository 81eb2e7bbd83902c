// The cycle model's part of the block hook, run for every basic block:
// inline, so the hook in run_loop.cpp pays no call for it.
#pragma once

#include "core_impl.h"

namespace vboard {

inline EmulatedCore::Impl::BlockInfo &EmulatedCore::Impl::block_info(std::uint32_t addr,
                                                                     std::uint32_t size) {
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

inline std::uint32_t EmulatedCore::Impl::fetch_stalls(const BlockInfo &b, bool branched) {
  if (!(b.flags & kFlashCode) || latency_ == 0) return 0;
  std::uint32_t stalls = dcache_ ? 0U : b.literals * latency_;
  // A line fetched costs L when it is a branch target, or (prefetch off)
  // in sequence; nothing when it is still in the fetch buffer or cached.
  const std::uint32_t in_sequence = prefetch_ ? 0U : latency_;
  std::uint32_t cost = branched ? latency_ : in_sequence;
  for (std::uint32_t line = b.first_line; line <= b.last_line; ++line, cost = in_sequence) {
    if (line == fetch_line_) continue;
    fetch_line_ = line;
    if (icache_) {
      std::uint32_t &tag = itag_[line % kIcacheLines];
      if (tag == line) continue;
      tag = line;
    }
    stalls += cost;
  }
  return stalls;
}

inline void EmulatedCore::Impl::charge_previous(std::uint32_t refill) {
  if (prev_.insns == 0) return;
  const std::uint32_t cost = prev_.cost + refill;
  acc_ += cost;
  stats_.instructions += prev_.insns;
  ++stats_.blocks;
  if (observer_ != nullptr) observer_->on_block(prev_.addr, prev_.insns, cost);
  prev_ = {};
}

} // namespace vboard
