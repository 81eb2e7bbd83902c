// A USART of the STM32F407 (USART2, USART3 and UART4 here): baud rate from
// BRR and OVER8, a receiver fed with bytes on its RX line (RXNE, overrun,
// framing, noise and parity errors, idle line), a transmitter with TXE/TC
// timing, and the interrupt request.
//
// Bytes on the RX line are timed at the rate the port is configured for
// when they are queued (9600 baud 8N1 if it has no rate yet): the line has
// no rate of its own, the sender follows the receiver.
//
// Not modelled: LIN, smartcard, IrDA, half-duplex, multiprocessor wake-up,
// hardware flow control, DMA requests, the idle frame sent when TE is set,
// break characters and the clock pulses of synchronous mode (the clock pin
// rests at its CPOL level whenever the port is enabled in that mode).
#pragma once

#include "vboard/peripheral.h"
#include "vboard/soc.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vboard {

struct UsartConfig {
  std::string_view name;
  std::uint32_t base;
  int irq;
  std::uint32_t rcc_apb1_bit;
  Pin tx;
  std::optional<Pin> ck; // clock output of synchronous mode, if wired
};

inline constexpr UsartConfig kUsart2Config{"USART2", 0x40004400, irq::kUsart2, 17, PA(2), {}};
inline constexpr UsartConfig kUsart3Config{"USART3", 0x40004800, irq::kUsart3, 18, PD(8), PC(12)};
inline constexpr UsartConfig kUart4Config{"UART4", 0x40004C00, irq::kUart4, 19, PA(0), {}};

// How a received byte is damaged on the line.
struct RxError {
  bool framing = false; // stop bit read as 0
  bool noise = false;   // samples of a bit disagreed
  bool parity = false;
};

// What a USART holds, as a plain value (a board snapshot copies it): its
// registers, the bytes on its RX line and what it has sent.
struct UsartState {
  struct Incoming {
    std::uint8_t byte;
    RxError error;
    Time start, end;
  };
  std::uint32_t sr_ = (1U << 7) | (1U << 6) /* TXE | TC */, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0,
                gtpr_ = 0;
  std::uint32_t rdr_ = 0, tdr_ = 0, shift_ = 0;
  std::uint32_t sr_seen_ = 0; // error and idle flags SR showed, cleared by the next DR read
  bool tx_busy_ = false;
  bool idle_armed_ = false; // IDLE comes once after each received byte
  bool line_ = false;
  bool tx_driven_ = false, ck_driven_ = false;

  std::deque<Incoming> rx_;
  Time line_free_ = 0; // end of the last queued byte's stop bit
  std::optional<RxError> next_error_;
  std::vector<std::uint8_t> transmitted_;
  std::uint64_t overruns_ = 0;
};

class Usart final : public Peripheral, private UsartState {
public:
  using State = UsartState;
  Usart(Soc soc, const UsartConfig &config);
  ~Usart() override {
    soc_.sched.cancel(rx_event_);
    soc_.sched.cancel(idle_event_);
    soc_.sched.cancel(tx_event_);
  }
  static const UsartConfig &usart2() { return kUsart2Config; }
  static const UsartConfig &usart3() { return kUsart3Config; }
  static const UsartConfig &uart4() { return kUart4Config; }
  Usart(const Usart &) = delete;
  Usart &operator=(const Usart &) = delete;

  std::string_view name() const override { return config_.name; }
  std::uint32_t read(std::uint32_t offset, unsigned size) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  // The register as a debugger sees it: reading SR or DR here starts no
  // clearing sequence.
  std::uint32_t peek(std::uint32_t offset) const override;
  const UsartConfig &config() const { return config_; }

  // --- the RX line, driven by the board ---------------------------------
  // One byte whose start bit begins at `start` (or as soon as the line is
  // free of the bytes before it); it is complete one frame later.
  void receive_byte(std::uint8_t byte, Time start, RxError error = {});
  // A burst starting now (or when the line is free), with `gap` of idle
  // line between one stop bit and the next start bit.
  void send(std::span<const std::uint8_t> bytes, Time gap = 0);
  // The next byte on the line that has not begun yet arrives damaged.
  void inject_error(bool noise = false);
  // Bytes queued on the line and not yet complete.
  std::size_t rx_pending() const { return rx_.size(); }
  // Told of every byte put on the RX line, with its start time and bit time,
  // so the board can show the line's waveform on the pin.
  std::function<void(Time start, std::uint8_t byte, Time bit, const RxError &error)> on_line_byte;

  // --- what the port does -------------------------------------------------
  // One bit and one whole frame at the current settings; 0 when BRR is 0.
  Time bit_time() const;
  Time frame_time() const;
  // Bytes the transmitter has shifted out, oldest first.
  const std::vector<std::uint8_t> &transmitted() const { return transmitted_; }
  // Bytes lost to an overrun since power-on.
  std::uint64_t overruns() const { return overruns_; }

  // Status bits of SR.
  static constexpr std::uint32_t kPe = 1U << 0, kFe = 1U << 1, kNf = 1U << 2, kOre = 1U << 3,
                                 kIdle = 1U << 4, kRxne = 1U << 5, kTc = 1U << 6, kTxe = 1U << 7;

  // Snapshots: the whole state, and back (its events are the scheduler's).
  State save() const { return static_cast<const State &>(*this); }
  void restore(const State &s) { static_cast<State &>(*this) = s; }

private:
  static void rx_done(void *self);
  static void idle_due(void *self);
  static void tx_done(void *self);
  void on_rx_done();
  void on_idle();
  void on_tx_done();
  void enqueue(std::uint8_t byte, Time start, RxError error);
  void try_start_tx();
  void drive_pins();
  void update_line();
  bool clocked() const { return soc_.clocks.apb1_enabled(config_.rcc_apb1_bit); }
  bool receiving() const;
  Time line_frame_time() const; // frame_time(), or 9600 8N1 without a rate

  Soc soc_;
  UsartConfig config_;
  Event rx_event_{this, &Usart::rx_done};
  Event idle_event_{this, &Usart::idle_due};
  Event tx_event_{this, &Usart::tx_done};
};

} // namespace vboard
