// The STM32F407VG without its core: every model on the bus, the clock tree,
// the interrupt controller and the event queue. Both cores run against it.
#pragma once

#include "vboard/board.h"
#include "vboard/bus.h"
#include "vboard/models/gpio.h"
#include "vboard/models/adc.h"
#include "vboard/models/dac.h"
#include "vboard/models/timer.h"
#include "vboard/models/usart.h"
#include "vboard/models/rcc.h"
#include "vboard/scheduler.h"
#include "vboard/models/scs.h"

namespace vboard {

// ADC1 and the common block share one 1 KB block of the bus.
class AdcBlock final : public Peripheral {
public:
  explicit AdcBlock(Adc &adc) : adc_(adc) {}
  std::string_view name() const override { return "ADC"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override {
    return offset >= 0x300 ? adc_.common().read(offset - 0x300, size) : adc_.read(offset, size);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    if (offset >= 0x300)
      adc_.common().write(offset - 0x300, value, size);
    else
      adc_.write(offset, value, size);
  }
  std::uint32_t peek(std::uint32_t offset) const override {
    return offset >= 0x300 ? adc_.common().peek(offset - 0x300) : adc_.peek(offset);
  }

private:
  Adc &adc_;
};

class Chip {
public:
  explicit Chip(RccOptions rcc_options);
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  Scheduler sched;
  Rcc rcc;
  FlashIf flash;
  Pwr pwr;
  Scs scs;
  Gpio gpio;
  Soc soc;
  Adc adc;
  AdcBlock adc_block;
  Dac dac;
  Timer1 tim1;
  Usart usart2;
  Usart usart3;
  Usart uart4;
  Bus bus;

  Usart &usart(SerialPort p);
};

} // namespace vboard
