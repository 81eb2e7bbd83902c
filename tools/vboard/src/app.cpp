#include "scenario/app.h"

#include "scenario/gdb_session.h"
#include "scenario/parser.h"
#include "scenario/progress.h"
#include "scenario/recorders.h"
#include "scenario/runner.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <vector>

extern char **environ;

namespace scenario {

namespace {

// Files that must go if the run is interrupted (Ctrl-C, a closed pipe): a
// fixed table the signal handler can walk without allocating.
constexpr std::size_t kMaxScratch = 8;
char g_scratch[kMaxScratch][4096];
volatile std::sig_atomic_t g_scratch_used[kMaxScratch];

void remove_scratch_and_die(int sig) {
  for (std::size_t i = 0; i < kMaxScratch; ++i)
    if (g_scratch_used[i]) ::unlink(g_scratch[i]);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Registers `path` for removal on a signal; the slot to free afterwards.
std::optional<std::size_t> register_scratch(const std::string &path) {
  if (path.size() >= sizeof g_scratch[0]) return std::nullopt;
  for (std::size_t i = 0; i < kMaxScratch; ++i) {
    if (g_scratch_used[i]) continue;
    std::memcpy(g_scratch[i], path.c_str(), path.size() + 1);
    g_scratch_used[i] = 1;
    return i;
  }
  return std::nullopt;
}
void release_scratch(std::optional<std::size_t> &slot) {
  if (slot) g_scratch_used[*slot] = 0;
  slot.reset();
}

// A file written under a temporary name beside its final place and renamed
// there only once complete, so no half-written output is ever left behind.
class PendingFile {
public:
  explicit PendingFile(std::string path)
      : path_(std::move(path)), tmp_(fmt::format("{}.{}.part", path_, ::getpid())) {}
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  ~PendingFile() {
    if (out_.is_open()) out_.close();
    if (!committed_) std::remove(tmp_.c_str());
    release_scratch(slot_);
  }

  bool open() {
    // `make run` writes into out/, which a fresh checkout does not have.
    auto dir = std::filesystem::path(path_).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    slot_ = register_scratch(tmp_);
    out_.open(tmp_, std::ios::binary | std::ios::trunc);
    return out_.is_open();
  }
  std::ostream &stream() { return out_; }
  const std::string &path() const { return path_; }
  const std::string &temp_path() const { return tmp_; }
  // Closes the stream (if this object wrote it) and moves the file into place.
  bool commit() {
    if (out_.is_open()) {
      out_.close();
      if (out_.fail()) return false;
    }
    committed_ = std::rename(tmp_.c_str(), path_.c_str()) == 0;
    if (committed_) release_scratch(slot_);
    return committed_;
  }

private:
  std::string path_;
  std::string tmp_;
  std::ofstream out_;
  bool committed_ = false;
  std::optional<std::size_t> slot_;
};

// A scratch file that goes when this object goes.
class TempFile {
public:
  explicit TempFile(const char *suffix) {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/vboard-XXXXXX{}", dir && *dir ? dir : "/tmp", suffix);
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), static_cast<int>(std::char_traits<char>::length(suffix)));
    if (fd >= 0) {
      ::close(fd);
      path_ = buf.data();
      slot_ = register_scratch(path_);
    }
  }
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

std::optional<std::string> find_program(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional{name} : std::nullopt;
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir{dirs.substr(0, colon)};
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string{"."} : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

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

// Draws the plot; warns and leaves it out when that is not possible.
bool make_plot(const Invocation &inv, const std::string &data_csv,
               const std::vector<std::string> &columns, Time end, std::ostream &err) {
  auto gnuplot = find_program(inv.gnuplot.empty() ? "gnuplot" : inv.gnuplot);
  if (!gnuplot) {
    fmt::print(err,
               "vboard: warning: gnuplot not found, so no plot ({}); install it with "
               "'sudo apt-get install gnuplot-nox'\n",
               inv.plot);
    return false;
  }
  PendingFile png(inv.plot);
  if (!png.open()) {
    fmt::print(err, "vboard: warning: cannot write {}, so no plot\n", inv.plot);
    return false;
  }
  TempFile script(".gp");
  if (!script.ok()) {
    fmt::print(err, "vboard: warning: cannot create a temporary file, so no plot\n");
    return false;
  }
  {
    std::ofstream s(script.path());
    s << plot_script(data_csv, png.temp_path(), columns, inv.file, end);
  }
  if (!run_program(*gnuplot, script.path()) || !png.commit()) {
    fmt::print(err, "vboard: warning: gnuplot could not draw {}\n", inv.plot);
    return false;
  }
  return true;
}

} // namespace

void remove_partial_files_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    std::signal(sig, remove_scratch_and_die);
}

int run_command(const Invocation &inv, const TargetFactory &make_target, std::ostream &out,
                std::ostream &err) {
  if (!inv.gdb.empty() && inv.core != vboard::CoreKind::emulated) {
    fmt::print(err,
               "vboard: --gdb serves the emulated core (add --core emulated); on the native "
               "core the firmware is host code, so the host's gdb debugs it directly:\n"
               "  gdb --args {} (see tools/vboard/README.md, Debugging)\n",
               fmt::format("vboard run {}", inv.file));
    return 2;
  }
  auto parsed = parse_file(inv.file);
  if (!parsed) {
    fmt::print(err, "{}\n", parsed.error.str(inv.file));
    return 2;
  }
  const Scenario &sc = *parsed.scenario;

  vboard::BoardOptions board_options;
  board_options.core = inv.core;
  board_options.crystal = sc.crystal;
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
  if (!target) {
    fmt::print(err, "vboard: the {} core is not available in this build\n",
               inv.core == vboard::CoreKind::emulated ? "emulated" : "native");
    return 2;
  }
  if (auto problem = check(sc, *target)) {
    fmt::print(err, "{}\n", problem->str(inv.file));
    return 2;
  }

  // Under the debugger the scenario plays on the board through the gdb server.
  std::unique_ptr<GdbSession> gdb;
  if (!inv.gdb.empty()) {
    try {
      gdb = start_gdb_session({inv.gdb, inv.gdb_wait}, *target, err);
    } catch (const std::exception &e) {
      fmt::print(err, "vboard: {}\n", e.what());
      return 2;
    }
  }
  Target &played = gdb ? gdb->target() : *target;

  Probe probe(played);
  std::vector<Recorder *> recorders;

  std::optional<PendingFile> vcd_file;
  std::optional<VcdWriter> vcd;
  if (!inv.vcd.empty()) {
    vcd_file.emplace(inv.vcd);
    if (!vcd_file->open()) {
      fmt::print(err, "vboard: cannot write {}\n", inv.vcd);
      return 2;
    }
    vcd.emplace(vcd_file->stream(), fmt::format("scenario {}", inv.file));
    recorders.push_back(&*vcd);
  }

  // The plot draws from the CSV table: the user's, or a scratch one.
  std::optional<PendingFile> csv_file;
  std::optional<TempFile> plot_data;
  std::optional<std::ofstream> plot_data_stream;
  std::optional<CsvWriter> csv;
  if (!inv.csv.empty()) {
    csv_file.emplace(inv.csv);
    if (!csv_file->open()) {
      fmt::print(err, "vboard: cannot write {}\n", inv.csv);
      return 2;
    }
    csv.emplace(csv_file->stream());
  } else if (!inv.plot.empty()) {
    plot_data.emplace(".csv");
    if (plot_data->ok()) plot_data_stream.emplace(plot_data->path());
    if (!plot_data_stream || !*plot_data_stream) {
      fmt::print(err, "vboard: cannot create a temporary file for the plot\n");
      return 2;
    }
    csv.emplace(*plot_data_stream);
  }
  if (csv) recorders.push_back(&*csv);

  std::optional<ProgressBar> bar;
  if (inv.progress && !inv.quiet) bar.emplace(err, sc.end);
  std::optional<TableWriter> table;
  if (!inv.quiet) {
    table.emplace(out, inv.every);
    if (bar) table->before_output = [&] { bar->clear(); };
    recorders.push_back(&*table);
  }

  RunOptions options;
  options.sample = inv.sample != 0 ? inv.sample : inv.vcd.empty() ? vboard::ms(1) : vboard::us(10);
  options.out = &out;
  options.progress = bar ? &*bar : nullptr;

  RunResult result;
  try {
    result = run(sc, played, probe, recorders, options);
  } catch (const std::exception &e) {
    if (bar) bar->clear();
    fmt::print(err, "vboard: the run broke down: {}\n", e.what());
    return 2;
  }

  std::vector<std::string> written;
  bool write_failed = false;
  auto commit = [&](std::optional<PendingFile> &f) {
    if (!f) return;
    if (f->commit())
      written.push_back(f->path());
    else
      write_failed = true, fmt::print(err, "vboard: cannot write {}\n", f->path());
  };
  commit(vcd_file);
  commit(csv_file);
  if (!inv.plot.empty()) {
    if (plot_data_stream) plot_data_stream->close();
    const std::string &data = csv_file ? csv_file->path() : plot_data->path();
    if (!write_failed && make_plot(inv, data, CsvWriter::columns(probe.signals()), sc.end, err))
      written.push_back(inv.plot);
  }

  std::size_t total = static_cast<std::size_t>(result.held) + result.failures.size();
  if (total == 0)
    fmt::print(out, "no expectations");
  else
    fmt::print(out, "expectations: {} held, {} failed", result.held, result.failures.size());
  fmt::print(out, "; firmware {} at {}\n",
             result.final_state == vboard::RunState::running
                 ? std::string{"running"}
                 : fmt::format("stopped in {}", state_name(result.final_state)),
             format_time(sc.end));
  if (!inv.quiet) {
    for (const auto &f : result.failures)
      fmt::print(out, "  failed: {}\n", f.str(inv.file));
    if (!written.empty()) {
      fmt::print(out, "wrote");
      for (std::size_t i = 0; i < written.size(); ++i)
        fmt::print(out, "{} {}", i ? "," : "", written[i]);
      fmt::print(out, "\n");
    }
  }
  out.flush();
  const int code = write_failed ? 2 : result.passed() ? 0 : 1;
  if (gdb) gdb->finish(code);
  return code;
}

} // namespace scenario
