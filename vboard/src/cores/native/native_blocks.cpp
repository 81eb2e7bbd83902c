// The register seam of the native core: the firmware's table of 1 KB blocks
// (platform_port.h), filled in here with one handler pair per kind of model.
// A firmware access is one indirect call into a handler that serves the
// register (inline for the GPIO ports and the ADC, whose registers are most
// of the traffic; through the model's virtual read and write for the rest)
// and then steps time.
#include "vboard/chip.h"
#include "vboard/native_core.h"

#include <cstdint>

namespace vboard {

struct NativeCore::Blocks {
  // The same layout as the firmware's `struct vb_block`.
  struct Entry {
    std::uint32_t (*read)(const Entry *e, std::uint32_t addr, std::uint32_t size);
    void (*write)(const Entry *e, std::uint32_t addr, std::uint32_t value, std::uint32_t size);
    void *model;
    NativeCore *core;
  };
  static constexpr std::uint32_t kBase = 0x40000000;
  static constexpr std::size_t kPeriphBlocks = Bus::kPeriphSize / 0x400;

  // Peripheral blocks start on a 1 KB boundary: the offset is the low bits.
  static std::uint32_t offset(std::uint32_t addr) { return addr & 0x3FFU; }

  static std::uint32_t gpio_read(const Entry *e, std::uint32_t addr, std::uint32_t size) {
    const std::uint32_t v = static_cast<GpioPort *>(e->model)->GpioPort::read(offset(addr), size);
    e->core->after_access();
    return v;
  }
  static void gpio_write(const Entry *e, std::uint32_t addr, std::uint32_t value,
                         std::uint32_t size) {
    static_cast<GpioPort *>(e->model)->GpioPort::write(offset(addr), value, size);
    e->core->after_access();
  }

  // ADC1 and the common block (at 0x300) share one block.
  static std::uint32_t adc_read(const Entry *e, std::uint32_t addr, std::uint32_t size) {
    auto *adc = static_cast<Adc *>(e->model);
    const std::uint32_t off = offset(addr);
    const std::uint32_t v =
        off < 0x300 ? adc->Adc::read(off, size) : adc->common().read(off - 0x300, size);
    e->core->after_access();
    return v;
  }
  static void adc_write(const Entry *e, std::uint32_t addr, std::uint32_t value,
                        std::uint32_t size) {
    auto *adc = static_cast<Adc *>(e->model);
    const std::uint32_t off = offset(addr);
    if (off < 0x300)
      adc->Adc::write(off, value, size);
    else
      adc->common().write(off - 0x300, value, size);
    e->core->after_access();
  }

  // Any other model, through the bus (the System Control Space lies outside
  // the peripheral blocks); a bus fault where nothing answers.
  static std::uint32_t bus_read(const Entry *e, std::uint32_t addr, std::uint32_t size) {
    NativeCore &core = *e->core;
    std::uint32_t off = 0;
    std::uint32_t v = 0;
    if (Peripheral *p = core.chip_.bus.find(addr, off))
      v = p->read(off, size);
    else
      core.fault_at_next_access();
    core.after_access();
    return v;
  }
  static void bus_write(const Entry *e, std::uint32_t addr, std::uint32_t value,
                        std::uint32_t size) {
    NativeCore &core = *e->core;
    std::uint32_t off = 0;
    if (Peripheral *p = core.chip_.bus.find(addr, off))
      p->write(off, value, size);
    else
      core.fault_at_next_access();
    core.after_access();
  }

  static void wire(NativeCore &core, void *table) {
    auto *entries = static_cast<Entry *>(table);
    Chip &chip = core.chip_;
    for (std::size_t i = 0; i <= kPeriphBlocks; ++i) {
      Entry &e = entries[i];
      e = Entry{&bus_read, &bus_write, nullptr, &core};
      if (i == kPeriphBlocks) continue; // everything outside the peripheral blocks
      const auto addr = static_cast<std::uint32_t>(kBase + i * 0x400);
      std::uint32_t off = 0;
      const Peripheral *p = chip.bus.find(addr, off);
      if (GpioPort *g = chip.bus.gpio_at(addr, off))
        e = Entry{&gpio_read, &gpio_write, g, &core};
      else if (p == &chip.adc_block)
        e = Entry{&adc_read, &adc_write, &chip.adc, &core};
    }
  }
};

void NativeCore::wire_blocks(void *table) { Blocks::wire(*this, table); }

} // namespace vboard
