/*
 * Assembles a virtual board from a chip, a core that runs the firmware and drivers for what the
 * outside world does to the pins, and offers it through one facade. Calls on Board are passed to
 * Board::Impl, which owns these parts and looks firmware variables up by name. Time moves as the
 * core runs; pulse trains and serial edges wait as events in the chip's scheduler, the same queue
 * the peripherals use, so what is set up between runs unfolds during the next one. A snapshot
 * gathers the state of the scheduler, the models, the outside drivers and the core, and goes back
 * only into the board it came from, scheduler first and core last.
 */
#include "vboard/board.h"
#include "vboard/firmware_file.h"

#include "vboard/chip.h"
#include "vboard/native_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vboard {

std::string_view to_string(RunState s) {
  switch (s) {
  case RunState::running:
    return "running";
  case RunState::error_handler:
    return "Error_Handler";
  case RunState::hardfault_handler:
    return "HardFault_Handler";
  case RunState::default_handler:
    return "Default_Handler";
  case RunState::nmi_handler:
    return "NMI_Handler";
  case RunState::other_stop:
    return "fault handler";
  }
  return "?";
}

std::optional<SerialPort> parse_serial_port(std::string_view name) {
  // Case does not matter, but the rest must match exactly: "uart4" is found, "UART2" is not. The
  // conversion takes unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::string up(name);
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (up == "USART2") return SerialPort::usart2;
  if (up == "USART3") return SerialPort::usart3;
  if (up == "UART4") return SerialPort::uart4;
  return std::nullopt;
}

std::string_view to_string(SerialPort p) {
  switch (p) {
  case SerialPort::usart2:
    return "USART2";
  case SerialPort::usart3:
    return "USART3";
  case SerialPort::uart4:
    return "UART4";
  }
  return "?";
}

std::unique_ptr<Core> make_emulated_core(Chip &chip, const std::string &elf_path,
                                         EmulatedEngine engine);

namespace {

RccOptions rcc_options(const BoardOptions &o) {
  RccOptions r;
  // A slow crystal still counts as present; only its start-up is delayed.
  r.crystal_present = o.crystal != Crystal::absent;
  if (o.crystal == Crystal::slow) r.crystal_startup = ms(150); // later than the start-up time-out
  r.pll_locks = o.pll_locks;
  return r;
}

// The first source that gives a path wins: the options, then the environment variable for the
// chosen core, then the path built in at compile time. A variable set to an empty string counts as
// unset.
std::string default_firmware_path(const BoardOptions &o) {
  if (!o.firmware.empty()) return o.firmware;
  const char *env = std::getenv(o.core == CoreKind::native ? "VBOARD_FIRMWARE" : "VBOARD_IMAGE");
  if (env != nullptr && *env != '\0') return env;
  return o.core == CoreKind::native ? VBOARD_FIRMWARE_SO : VBOARD_FIRMWARE_ELF;
}

// Arrays of the firmware whose element is narrower than a word. Scalars take
// their size from the symbol.
unsigned element_size(std::string_view name, std::uint64_t symbol_size) {
  // The table is asked before the symbol's size, because that size covers a whole array: 8 bytes
  // could be two words or four halfwords. An array of narrow elements that is not listed here is
  // accessed as words, unless it is 1 or 2 bytes long in total.
  struct Known {
    std::string_view name;
    unsigned size;
  };
  static constexpr Known known[] = {{"adcVal", 2}, {"Rx_Byte", 1},       {"BufferIn", 4},
                                    {"Paket", 4},  {"AHBPrescTable", 1}, {"APBPrescTable", 1}};
  for (const auto &k : known)
    if (k.name == name) return k.size;
  if (symbol_size == 1 || symbol_size == 2) return static_cast<unsigned>(symbol_size);
  return 4;
}

} // namespace

