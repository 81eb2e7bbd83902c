#include "stop_ranges.h"

namespace vboard {

StopRanges::StopRanges(const ElfImage &image) {
  for (const auto &[name, st] : kStopHandlers) {
    const auto sym = image.symbol(name);
    if (!sym) continue;
    // A label without a size (hand-written start-up code) covers a short loop.
    const std::uint32_t size = sym->size != 0 ? sym->size : 16;
    ranges_.push_back({sym->address, sym->address + size, st});
  }
}

} // namespace vboard
