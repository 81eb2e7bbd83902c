/*
 * Implements Target on a real vboard::Board. Most calls pass straight through; the class adds what
 * the board is not asked for directly. It works out when the serial bytes and pulses already
 * queued will have ended, shows DAC codes from the moment they are announced, and remembers symbol
 * lookups for fast reads. Change hooks on the GPIO and DAC models lead back to one watcher through
 * a raw pointer to this object.
 */
#include "scenario/board_target.h"

#include "vboard/chip.h"
#include "vboard/core.h"
#include "vboard/models/gpio.h"
#include "vboard/models/dac.h"
#include "vboard/models/usart.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

namespace scenario {

namespace {

class BoardTarget final : public Target {
public:
  explicit BoardTarget(const vboard::BoardOptions &options)
      : board_(options), core_(&board_.core()), chip_(&board_.chip()) {}

  vboard::Time now() const override { return board_.now(); }
  void run_until(vboard::Time t) override { board_.run_until(t); }
  vboard::RunState state() const override { return board_.state(); }

  void set_analog(vboard::Pin p, std::uint16_t code) override { board_.set_analog(p, code); }
  void set_analog_volts(vboard::Pin p, double volts) override { board_.set_analog_volts(p, volts); }
  void drive_input(vboard::Pin p, bool high) override { board_.drive_input(p, high); }
  void release_input(vboard::Pin p) override { board_.release_input(p); }
  vboard::Level pin_level(vboard::Pin p) const override { return board_.pin_level(p); }

  std::uint16_t dac_code(int channel) const override {
    // A code the DAC announced shows from the announcement on, also if the
    // model moves it into the output register a bus cycle later.
    auto &announced = announced_[channel == 2 ? 1 : 0];
    const std::uint16_t code = board_.dac_code(channel);
    // Once the output register has caught up, the announcement is dropped and the register is read
    // from then on. This happens inside a const read, hence the mutable member.
    if (announced && *announced == code) announced.reset();
    return announced ? *announced : code;
  }

  void serial_send(vboard::SerialPort port, std::span<const std::uint8_t> bytes,
                   vboard::Time gap) override {
    board_.serial_send(port, bytes, gap);
    // The line takes the bytes at the rate the port has now (9600 8N1
    // before it has one), one after the other, as the board queues them.
    vboard::Time frame = board_.chip().usart(port).frame_time();
    // Ten bits per byte: a start bit, eight data bits and a stop bit, about 1.04 ms at 9600 baud.
    if (frame == 0) frame = 10 * vboard::kTimeHz / 9600;
    auto &free = line_free_[static_cast<std::size_t>(port)];
    // Bytes sent while earlier ones are still on the line queue behind them; on an idle line they
    // start now.
    vboard::Time start = std::max(free, board_.now());
    // The gap lies between bytes and not after the last: three bytes take three frames and two
    // gaps.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      start += frame + (i + 1 < bytes.size() ? gap : 0);
    free = start;
    stimuli_end_ = std::max(stimuli_end_, free);
  }
  void connect_serial(vboard::SerialPort port) override { board_.connect_serial(port); }
  void serial_inject_error(vboard::SerialPort port, bool noise) override {
    board_.serial_inject_error(port, noise);
  }
  std::size_t serial_backlog(vboard::SerialPort port) const override {
    return chip_->usart(port).rx_pending();
  }
  std::span<const std::uint8_t> serial_transmitted(vboard::SerialPort port) const override {
    return chip_->usart(port).transmitted();
  }
  void pulse(vboard::Pin p, vboard::Time width, vboard::Time period, std::uint32_t count) override {
    board_.pulse(p, width, period, count);
    // The last pulse starts (count - 1) periods from now and ends one width later: 3 pulses of
    // width 2 and period 10 end at 22. A count of 0 is kept out because count - 1 would wrap
    // around.
    if (count != 0)
      stimuli_end_ = std::max(stimuli_end_, board_.now() + (count - 1) * period + width);
  }
  vboard::Time stimuli_end() const override { return stimuli_end_; }