// The four shared parts are bound into `soc` by reference, and the models built from it use them
// from then on, so they must live as long as the models do.
Chip::Chip(RccOptions rcc_options)
    : rcc(sched, rcc_options), pwr(rcc), scs(sched, rcc), gpio(rcc), soc{sched, rcc, scs, gpio},
      adc(soc), adc_block(adc), dac(soc), tim1(soc), usart2(soc, Usart::usart2()),
      usart3(soc, Usart::usart3()), uart4(soc, Usart::uart4()) {
  bus.map(Rcc::kBase, 0x400, rcc);
  bus.map(FlashIf::kBase, 0x400, flash);
  bus.map(Pwr::kBase, 0x400, pwr);
  // A port index without a port yields a null pointer and is left unmapped; the stride still
  // counts it, so later ports keep their addresses.
  for (int i = 0; i < Gpio::kPorts; ++i)
    if (GpioPort *port = gpio.port(i))
      bus.map(Gpio::kBase + static_cast<std::uint32_t>(i) * Gpio::kStride, 0x400, *port);
  bus.map(Adc::kBase, 0x400, adc_block);
  bus.map(Dac::kBase, 0x400, dac);
  bus.map(Timer1::kBase, 0x400, tim1);
  // These three bases repeat the ones in the UsartConfig constants and must stay equal to them.
  bus.map(0x40004400, 0x400, usart2);
  bus.map(0x40004800, 0x400, usart3);
  bus.map(0x40004C00, 0x400, uart4);
  bus.map(Bus::kScsBase, Bus::kScsSize, scs);
}

Usart &Chip::usart(SerialPort p) {
  switch (p) {
  case SerialPort::usart2:
    return usart2;
  case SerialPort::usart3:
    return usart3;
  case SerialPort::uart4:
    return uart4;
  }
  return usart2;
}

// Trains of high pulses on input pins, driven from outside. The trains are
// plain values under one event, due at the earliest next edge, so the
// whole set is saved and restored with a snapshot.
class PulseTrains {
public:
  // A train alternates between two edges: `high` tells which one comes next, and `left` drops at
  // the falling edge, so a pulse under way still counts.
  struct Train {
    Pin pin;
    Time width, period;
    std::uint32_t left; // pulses still to end
    bool high;
    Time next; // the next edge
  };

  explicit PulseTrains(Chip &chip) : chip_(chip) {}
  ~PulseTrains() { chip_.sched.cancel(event_); }
  PulseTrains(const PulseTrains &) = delete;
  PulseTrains &operator=(const PulseTrains &) = delete;

  // The first rising edge is due at the present time, but it happens when the scheduler next runs,
  // not inside this call. `count` must be at least 1, since `left` is unsigned and is decremented
  // before it is compared with 0.
  void add(Pin pin, Time width, Time period, std::uint32_t count) {
    trains_.push_back({pin, width, period, count, false, chip_.sched.now()});
    reschedule();
  }
  const std::vector<Train> &save() const { return trains_; }
  void restore(const std::vector<Train> &trains) {
    trains_ = trains;
  } // the event is the scheduler's

private:
  static void fire(void *self) { static_cast<PulseTrains *>(self)->on_edges(); }
  // One event serves the whole set, so each firing handles every train whose edge is due and skips
  // the others. With width 336 and period 1008, a train added at 0 rises at 0, falls at 336 and
  // rises again at 1008.
  void on_edges() {
    const Time now = chip_.sched.now();
    for (Train &t : trains_) {
      if (t.next > now) continue;
      if (!t.high) {
        t.high = true;
        chip_.gpio.drive(t.pin, true);
        t.next = now + t.width;
      } else {
        t.high = false;
        chip_.gpio.drive(t.pin, false);
        --t.left;
        // A period no longer than the width would leave no low time, so the pin stays low for one
        // time unit and the next pulse still has a rising edge.
        t.next = now + (t.period > t.width ? t.period - t.width : 1);
      }
    }
    // Finished trains are removed after the loop, since erasing inside it would invalidate the
    // iteration.
    std::erase_if(trains_, [](const Train &t) { return t.left == 0 && !t.high; });
    reschedule();
  }
  // Keeps the event at the earliest edge of the set, and idle when there are no trains. An event
  // already due at that time is left alone.
  void reschedule() {
    Time next = Scheduler::kNever;
    for (const Train &t : trains_)
      next = std::min(next, t.next);
    if (next == Scheduler::kNever)
      chip_.sched.cancel(event_);
    else if (!event_.pending() || event_.when() != next)
      chip_.sched.schedule(event_, next);
  }

