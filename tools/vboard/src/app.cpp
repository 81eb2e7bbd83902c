/*
 * Takes one `vboard run` invocation from the scenario file to an exit code. run_command parses the
 * scenario, checks the outputs, builds the board, opens the serial ends and the output files, and
 * may wrap the board in a gdb session and a serial bridge. The recorders then watch one run, and
 * their files are committed when it has ended. The plot comes last, because gnuplot draws it from
 * a finished table in a scratch file. The order matters: each stage returns 2 on failure before
 * the next one starts, so bad input is reported before any board time is spent.
 */
#include "scenario/app.h"

#include "scenario/build_info.h"
#include "scenario/gdb_session.h"
#include "scenario/outputs.h"
#include "scenario/parser.h"
#include "scenario/plot.h"
#include "scenario/plot_data.h"
#include "scenario/printable.h"
#include "scenario/progress.h"
#include "scenario/recorders.h"
#include "scenario/runner.h"
#include "scenario/serial_bridge.h"
#include "vboard/firmware_file.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <tuple>
#include <vector>

extern char **environ;

namespace scenario {

namespace {

// A scratch file that goes when this object goes.
class TempFile {
public:
  explicit TempFile(const char *suffix) {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/vboard-XXXXXX{}", dir && *dir ? dir : "/tmp", suffix);
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkstemps overwrites the six X in `buf` with the name it chose and needs the suffix length to
    // find them, so the pattern has to be a writable, NUL-terminated copy. On failure path_ stays
    // empty, which is what ok() tests.
    int fd = ::mkstemps(buf.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
    if (fd >= 0) {
      ::close(fd);
      // The descriptor is closed at once: from here on the file is used by name, by streams here
      // and by gnuplot.
      path_ = buf.data();
      slot_ = register_scratch(path_);
    }
  }
  // Two copies would both remove the same file and release the same slot.
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
    release_scratch(slot_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
  std::optional<std::size_t> slot_;
};

// A name holding a slash is tested as it stands and PATH is not searched. Otherwise the first
// directory with an executable of that name wins, and nullopt means there was none.
std::optional<std::string> find_program(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional{name} : std::nullopt;
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    // Without a colon left, substr takes the whole rest and the next line empties `dirs`, which
    // ends the loop: "/a:/b" gives "/a", then "/b".
    std::string dir{dirs.substr(0, colon)};
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // An empty PATH entry means the current directory, as in a shell.
    std::string candidate = (dir.empty() ? std::string{"."} : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts the program without a shell, so `arg` needs no quoting, and blocks until it ends. Only a
// normal exit with status 0 is true; a failed start or a death by signal is false.
bool run_program(const std::string &program, const std::string &arg) {
  std::vector<char *> argv{const_cast<char *>(program.c_str()), const_cast<char *>(arg.c_str()),
                           nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The plot's format from its name: SVG for .svg, PNG for .png and for what
// has no name of its own (standard output, a device); nullopt for others.
std::optional<bool> plot_is_svg(const OutputFile &plot) {
  // The extension is lowered first, so "Plot.SVG" counts as .svg. The cast to unsigned char is
  // needed because tolower is undefined for negative values.
  auto ext = std::filesystem::path(plot.path()).extension().string();
  for (char &c : ext)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".svg") return true;
  if (ext == ".png" || plot.written_through()) return false;
  return std::nullopt;
}

// Draws the plot into `plot`; warns and leaves it out when that is not possible.
bool make_plot(const Invocation &inv, OutputFile &plot, PlotJob job, std::ostream &err) {
  // A name given in the invocation replaces the default "gnuplot" and goes through the same
  // search. No failure in this function stops the command: the caller discards the plot and keeps
  // its exit code.
  auto gnuplot = find_program(inv.gnuplot.empty() ? "gnuplot" : inv.gnuplot);
  if (!gnuplot) {
    fmt::print(err,
               "vboard: warning: gnuplot not found, so no plot ({}); install it with "
               "'sudo apt-get install gnuplot-nox'\n",
               printable(inv.plot));
    return false;
  }
  // run_command has already refused names without a known format, so the fallback to PNG only
  // satisfies the type.
  job.svg = plot_is_svg(plot).value_or(false);
  // Both scratch files live until this function returns, which is after the image has been copied
  // into `plot`.
  TempFile image(job.svg ? ".svg" : ".png");
  TempFile script(".gp");
  if (!script.ok() || !image.ok()) {
    fmt::print(err, "vboard: warning: cannot create a temporary file, so no plot\n");
    return false;
  }
  {
    // The inner block closes the script, and so flushes it, before gnuplot opens it by name.
    std::ofstream s(script.path());
    job.image = image.path();
    s << plot_script(job);
  }
  if (!run_program(*gnuplot, script.path())) {
    fmt::print(err, "vboard: warning: gnuplot could not draw {}\n", printable(inv.plot));
    return false;
  }
  std::ifstream drawn(image.path(), std::ios::binary);
  plot.stream() << drawn.rdbuf();
  return true;
}

} // namespace

// Returns 0 when the run passed, 1 when it did not, and 2 when it could not be set up, broke down,
// or an output could not be written. Messages about such trouble go to `err`; the table and the
// verdict go to `report`, chosen below.
int run_command(const Invocation &inv, const TargetFactory &make_target, std::ostream &out,
                std::ostream &err) {
  if (!inv.gdb.empty() && inv.core != vboard::CoreKind::emulated) {
    fmt::print(err,
               "vboard: --gdb serves the emulated core (add --core emulated); on the native "
               "core the firmware is host code, so the host's gdb debugs it directly:\n"
               "  gdb --args {} (see tools/vboard/README.md, Debugging)\n",
               fmt::format("vboard run {}", printable(inv.file)));
    return 2;
  }
  auto parsed = parse_file(inv.file);
  if (!parsed) {
    fmt::print(err, "{}\n", parsed.error.str(inv.file));
    return 2;
  }
  const Scenario &sc = *parsed.scenario;

  // Every output is looked at before anything runs or is created.
  std::optional<OutputFile> vcd_file, csv_file, plot_file;
  std::vector<OutputFile *> outputs;
  // `outputs` keeps pointers into the three optionals, so these must not be reset or emplaced
  // again while it is in use. An empty path means the option was not given, and its optional stays
  // empty.
  for (auto [file, option, path] :
       {std::tuple{&vcd_file, "--vcd", &inv.vcd}, std::tuple{&csv_file, "--csv", &inv.csv},
        std::tuple{&plot_file, "--plot", &inv.plot}}) {
    if (path->empty()) continue;
    file->emplace(option, *path, out);
    outputs.push_back(&**file);
  }
  if (auto problem = check_outputs(outputs, inv.file)) {
    fmt::print(err, "{}\n", *problem);
    return 2;
  }
  // Refused here rather than when drawing, so that a long run is not lost to a mistyped name.
  if (plot_file && !plot_is_svg(*plot_file)) {
    fmt::print(err, "vboard: cannot write {} (--plot): expected a name ending in .png or .svg\n",
               printable(inv.plot));
    return 2;
  }
  // With a file on standard output, the table and the verdict go to the
  // error stream, so the file stays whole.
  bool stdout_taken = std::any_of(outputs.begin(), outputs.end(),
                                  [](const OutputFile *o) { return o->to_standard_out(); });
  std::ostream &report = stdout_taken ? err : out;

  vboard::BoardOptions board_options;
  board_options.core = inv.core;
  board_options.crystal = sc.crystal;
  board_options.firmware = inv.firmware;
  // Which build runs, and whether its sources moved on since it was made.
  std::string firmware_line;
  // Newer sources only cause a warning and the run goes on with the old build. A firmware file
  // that cannot be read ends the command.
  try {
    auto info = describe_firmware(vboard::firmware_path(board_options), VBOARD_SOURCE_DIR);
    firmware_line =
        fmt::format("firmware: {} core, {}",
                    inv.core == vboard::CoreKind::emulated ? "emulated" : "native", info.str());
    if (!info.newer_sources.empty())
      fmt::print(err, "vboard: warning: {} {} newer than {}: this run uses the old build ({})\n",
                 info.newer_sources.front(),
                 info.newer_sources.size() == 1
                     ? std::string{"is"}
                     : fmt::format("and {} more are", info.newer_sources.size() - 1),
                 info.path,
                 inv.core == vboard::CoreKind::emulated
                     ? "make image rebuilds it"
                     : "cmake --build --preset host --target vboard_runner rebuilds it");
  } catch (const std::exception &e) {
    fmt::print(err, "vboard: cannot read the firmware: {}\n", e.what());
    return 2;
  }
  std::unique_ptr<Target> target;
  try {
    target = make_target(board_options);
  } catch (const std::exception &e) {
    if (inv.core == vboard::CoreKind::emulated)
      fmt::print(err, "vboard: the emulated core is not available in this build: {}\n", e.what());
    else
      fmt::print(err, "vboard: cannot build the board: {}\n", e.what());
    return 2;
  }
  // The factory may report a missing core by returning null as well as by throwing, so both ways
  // are handled.
  if (!target) {
    fmt::print(err, "vboard: the {} core is not available in this build\n",
               inv.core == vboard::CoreKind::emulated ? "emulated" : "native");
    return 2;
  }
  // The scenario is checked against the built target, so this cannot move up to the parsing step.
  if (auto problem = check(sc, *target)) {
    fmt::print(err, "{}\n", problem->str(inv.file));
    return 2;
  }
  // Host tools on the serial ports: their ends open before the run, so a
  // tool can attach while it goes; a run with a tool ends when it has gone.
  std::unique_ptr<SerialBridge> bridge;
  try {
    bridge = open_serial_bridge(inv.serial, err);
  } catch (const std::exception &e) {
    fmt::print(err, "vboard: {}\n", e.what());
    return 2;
  }
  // Comes after the checks of the scenario, the board and the serial ends, so a failure in any of
  // those returns before the outputs are opened.
  if (auto problem = open_outputs(outputs)) {
    fmt::print(err, "{}\n", *problem);
    return 2;
  }

  // Under the debugger the scenario plays on the board through the gdb server.
  std::unique_ptr<GdbSession> gdb;
  if (!inv.gdb.empty()) {
    try {
      gdb = start_gdb_session({inv.gdb, inv.gdb_wait, inv.gdb_history}, *target, err);
    } catch (const std::exception &e) {
      fmt::print(err, "vboard: {}\n", e.what());
      return 2;
    }
  }
  // The wrappers nest: the bridge goes around gdb's target if there is one, else around the board
  // itself. From here on use `played`; going to `*target` directly would bypass both wrappers.
  std::optional<BridgedTarget> bridged;
  if (bridge) bridged.emplace(gdb ? gdb->target() : *target, *bridge);
  Target &played = bridged ? *bridged : gdb ? gdb->target() : *target;

  Probe probe(played);
  // Holds plain pointers to the writers below, which are locals and so outlive the call to run.
  std::vector<Recorder *> recorders;
  std::optional<VcdWriter> vcd;
  if (vcd_file) {
    vcd.emplace(vcd_file->stream(), fmt::format("scenario {}; {}", inv.file, firmware_line));
    recorders.push_back(&*vcd);
  }
  std::optional<CsvWriter> csv;
  if (csv_file) {
    csv.emplace(csv_file->stream());
    recorders.push_back(&*csv);
  }
  // The plot draws from a table of its own, which is read back.
  std::optional<TempFile> plot_data;
  std::optional<std::ofstream> plot_data_stream;
  std::optional<PlotData> plot_csv;
  if (plot_file) {
    plot_data.emplace(".csv");
    // If the scratch file could not be made, the stream is left empty, so the next test catches
    // both that and a failed open.
    if (plot_data->ok()) plot_data_stream.emplace(plot_data->path());
    if (!plot_data_stream || !*plot_data_stream) {
      fmt::print(err, "vboard: cannot create a temporary file for the plot\n");
      return 2;
    }
    // A few hundred glitch points across the picture at most.
    plot_csv.emplace(*plot_data_stream, sc.end / 400);
    recorders.push_back(&*plot_csv);
  }

  std::optional<ProgressBar> bar;
  if (inv.progress != Progress::none && !inv.quiet) bar.emplace(err, sc.end, inv.progress);
  std::optional<TableWriter> table;
  if (!inv.quiet) {
    fmt::print(report, "{}\n", firmware_line);
    table.emplace(report, inv.every);
    // Clears the bar before the table prints, so that rows do not land on the bar's line. The
    // lambda refers to `bar`, which is declared earlier and therefore outlives the table.
    if (bar) table->before_output = [&] { bar->clear(); };
    recorders.push_back(&*table);
  }

  // A sample interval of 0 in the invocation selects 1 ms.
  RunOptions options;
  // Pins and drives are recorded as they change; the grid is for the
  // firmware's variables and the run state.
  options.sample = inv.sample != 0 ? inv.sample : vboard::ms(1);
  options.out = &report;
  options.progress = bar ? &*bar : nullptr;
  // The second argument passed to the bridge is 3600 seconds in board time units.
  if (bridge)
    options.hold = [&](Time end) { return bridge->hold(end, vboard::kTimePerSecond * 3600); };

  RunResult result;
  try {
    // An exception returns before any commit below. The bar is cleared first so that the message
    // starts on a clean line.
    result = run(sc, played, probe, recorders, options);
  } catch (const std::exception &e) {
    if (bar) bar->clear();
    fmt::print(err, "vboard: the run broke down: {}\n", e.what());
    return 2;
  }

  std::vector<std::string> written;
  bool write_failed = false;
  // One failed commit sets write_failed, which later turns the exit code into 2 whatever the
  // verdict. Files sent to standard output are left out of the "wrote" list.
  auto commit = [&](std::optional<OutputFile> &f) {
    if (!f) return;
    if (auto problem = f->commit()) {
      write_failed = true;
      fmt::print(err, "{}\n", *problem);
    } else if (!f->to_standard_out()) {
      written.push_back(f->path());
    }
  };
  commit(vcd_file);
  commit(csv_file);
  if (plot_file) {
    // Closing flushes the last rows; gnuplot reads this table by name and would otherwise miss
    // them.
    plot_data_stream->close();
    PlotJob job;
    job.data_csv = plot_data->path();
    job.columns = plot_csv->columns();
    job.glitches = plot_csv->glitches();
    job.end = result.end;
    job.title = fmt::format("{}: {}", inv.file, result.verdict());
    job.marks = plot_marks(sc, result.stopped_at, state_name(result.final_state));
    // No plot is drawn once a data file has failed to commit. A plot that cannot be drawn is
    // discarded without setting write_failed, so the exit code still follows the verdict.
    if (!write_failed && make_plot(inv, *plot_file, std::move(job), err))
      commit(plot_file);
    else
      plot_file->discard();
  }

  // The verdict is printed even when quiet; the failures and the list of files are not.
  fmt::print(report, "{}\n", result.verdict());
  if (!inv.quiet) {
    for (const auto &f : result.failures)
      fmt::print(report, "  failed: {}\n", f.str(inv.file));
    if (!written.empty()) {
      fmt::print(report, "wrote");
      for (std::size_t i = 0; i < written.size(); ++i)
        fmt::print(report, "{} {}", i ? "," : "", printable(written[i]));
      fmt::print(report, "\n");
    }
  }
  report.flush();
  // A failed write outranks the verdict: a passing run whose file was not written returns 2.
  const int code = write_failed ? 2 : result.passed() ? 0 : 1;
  // The session gets the final code, so this has to follow every step that can change it, and the
  // report is flushed before it.
  if (gdb) gdb->finish(code);
  return code;
}

} // namespace scenario
