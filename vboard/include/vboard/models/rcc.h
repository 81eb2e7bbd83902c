// Reset and clock control: the oscillators, the main PLL, the system clock
// switch, the bus dividers and the peripheral clock enables. It is also the
// board's clock tree: every other model asks it for its kernel clock.
#pragma once

#include "vboard/soc.h"

namespace vboard {

enum class Crystal; // board.h

struct RccOptions {
  bool crystal_present = true;
  Time crystal_startup = us(1500); // a healthy 8 MHz crystal starts in about 1.5 ms
  bool pll_locks = true;
  Time pll_lock_time = us(100);
};

// What the RCC holds, as a plain value (a board snapshot copies it): its
// registers and the clock frequencies they give.
struct RccState {
  std::uint32_t cr_ = 0x00000083; // HSION | HSIRDY, trim 16
  std::uint32_t pllcfgr_ = 0x24003010;
  std::uint32_t cfgr_ = 0;
  std::uint32_t ahb1enr_ = 0x00100000; // CCM data RAM clock on from reset
  std::uint32_t ahb2enr_ = 0, ahb3enr_ = 0, apb1enr_ = 0, apb2enr_ = 0;
  std::uint32_t other_[64] = {}; // registers kept but without effect

  std::uint32_t sysclk_ = 16'000'000, hclk_ = 16'000'000, pclk1_ = 16'000'000, pclk2_ = 16'000'000;
  std::uint32_t ppre1_div_ = 1, ppre2_div_ = 1;
  Time hclk_period_ = period_of(16'000'000);
};

class Rcc final : public Peripheral, public ClockTree, private RccState {
public:
  using State = RccState;
  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) { static_cast<State &>(*this) = s; }
  static constexpr std::uint32_t kBase = 0x40023800;
  static constexpr std::uint32_t kHsiHz = 16'000'000;
  static constexpr std::uint32_t kHseHz = 8'000'000;

  Rcc(Scheduler &sched, RccOptions options);

  std::string_view name() const override { return "RCC"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

  std::uint32_t sysclk_hz() const override { return sysclk_; }
  std::uint32_t hclk_hz() const override { return hclk_; }
  std::uint32_t pclk1_hz() const override { return pclk1_; }
  std::uint32_t pclk2_hz() const override { return pclk2_; }
  std::uint32_t apb1_timer_hz() const override { return ppre1_div_ == 1 ? pclk1_ : pclk1_ * 2; }
  std::uint32_t apb2_timer_hz() const override { return ppre2_div_ == 1 ? pclk2_ : pclk2_ * 2; }

  // Core clock period in board time units (HCLK).
  Time hclk_period() const { return hclk_period_; }
  std::uint32_t pllcfgr() const { return pllcfgr_; }

private:
  static void hse_ready(void *self);
  static void pll_locked(void *self);
  void write_cr(std::uint32_t value);
  void recompute();
  std::uint32_t pll_output_hz() const;

  Scheduler &sched_;
  RccOptions opt_;
  Event hse_event_{this, &Rcc::hse_ready};
  Event pll_event_{this, &Rcc::pll_locked};
};

// Flash interface: only the access control register matters here.
class FlashIf final : public Peripheral {
public:
  static constexpr std::uint32_t kBase = 0x40023C00;
  std::string_view name() const override { return "FLASH"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t acr() const { return acr_; }
  struct State {
    std::uint32_t acr, sr, cr, optcr;
  };
  State save() const { return {acr_, sr_, cr_, optcr_}; }
  void restore(const State &s) {
    acr_ = s.acr;
    sr_ = s.sr;
    cr_ = s.cr;
    optcr_ = s.optcr;
  }

private:
  std::uint32_t acr_ = 0;
  std::uint32_t sr_ = 0, cr_ = 0x80000000, optcr_ = 0x0FFFAAED;
};

// Power controller: the regulator voltage scale.
class Pwr final : public Peripheral {
public:
  static constexpr std::uint32_t kBase = 0x40007000;
  explicit Pwr(const ClockTree &clocks) : clocks_(clocks) {}
  std::string_view name() const override { return "PWR"; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t cr() const { return cr_; }
  struct State {
    std::uint32_t cr, csr;
  };
  State save() const { return {cr_, csr_}; }
  void restore(const State &s) {
    cr_ = s.cr;
    csr_ = s.csr;
  }

private:
  const ClockTree &clocks_;
  std::uint32_t cr_ = 0x0000C000; // VOS: scale 1 from reset
  std::uint32_t csr_ = 0;
};

} // namespace vboard