  Chip &chip_;
  std::vector<Train> trains_;
  Event event_{this, &PulseTrains::fire};
};

// The levels of a serial line, as the peer at its far end drives them: idle
// high, a low start bit, eight data bits from the least significant, a high
// stop bit (low when the byte carries a framing error).
class SerialLine {
public:
  SerialLine(Chip &chip, Pin pin) : chip_(chip), pin_(pin) {}
  ~SerialLine() { chip_.sched.cancel(event_); }
  SerialLine(const SerialLine &) = delete;
  SerialLine &operator=(const SerialLine &) = delete;
  struct State {
    bool connected;
    // Edges still to come, earliest first; while there are any, the event stands at the front one.
    std::deque<std::pair<Time, bool>> edges;
  };
  State save() const { return {connected_, edges_}; }
  void restore(const State &s) {
    connected_ = s.connected;
    edges_ = s.edges;
  }

  void connect() {
    // A second call must not touch the pin: the line may be in the middle of a byte, and driving
    // it high would spoil a low bit.
    if (connected_) return;
    connected_ = true;
    chip_.gpio.drive(pin_, true); // the peer holds the line idle
  }

  // Turns one byte into edges at multiples of the bit time. At 9600 baud a bit is 35000 units: the
  // start bit falls at `start`, bit 0 follows at +35000 and the stop bit at +315000. A framing
  // error holds the stop bit low until +350000, then returns the line to idle. Bytes must come in
  // time order, since edges are appended without sorting.
  void add_byte(Time start, std::uint8_t byte, Time bit, bool framing) {
    connect();
    push(start, false);
    for (unsigned i = 0; i < 8; ++i)
      push(start + (i + 1) * bit, ((byte >> i) & 1U) != 0);
    push(start + 9 * bit, !framing);
    if (framing) push(start + 10 * bit, true);
  }

private:
  void push(Time t, bool level) {
    edges_.push_back({t, level});
    // A pending event already stands at an earlier edge, and `fire` moves it on from there; only a
    // queue that was empty needs scheduling here.
    if (!event_.pending()) chip_.sched.schedule(event_, edges_.front().first);
  }
  static void fire(void *self) {
    auto &l = *static_cast<SerialLine *>(self);
    const auto [t, level] = l.edges_.front();
    l.edges_.pop_front();
    l.chip_.gpio.drive(l.pin_, level);
    if (!l.edges_.empty()) l.chip_.sched.schedule(l.event_, l.edges_.front().first);
  }
  Chip &chip_;
  Pin pin_;
  bool connected_ = false;
  std::deque<std::pair<Time, bool>> edges_;
  Event event_{this, &SerialLine::fire};
};

std::string firmware_path(const BoardOptions &o) { return default_firmware_path(o); }

namespace {
// Numbers start at 1, so the 0 a fresh BoardSnapshotData holds matches no board. The counter is
// atomic so that boards built on different threads still get different numbers.
std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> n{0};
  return ++n;
}
} // namespace

