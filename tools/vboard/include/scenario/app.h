// `vboard run`: a scenario file in, a table, a verdict and the chosen
// waveform, table and plot files out.
//
// Exit codes: 0 every expectation held; 1 one or more failed (the outputs are
// still written); 2 nothing was run and no file was written: the scenario
// file cannot be accepted (a syntax error, or a firmware variable the
// firmware does not have), the board cannot be built (the emulated core is
// not there yet), an output cannot be created, a serial bridge cannot be
// opened, or the run broke down.
#pragma once

#include "scenario/progress.h"
#include "scenario/target.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace scenario {

struct Invocation {
  std::string file;
  vboard::CoreKind core = vboard::CoreKind::native;
  // The firmware file (--elf for the emulated core, --firmware for the
  // native one); empty: the one this build made.
  std::string firmware;
  std::string vcd;  // empty: none
  std::string csv;  // empty: none
  std::string plot; // empty: none
  bool quiet = false;
  // Sampling grid of the waveform and the table; 0: 10us with a VCD, else 1ms.
  vboard::Time sample = 0;
  // At most one table row per this much simulated time.
  vboard::Time every = vboard::ms(100);
  // The plotting program; empty: `gnuplot` from PATH.
  std::string gnuplot;
  // Progress on `err` for long runs: a bar on a terminal, a line every few
  // seconds elsewhere (the caller knows which it has).
  Progress progress = Progress::none;
  // Serve gdb on this "[HOST:]PORT" (emulated core only); empty: no server.
  std::string gdb;
  // With `gdb`: halt at the reset vector until the debugger lets the core go.
  bool gdb_wait = false;
  // With `gdb`: how far back the debugger can run the core; 0: not at all.
  vboard::Time gdb_history = 10 * vboard::kTimePerSecond;
  // Serial ports bridged to host tools: "USART2=pty", "UART4=tcp:5555"
  // (serial_bridge.h).
  std::vector<std::string> serial;
};

using TargetFactory = std::function<std::unique_ptr<Target>(const vboard::BoardOptions &)>;

int run_command(const Invocation &inv, const TargetFactory &make_target, std::ostream &out,
                std::ostream &err);

} // namespace scenario
