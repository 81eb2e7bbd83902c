// The system bus: dispatches a physical address to the model that owns it.
#pragma once

#include "vboard/models/gpio.h"
#include "vboard/peripheral.h"

#include <array>
#include <cstdint>

namespace vboard {

class Bus {
public:
  // Peripheral space 0x40000000..0x4007FFFF in 1 KB blocks, and the core's
  // System Control Space at 0xE000E000.
  static constexpr std::uint32_t kPeriphBase = 0x40000000;
  static constexpr std::uint32_t kPeriphSize = 0x00080000;
  static constexpr std::uint32_t kScsBase = 0xE000E000;
  static constexpr std::uint32_t kScsSize = 0x1000;

  // Maps `p` at `base` for `size` bytes (whole 1 KB blocks in peripheral space).
  void map(std::uint32_t base, std::uint32_t size, Peripheral &p);
  // A GPIO port is mapped as itself: most accesses of a control pass are to
  // GPIO, and the core calls the port directly rather than through the
  // model's virtual read and write.
  void map(std::uint32_t base, std::uint32_t size, GpioPort &p);

  // The GPIO port at `addr`, or nullptr when something else answers there.
  GpioPort *gpio_at(std::uint32_t addr, std::uint32_t &offset) const {
    const std::uint32_t rel = addr - kPeriphBase;
    if (rel >= kPeriphSize) return nullptr;
    const auto &slot = blocks_[rel >> 10];
    offset = addr - slot.base;
    return slot.gpio;
  }

  // nullptr when nothing answers at that address (a bus fault).
  Peripheral *find(std::uint32_t addr, std::uint32_t &offset) const {
    const std::uint32_t rel = addr - kPeriphBase;
    if (rel < kPeriphSize) {
      const auto &slot = blocks_[rel >> 10];
      offset = addr - slot.base;
      return slot.model;
    }
    if (addr - kScsBase < kScsSize) {
      offset = addr - kScsBase;
      return scs_;
    }
    return nullptr;
  }

  // Accesses as the core makes them. `ok` is false on a bus fault.
  std::uint32_t read(std::uint32_t addr, unsigned size, bool &ok) const {
    std::uint32_t offset = 0;
    Peripheral *p = find(addr, offset);
    ok = p != nullptr;
    return ok ? p->read(offset, size) : 0;
  }
  void write(std::uint32_t addr, std::uint32_t value, unsigned size, bool &ok) const {
    std::uint32_t offset = 0;
    Peripheral *p = find(addr, offset);
    ok = p != nullptr;
    if (ok) p->write(offset, value, size);
  }

  // A debugger's read: no side effects. 0 where nothing answers.
  std::uint32_t peek(std::uint32_t addr) const {
    std::uint32_t offset = 0;
    const Peripheral *p = find(addr, offset);
    return p != nullptr ? p->peek(offset) : 0;
  }

private:
  struct Block {
    Peripheral *model = nullptr;
    GpioPort *gpio = nullptr;
    std::uint32_t base = 0;
  };
  std::array<Block, kPeriphSize / 0x400> blocks_{};
  Peripheral *scs_ = nullptr;
};

} // namespace vboard