class Board::Impl {
public:
  // `options` is declared before `chip` and so is initialised first; the chip's options are read
  // from the member because `o` has been moved from by then.
  explicit Impl(BoardOptions o) : options(std::move(o)), chip(rcc_options(options)) {
    const std::string path = default_firmware_path(options);
    if (options.core == CoreKind::native)
      core = std::make_unique<NativeCore>(chip, path);
    else
      core = make_emulated_core(chip, path, options.engine);
    // The RX pins, which UsartConfig does not name. The order is that of SerialPort, because
    // connect_serial uses the port as an index into `lines`.
    const std::pair<Usart *, Pin> ports[] = {
        {&chip.usart2, PA(3)}, {&chip.usart3, PD(9)}, {&chip.uart4, PA(1)}};
    for (const auto &[usart, pin] : ports) {
      lines.push_back(std::make_unique<SerialLine>(chip, pin));
      // The callback keeps a plain pointer to the line. It stays valid when `lines` grows, since
      // the vector moves the unique_ptrs and not the objects they own.
      usart->on_line_byte = [line = lines.back().get()](Time start, std::uint8_t byte, Time bit,
                                                        const RxError &e) {
        line->add_byte(start, byte, bit, e.framing);
      };
    }
  }
  BoardOptions options;
  // Must stay declared before `lines` and `pulses`: members are destroyed in reverse order, and
  // the destructors of those two cancel their events in this chip's scheduler.
  Chip chip;
  std::vector<std::unique_ptr<SerialLine>> lines;
  std::unique_ptr<Core> core;
  PulseTrains pulses{chip};
  std::uint64_t serial = next_serial(); // snapshots name the board they belong to

  // Firmware symbols by name: looked up once, since the loader's and the
  // ELF's tables are slow to search and scenarios read variables often.
  struct Var {
    Symbol sym;
    unsigned element = 4;
  };
  std::optional<Var> var(std::string_view name) {
    const std::string key(name);
    auto it = vars.find(key);
    if (it == vars.end()) {
      std::optional<Var> v;
      // A name that is not found is stored too, as an empty optional, so asking for it again costs
      // no second search.
      if (auto sym = core->symbol(name)) v = Var{*sym, element_size(name, sym->size)};
      it = vars.emplace(key, v).first;
    }
    return it->second;
  }
  std::unordered_map<std::string, std::optional<Var>> vars;
};

