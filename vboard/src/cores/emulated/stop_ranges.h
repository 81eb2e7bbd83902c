// The loops the firmware stops in for good (kStopHandlers, vboard/core.h),
// found in the image by name: both back-ends name the state the core is in
// by them, and skip time in them.
#pragma once

#include "vboard/core.h"
#include "vboard/emulated/elf_image.h"

#include <cstdint>
#include <vector>

namespace vboard {

class StopRanges {
public:
  StopRanges() = default;
  explicit StopRanges(const ElfImage &image);

  // The stop loop `pc` lies in, or `running`.
  RunState at(std::uint32_t pc) const {
    for (const Range &r : ranges_)
      if (pc >= r.lo && pc < r.hi) return r.state;
    return RunState::running;
  }
  bool contains(std::uint32_t pc) const { return at(pc) != RunState::running; }

private:
  struct Range {
    std::uint32_t lo, hi;
    RunState state;
  };
  std::vector<Range> ranges_;
};

} // namespace vboard
