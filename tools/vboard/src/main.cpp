// vboard: runs scenario files on the virtual board.
//
//   vboard run <file.scn> [--core native|emulated] [--vcd out.vcd] [--csv out.csv]
//              [--plot out.png] [--quiet] [--sample 10us] [--every 100ms]
//              [--gdb [HOST:]PORT [--gdb-wait]]
#include "scenario/app.h"
#include "scenario/board_target.h"
#include "scenario/outputs.h"
#include "scenario/parser.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <iostream>
#include <map>

namespace {

// A CLI11 check that the text is a scenario time.
struct TimeValidator : CLI::Validator {
  TimeValidator() {
    name_ = "TIME";
    func_ = [](std::string &text) -> std::string {
      return scenario::parse_time(text)
                 ? std::string{}
                 : fmt::format("expected a time such as 10us, got '{}'", text);
    };
  }
};

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Runs the vehicle controller's firmware on the virtual board."};
  app.require_subcommand(1);
  auto *run = app.add_subcommand("run", "Play a scenario file and check its expectations");

  scenario::Invocation inv;
  std::string core = "native";
  std::string sample;
  std::string every = "100ms";
  run->add_option("file", inv.file, "Scenario file (.scn)")->required();
  run->add_option("--core", core, "Which core runs the firmware")
      ->check(CLI::IsMember({"native", "emulated"}))
      ->capture_default_str();
  run->add_option("--vcd", inv.vcd, "Write a waveform (VCD)");
  run->add_option("--csv", inv.csv, "Write the sampled table (CSV)");
  run->add_option("--plot", inv.plot, "Draw a plot (PNG, needs gnuplot)");
  run->add_flag("--quiet,-q", inv.quiet, "Print only failures and the verdict");
  run->add_option("--sample", sample,
                  "Sampling interval of waveform and table (default 10us with --vcd, else 1ms)")
      ->check(TimeValidator{});
  run->add_option("--every", every, "At most one table row per this much simulated time")
      ->check(TimeValidator{})
      ->capture_default_str();
  auto *gdb = run->add_option(
      "--gdb", inv.gdb, "Serve gdb on [HOST:]PORT (emulated core; HOST defaults to 127.0.0.1)");
  run->add_flag("--gdb-wait", inv.gdb_wait, "Halt at the reset vector until gdb continues")
      ->needs(gdb);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  inv.core = core == "emulated" ? vboard::CoreKind::emulated : vboard::CoreKind::native;
  if (!sample.empty()) inv.sample = *scenario::parse_time(sample);
  inv.every = *scenario::parse_time(every);
  inv.progress = ::isatty(STDERR_FILENO) != 0;
  scenario::remove_partial_files_on_signals();

  return scenario::run_command(inv, scenario::make_board_target, std::cout, std::cerr);
}