Board::Board(BoardOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Board::~Board() = default;

Chip &Board::chip() { return impl_->chip; }
Core &Board::core() { return *impl_->core; }

Time Board::now() const { return impl_->chip.sched.now(); }

void Board::run_until(Time t) { impl_->core->run_until(t); }

RunState Board::state() const { return impl_->core->state(); }

void Board::set_analog(Pin p, std::uint16_t code) {
  // Codes above 4095 count as full scale. Code 4095 gives 3.3 V and code 2048 about 1.650 V.
  set_analog_volts(p, static_cast<double>(std::min<std::uint16_t>(code, 4095)) * kVref / 4095.0);
}

void Board::set_analog_volts(Pin p, double volts) {
  impl_->chip.gpio.set_analog(p, std::clamp(volts, 0.0, kVref));
}

void Board::drive_input(Pin p, bool high) { impl_->chip.gpio.drive(p, high); }
void Board::release_input(Pin p) { impl_->chip.gpio.drive(p, std::nullopt); }
Level Board::pin_level(Pin p) const { return impl_->chip.gpio.level(p); }

std::uint16_t Board::dac_code(int channel) const {
  return static_cast<std::uint16_t>(impl_->chip.dac.dor(channel));
}
double Board::dac_volts(int channel) const { return impl_->chip.dac.volts(channel); }

void Board::serial_send(SerialPort port, std::span<const std::uint8_t> bytes, Time gap) {
  impl_->chip.usart(port).send(bytes, gap);
}

void Board::serial_inject_error(SerialPort port, bool noise) {
  impl_->chip.usart(port).inject_error(noise);
}

void Board::connect_serial(SerialPort port) {
  // The lines are made in the order of SerialPort.
  impl_->lines.at(static_cast<std::size_t>(port))->connect();
}

void Board::pulse(Pin p, Time width, Time period, std::uint32_t count) {
  if (count == 0) return;
  impl_->pulses.add(p, width, period, count);
}

void Board::hold_off_irq(int irq, Time duration) {
  // Callers give device interrupt numbers, while the interrupt controller is given exception
  // numbers, 16 higher: the ADC's 18 becomes 34. The duration becomes an absolute end time counted
  // from now.
  impl_->chip.scs.hold_off(exc::kIrqBase + irq, now() + duration);
}
void Board::raise_bus_fault() { impl_->core->inject_bus_fault(); }

void Board::raise_stray_irq(int irq) {
  constexpr std::uint32_t kIcsr = 0xD04;
  if (irq < 0) {
    // ICSR's set-pending bits: NMIPENDSET, PENDSVSET, PENDSTSET.
    const std::uint32_t bit = irq == kNmiIrq       ? 1U << 31
                              : irq == kPendSVIrq  ? 1U << 28
                              : irq == kSysTickIrq ? 1U << 26
                                                   : 0U;
    if (bit == 0)
      throw std::out_of_range("exception " + std::to_string(exc::kIrqBase + irq) +
                              " cannot be made pending from outside");
    impl_->chip.scs.write(kIcsr, bit, 4);
    return;
  }
  if (irq >= exc::kIrqCount) throw std::out_of_range("no interrupt line " + std::to_string(irq));
  // Each register covers 32 lines, one bit per line. Interrupt 38 is in word 1, so `word` is the
  // byte offset 4 and the bit is 6.
  const auto word = static_cast<std::uint32_t>(irq / 32) * 4U;
  const std::uint32_t bit = 1U << (irq % 32);
  // The line is enabled before it is made pending, because a pending interrupt that is disabled
  // would not be taken. It stays enabled afterwards. Writing a single bit is enough: zeros written
  // to these set registers change nothing.
  impl_->chip.scs.write(0x100 + word, bit, 4); // ISER
  impl_->chip.scs.write(0x200 + word, bit, 4); // ISPR
}

// Looking up a name may add to the cache even from a const method, since the constness of Board
// does not reach through `impl_`.
bool Board::has_var(std::string_view name) const { return impl_->var(name).has_value(); }

std::optional<VarInfo> Board::var_info(std::string_view name) const {
  const auto v = impl_->var(name);
  if (!v) return std::nullopt;
  return VarInfo{v->sym.kind, v->sym.size, v->element};
}

namespace {
std::uint64_t element_address(const std::optional<Board::Impl::Var> &v, std::string_view name,
                              std::size_t index) {
  if (!v) throw std::invalid_argument("no firmware variable named " + std::string(name));
  // A size of 0 means the symbol's extent is unknown, and the bounds check is skipped. For 2-byte
  // elements in an 8-byte symbol, index 3 ends exactly at 8 and passes, giving address + 6; index
  // 4 would end at 10 and throws.
  if (v->sym.size != 0 && (index + 1) * v->element > v->sym.size)
    throw std::out_of_range(std::string(name) + "[" + std::to_string(index) + "] is past its end");
  return v->sym.address + index * v->element;
}
} // namespace

std::uint32_t Board::read_var(std::string_view name, std::size_t index) const {
  const auto v = impl_->var(name);
  const std::uint64_t address = element_address(v, name, index);
  return impl_->core->read_memory(address, v->element);
}

void Board::write_var(std::string_view name, std::uint32_t value, std::size_t index) {
  // An unknown name passes the checks below, which all test `v` first, and is reported by
  // element_address.
  const auto v = impl_->var(name);
  // Only what the firmware itself writes: a store into a constant's page
  // kills the native core's process, and on the emulated core it would
  // change the flash.
  if (v && v->sym.kind == SymbolKind::function)
    throw std::invalid_argument(std::string(name) + " is a function, not a variable");
  if (v && v->sym.kind == SymbolKind::constant)
    throw std::invalid_argument(std::string(name) + " is a constant (read-only)");
  // Words are left out because any value fits and shifting a 32-bit value by 32 is undefined. A
  // negative number for a narrow element must be masked by the caller: 0xFF fits one byte,
  // 0xFFFFFFFF is refused.
  if (v && v->element < 4 && value >> (8U * v->element) != 0)
    throw std::invalid_argument(std::to_string(value) + " does not fit " + std::string(name) +
                                " (" + std::to_string(v->element) + " bytes)");
  const std::uint64_t address = element_address(v, name, index);
  impl_->core->write_memory(address, value, v->element);
}

std::uint32_t Board::peek(std::uint32_t address) const { return impl_->chip.bus.peek(address); }

// ------------------------------------------------------------ snapshots

struct BoardSnapshotData {
  std::uint64_t board = 0;
  // Holds pointers to the event slots inside the board's own models and drivers, which is why
  // `board` is checked before anything is put back.
  Scheduler::State sched;
  Rcc::State rcc;
  FlashIf::State flash;
  Pwr::State pwr;
  Scs::State scs;
  Gpio::State gpio;
  Adc::State adc;
  Dac::State dac;
  Timer1::State tim1;
  Usart::State usart2, usart3, uart4;
  std::vector<SerialLine::State> lines;
  std::vector<PulseTrains::Train> pulses;
  std::shared_ptr<const CoreState> core;
};

Time Snapshot::time() const { return data_ ? data_->sched.now : 0; }

Snapshot Board::snapshot() const {
  // The core is asked first, so a core without snapshot support is reported before anything else
  // is copied.
  auto core = impl_->core->save_state();
  if (!core) throw std::logic_error("this board's core cannot save its state");
  const Chip &c = impl_->chip;
  auto d = std::make_shared<BoardSnapshotData>();
  d->board = impl_->serial;
  d->sched = c.sched.save();
  d->rcc = c.rcc.save();
  d->flash = c.flash.save();
  d->pwr = c.pwr.save();
  d->scs = c.scs.save();
  d->gpio = c.gpio.save();
  d->adc = c.adc.save();
  d->dac = c.dac.save();
  d->tim1 = c.tim1.save();
  d->usart2 = c.usart2.save();
  d->usart3 = c.usart3.save();
  d->uart4 = c.uart4.save();
  for (const auto &l : impl_->lines)
    d->lines.push_back(l->save());
  d->pulses = impl_->pulses.save();
  d->core = std::move(core);
  Snapshot s;
  // The data becomes const here, so copies of a Snapshot can share it and one snapshot can be
  // restored many times.
  s.data_ = std::move(d);
  return s;
}

void Board::restore(const Snapshot &s) {
  // Both checks come before the first change, so a refused snapshot leaves the board as it was.
  if (!s.data_) throw std::invalid_argument("restore: an empty snapshot");
  const BoardSnapshotData &d = *s.data_;
  if (d.board != impl_->serial)
    throw std::invalid_argument("restore: the snapshot was taken of another board");
  Chip &c = impl_->chip;
  // Puts back which events are pending and when. The timer, the serial ports and the pin drivers
  // then only copy their values back and schedule nothing, so their values and this queue must
  // come from the same snapshot.
  c.sched.restore(d.sched);
  c.rcc.restore(d.rcc);
  c.flash.restore(d.flash);
  c.pwr.restore(d.pwr);
  c.scs.restore(d.scs);
  c.gpio.restore(d.gpio);
  c.adc.restore(d.adc);
  c.dac.restore(d.dac);
  c.tim1.restore(d.tim1);
  c.usart2.restore(d.usart2);
  c.usart3.restore(d.usart3);
  c.uart4.restore(d.uart4);
  // Index by index, which works because a board makes its lines once, in the constructor, and
  // always in the same order.
  for (std::size_t i = 0; i < impl_->lines.size(); ++i)
    impl_->lines[i]->restore(d.lines[i]);
  impl_->pulses.restore(d.pulses);
  // The core last: the emulated core works out its bus cycles from the
  // clock tree it finds restored.
  impl_->core->restore_state(*d.core);
}

} // namespace vboard
