// Taps in front of the bus's models: every peripheral and System Control
// Space access the core makes, with its value, goes to a log (for the
// reference to answer its reads from and check its writes against).
#pragma once

#include "product_state.h"

#include "vboard/bus.h"
#include "vboard/peripheral.h"

#include <cstdint>
#include <deque>
#include <string_view>

namespace product_lockstep {

// A model on the bus, seen through: every access the core makes, with its
// value, goes to the log.
class Tap final : public vboard::Peripheral {
public:
  Tap(vboard::Peripheral &inner, std::uint32_t base, std::deque<Access> &log)
      : inner_(inner), base_(base), log_(log) {}
  std::string_view name() const override { return inner_.name(); }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    const std::uint32_t v = inner_.read(offset, size);
    log_.push_back({base_ + offset, v, static_cast<std::uint8_t>(size), false});
    return v;
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    inner_.write(offset, value, size);
    log_.push_back({base_ + offset, value, static_cast<std::uint8_t>(size), true});
  }
  std::uint32_t peek(std::uint32_t offset) const override { return inner_.peek(offset); }

private:
  vboard::Peripheral &inner_;
  std::uint32_t base_;
  std::deque<Access> &log_;
};

// Puts a tap in front of every model the bus maps.
class BusTaps {
public:
  BusTaps(vboard::Bus &bus, std::deque<Access> &log) {
    using vboard::Bus;
    for (std::uint32_t a = Bus::kPeriphBase; a < Bus::kPeriphBase + Bus::kPeriphSize; a += 0x400) {
      std::uint32_t offset = 0;
      vboard::Peripheral *p = bus.find(a, offset);
      if (p == nullptr || offset != 0) continue; // nothing, or inside a model already tapped
      std::uint32_t size = 0x400;
      for (std::uint32_t b = a + 0x400; b < Bus::kPeriphBase + Bus::kPeriphSize; b += 0x400) {
        std::uint32_t o = 0;
        if (bus.find(b, o) != p || o != b - a) break;
        size += 0x400;
      }
      bus.map(a, size, taps_.emplace_back(*p, a, log));
    }
    std::uint32_t offset = 0;
    if (vboard::Peripheral *scs = bus.find(Bus::kScsBase, offset))
      bus.map(Bus::kScsBase, Bus::kScsSize, taps_.emplace_back(*scs, Bus::kScsBase, log));
  }

private:
  std::deque<Tap> taps_;
};

} // namespace product_lockstep
