/*
 * Fills a table with one entry per 1 KiB block, from peripheral address to model; the model at
 * kScsBase gets its own pointer instead.
 */
#include "vboard/bus.h"

#include <stdexcept>

namespace vboard {

void Bus::map(std::uint32_t base, std::uint32_t size, Peripheral &p) {
  if (base == kScsBase) {
    scs_ = &p;
    return;
  }
  if (base < kPeriphBase || base - kPeriphBase + size > kPeriphSize || (base & 0x3FFU) != 0)
    throw std::invalid_argument("bus: block outside the peripheral space");
  for (std::uint32_t a = base; a < base + size; a += 0x400) {
    Block &b = blocks_[(a - kPeriphBase) >> 10];
    b.model = &p;
    b.base = base;
  }
}

void Bus::map(std::uint32_t base, std::uint32_t size, GpioPort &p) {
  // Goes first because it throws on a bad range before the loop below indexes the table.
  map(base, size, static_cast<Peripheral &>(p));
  for (std::uint32_t a = base; a < base + size; a += 0x400)
    blocks_[(a - kPeriphBase) >> 10].gpio = &p;
}

} // namespace vboard
