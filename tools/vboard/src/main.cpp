// vboard: runs scenario files on the virtual board.
//
//   vboard run <file.scn> [--core native|emulated] [--vcd out.vcd] [--csv out.csv]
//              [--plot out.png|out.svg] [--quiet] [--sample 10us] [--every 100ms]
//              [--gdb [HOST:]PORT [--gdb-wait] [--history TIME]]
//              [--serial PORT=pty[:LINK]|tcp:[HOST:]PORT]...
//   vboard serve [file.scn] [--core native|emulated] [--port 8080] [--speed 1]
//                [--serial PORT=pty[:LINK]|tcp:[HOST:]PORT]...
//   vboard help
//   vboard --version
//
// Each subcommand is one row of kCommands: its name, what it does, and the
// function that declares its options and runs it.
#include "dashboard/serve.h"
#include "scenario/app.h"
#include "scenario/board_target.h"
#include "scenario/outputs.h"
#include "scenario/parser.h"
#include "scenario/test_command.h"
#include "scenario/printable.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <functional>
#include <iostream>
#include <memory>

namespace {

// The finest sampling grid offered: finer samples only repeat the values
// the board's models change at (the control pass takes milliseconds).
constexpr vboard::Time kFinestSample = vboard::us(1);

// A CLI11 check that the text is a scenario time, at least `least`.
struct TimeValidator : CLI::Validator {
  explicit TimeValidator(vboard::Time least = 1) {
    name_ = "TIME";
    func_ = [least](std::string &text) -> std::string {
      auto t = scenario::parse_time(text);
      if (!t) return fmt::format("expected a time such as 10us, got {}", scenario::quoted(text));
      if (*t < least)
        return fmt::format("expected at least {}, got {}", scenario::format_time(least),
                           scenario::quoted(text));
      return {};
    };
  }
};

// An output's name: given means not empty (`--csv ""` is a mistake, not a
// way to leave the table out).
struct FileNameValidator : CLI::Validator {
  FileNameValidator() {
    name_ = "FILE";
    func_ = [](std::string &text) -> std::string {
      return text.empty() ? "expected a file name (or - for standard output), got an empty one"
                          : std::string{};
    };
  }
};

// A subcommand: declared on the app, run once parsing has succeeded.
struct Command {
  const char *name;
  const char *summary;
  // Declares the subcommand's options; returns what runs it.
  std::function<std::function<int()>(CLI::App &)> declare;
};

std::function<int()> declare_run(CLI::App &cmd) {
  struct Options {
    scenario::Invocation inv;
    std::string core = "native";
    std::string sample;
    std::string every = "100ms";
    std::string history = "10s";
  };
  auto o = std::make_shared<Options>();
  cmd.add_option("file", o->inv.file, "Scenario file (.scn)")->required();
  cmd.add_option("--core", o->core, "Which core runs the firmware")
      ->check(CLI::IsMember({"native", "emulated"}))
      ->capture_default_str();
  auto *elf = cmd.add_option("--elf", o->inv.firmware,
                             "The image the emulated core runs (default build/image/firmware.elf)")
                  ->check(CLI::ExistingFile);
  auto *so = cmd.add_option("--firmware", o->inv.firmware,
                            "The firmware shared object the native core runs (default this "
                            "build's libfirmware.so)")
                 ->check(CLI::ExistingFile)
                 ->excludes(elf);
  cmd.add_option("--vcd", o->inv.vcd, "Write a waveform (VCD); - for standard output")
      ->check(FileNameValidator{});
  cmd.add_option("--csv", o->inv.csv, "Write the table (CSV); - for standard output")
      ->check(FileNameValidator{});
  cmd.add_option("--plot", o->inv.plot, "Draw a plot (.png or .svg, needs gnuplot)")
      ->check(FileNameValidator{});
  cmd.add_flag("--quiet,-q", o->inv.quiet,
               "Print only failures and the verdict (no table, no progress bar)");
  cmd.add_option("--sample", o->sample,
                 "Sampling grid of the firmware's variables and the run state (default 1ms, at "
                 "least 1us); pins and drives are recorded as they change")
      ->check(TimeValidator{kFinestSample});
  cmd.add_option("--every", o->every, "At most one table row per this much simulated time")
      ->check(TimeValidator{kFinestSample})
      ->capture_default_str();
  auto *gdb = cmd.add_option(
      "--gdb", o->inv.gdb, "Serve gdb on [HOST:]PORT (emulated core; HOST defaults to 127.0.0.1)");
  cmd.add_flag("--gdb-wait", o->inv.gdb_wait, "Halt at the reset vector until gdb continues")
      ->needs(gdb);
  cmd.add_option("--serial", o->inv.serial,
                 "Bridge a serial port to a host tool: USART2=pty[:LINK] or "
                 "USART2=tcp:[HOST:]PORT (HOST defaults to 127.0.0.1); may be repeated");
  cmd.add_option("--history", o->history,
                 "How far back gdb can run the core (reverse-step, reverse-continue); 0: off")
      ->check([](const std::string &text) -> std::string {
        if (text == "0" || scenario::parse_time(text)) return {};
        return fmt::format("expected a time such as 10s, or 0 for none, got '{}'", text);
      })
      ->capture_default_str()
      ->needs(gdb);
  return [o, &cmd, elf, so] {
    auto &inv = o->inv;
    // --elf is the emulated core's; --firmware the native one's.
    const bool core_given = cmd.count("--core") > 0;
    if (elf->count() > 0 && core_given && o->core != "emulated") {
      fmt::print(stderr, "vboard: --elf is the emulated core's image; with --core native use "
                         "--firmware FILE.so\n");
      return 2;
    }
    if (so->count() > 0 && o->core == "emulated") {
      fmt::print(stderr, "vboard: --firmware is the native core's shared object; with --core "
                         "emulated use --elf FILE\n");
      return 2;
    }
    if (elf->count() > 0) o->core = "emulated";
    inv.core = o->core == "emulated" ? vboard::CoreKind::emulated : vboard::CoreKind::native;
    if (!o->sample.empty()) inv.sample = *scenario::parse_time(o->sample);
    inv.every = *scenario::parse_time(o->every);
    inv.gdb_history = o->history == "0" ? 0 : *scenario::parse_time(o->history);
    inv.progress =
        ::isatty(STDERR_FILENO) != 0 ? scenario::Progress::bar : scenario::Progress::lines;
    scenario::remove_partial_files_on_signals();
    return scenario::run_command(inv, scenario::make_board_target, std::cout, std::cerr);
  };
}

std::function<int()> declare_serve(CLI::App &cmd) {
  auto inv = std::make_shared<dashboard::ServeInvocation>();
  dashboard::declare_serve_options(cmd, *inv);
  return [inv] {
    return dashboard::serve_command(*inv, scenario::make_board_target, std::cout, std::cerr);
  };
}

std::function<int()> declare_help(CLI::App &cmd);

const std::array kCommands = {
    Command{"run", "Play a scenario file and check its expectations", declare_run},
    Command{"serve", "Run the board live, paced to the wall clock, with a dashboard in the browser",
            declare_serve},
    Command{"test", "Run scenario files on both cores in parallel: JUnit and coverage reports",
            scenario::declare_test},
    Command{"help", "List the commands", declare_help},
};

std::function<int()> declare_help(CLI::App &) {
  return [] {
    fmt::print("vboard: runs the vehicle controller's firmware on the virtual board.\n\n"
               "commands:\n");
    for (const auto &c : kCommands)
      fmt::print("  {:<6} {}\n", c.name, c.summary);
    fmt::print("\n'vboard <command> --help' shows a command's options.\n");
    return 0;
  };
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"Runs the vehicle controller's firmware on the virtual board."};
  app.set_version_flag("--version", "vboard " VBOARD_VERSION);
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App *, std::function<int()>>> commands;
  for (const auto &c : kCommands) {
    auto *sub = app.add_subcommand(c.name, c.summary);
    commands.emplace_back(sub, c.declare(*sub));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  for (auto &[sub, run] : commands)
    if (sub->parsed()) return run();
  return 2;
}
