// A target that passes every operation on to another one: the base of the
// wrappers that change one or two of them (a run that stops to exchange
// bytes with the host's tools, a run that a check follows). A new operation
// of Target is passed on here once, so no wrapper can leave it out.
#pragma once

#include "scenario/target.h"

#include <memory>
#include <utility>

namespace scenario {

// Holds one pointer to the wrapped target, and each override hands its arguments to that target
// and its result back unchanged. The wrapped target is either borrowed or owned, depending on the
// constructor. A wrapper derives from this, overrides the operations it changes and reaches the
// original behaviour through inner().
class ForwardingTarget : public Target {
public:
  // Borrows: owned_ stays null, so the caller must keep the target alive for as long as this
  // wrapper is used.
  explicit ForwardingTarget(Target &inner) : inner_(&inner) {}
  explicit ForwardingTarget(std::unique_ptr<Target> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}

  vboard::Time now() const override { return inner_->now(); }
  void run_until(vboard::Time t) override { inner_->run_until(t); }
  vboard::RunState state() const override { return inner_->state(); }
  void set_analog(vboard::Pin p, std::uint16_t code) override { inner_->set_analog(p, code); }
  // Goes straight to the wrapped target, not through this object's set_analog, so a wrapper that
  // changes analog levels has to override both.
  void set_analog_volts(vboard::Pin p, double volts) override {
    inner_->set_analog_volts(p, volts);
  }
  void drive_input(vboard::Pin p, bool high) override { inner_->drive_input(p, high); }
  void release_input(vboard::Pin p) override { inner_->release_input(p); }
  vboard::Level pin_level(vboard::Pin p) const override { return inner_->pin_level(p); }
  std::uint16_t dac_code(int channel) const override { return inner_->dac_code(channel); }
  void serial_send(vboard::SerialPort port, std::span<const std::uint8_t> bytes,
                   vboard::Time gap) override {
    inner_->serial_send(port, bytes, gap);
  }
  void serial_inject_error(vboard::SerialPort port, bool noise) override {
    inner_->serial_inject_error(port, noise);
  }
  void connect_serial(vboard::SerialPort port) override { inner_->connect_serial(port); }
  std::size_t serial_backlog(vboard::SerialPort port) const override {
    return inner_->serial_backlog(port);
  }
  // The span is passed on as received, so how long it stays valid is up to the wrapped target.
  std::span<const std::uint8_t> serial_transmitted(vboard::SerialPort port) const override {
    return inner_->serial_transmitted(port);
  }
  void pulse(vboard::Pin p, vboard::Time width, vboard::Time period, std::uint32_t count) override {
    inner_->pulse(p, width, period, count);
  }
  vboard::Time stimuli_end() const override { return inner_->stimuli_end(); }
  void hold_off_irq(int irq, vboard::Time duration) override {
    inner_->hold_off_irq(irq, duration);
  }
  void raise_bus_fault() override { inner_->raise_bus_fault(); }
  void raise_stray_irq(int irq) override { inner_->raise_stray_irq(irq); }
  void watch_changes(ChangeFn fn, void *ctx) override { inner_->watch_changes(fn, ctx); }
  bool has_var(std::string_view name) const override { return inner_->has_var(name); }
  std::optional<vboard::VarInfo> var_info(std::string_view name) const override {
    return inner_->var_info(name);
  }
  std::uint32_t read_var(std::string_view name, std::size_t index) const override {
    return inner_->read_var(name, index);
  }
  void write_var(std::string_view name, std::uint32_t value, std::size_t index) override {
    inner_->write_var(name, value, index);
  }
  // Calls made through this pointer, or the one from board(), do not pass through the wrapper's
  // overrides.
  vboard::Debuggable *debuggable() override { return inner_->debuggable(); }
  vboard::Board *board() override { return inner_->board(); }

protected:
  Target &inner() { return *inner_; }
  // A const method could still modify the target through inner_ itself; this overload keeps it to
  // const operations.
  const Target &inner() const { return *inner_; }

private:
  // Must stay declared before inner_: members initialise in declaration order, and the owning
  // constructor reads owned_.get() to set inner_.
  std::unique_ptr<Target> owned_;
  Target *inner_;
};

} // namespace scenario