  void hold_off_irq(int irq, vboard::Time duration) override { board_.hold_off_irq(irq, duration); }
  void raise_bus_fault() override { board_.raise_bus_fault(); }
  void raise_stray_irq(int irq) override { board_.raise_stray_irq(irq); }

  // The callback and its context are stored before the hooks go in, since the hooks call through
  // them unchecked. A null `fn` removes the hooks and forgets announced codes, so dac_code reads
  // the register alone.
  void watch_changes(ChangeFn fn, void *ctx) override {
    watch_ = fn, watch_ctx_ = ctx;
    auto &chip = board_.chip();
    if (fn == nullptr) {
      announced_ = {};
      chip.gpio.set_change_hook(nullptr, nullptr);
      chip.dac.set_change_hook(nullptr, nullptr);
      return;
    }
    // The lambda captures nothing; the object reaches it through the `this` given as the last
    // argument.
    chip.gpio.set_change_hook(
        [](void *self, int port) {
          auto *t = static_cast<BoardTarget *>(self);
          t->watch_(t->watch_ctx_, port);
        },
        this);
    chip.dac.set_change_hook(
        [](void *self, int ch, std::uint16_t code) {
          auto *t = static_cast<BoardTarget *>(self);
          // Stored before the watcher is called, so that a dac_code read from inside the callback
          // already gives the new code.
          t->announced_[ch == 2 ? 1 : 0] = code;
          t->watch_(t->watch_ctx_, kDacSource);
        },
        this);
  }

  bool has_var(std::string_view name) const override { return board_.has_var(name); }
  std::optional<vboard::VarInfo> var_info(std::string_view name) const override {
    return board_.var_info(name);
  }
  std::uint32_t read_var(std::string_view name, std::size_t index) const override {
    // The waveform reads the same few scalars at every sample: look each one
    // up once and read its bytes straight from the core, as the board would.
    if (index == 0)
      if (const auto *sym = scalar(name))
        return core_->read_memory(sym->address, static_cast<unsigned>(sym->size));
    return board_.read_var(name, index);
  }
  void write_var(std::string_view name, std::uint32_t value, std::size_t index) override {
    board_.write_var(name, value, index);
  }
  // Null when the core in use does not implement Debuggable.
  vboard::Debuggable *debuggable() override { return dynamic_cast<vboard::Debuggable *>(core_); }
  vboard::Board *board() override { return &board_; }

private:
  // A variable of 1, 2 or 4 bytes, read whole; null for anything else.
  const vboard::Symbol *scalar(std::string_view name) const {
    auto it = scalars_.find(name);
    // Misses are stored too, as an empty optional, so an unknown name or an unsuitable size is
    // looked up only once. The returned pointer stays valid because map nodes do not move when
    // others are added.
    if (it == scalars_.end()) {
      auto sym = core_->symbol(name);
      if (sym && sym->size != 1 && sym->size != 2 && sym->size != 4) sym.reset();
      it = scalars_.emplace(std::string{name}, sym).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // Must stay declared before core_ and chip_: members are initialised in this order, and those
  // two point into the board.
  vboard::Board board_;
  vboard::Core *core_;
  vboard::Chip *chip_;
  mutable std::map<std::string, std::optional<vboard::Symbol>, std::less<>> scalars_;
  // Indexed by the SerialPort value; holds when each line has taken its last queued byte.
  std::array<vboard::Time, 3> line_free_{}; // per serial port
  vboard::Time stimuli_end_ = 0;
  ChangeFn watch_ = nullptr;
  mutable std::array<std::optional<std::uint16_t>, 2> announced_{};
  void *watch_ctx_ = nullptr;
};

} // namespace

// The target lives on the heap and keeps its address, which the hooks rely on.
std::unique_ptr<Target> make_board_target(const vboard::BoardOptions &options) {
  return std::make_unique<BoardTarget>(options);
}

} // namespace scenario
