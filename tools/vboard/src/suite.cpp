// The suite scheduler: finds the scenarios, runs each in a worker process
// (this same program's hidden `test --worker`), N at a time, and gathers
// their outcomes. Workers run in a process group of their own, so Ctrl-C
// reaches the suite alone, which then stops them and keeps what finished.
#include "scenario/suite.h"

#include "scenario/parser.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

extern char **environ;

namespace scenario {

namespace fs = std::filesystem;

namespace {

// The handler does nothing but set this flag, which is about all a signal handler may do; run()
// and collect() act on it.
volatile std::sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// Also the worker's --core argument and part of file and folder names, not just display text.
std::string core_name(vboard::CoreKind c) {
  return c == vboard::CoreKind::emulated ? "emulated" : "native";
}

// A path as the user would write it: without a leading "./".
std::string shown(const fs::path &p) {
  std::string s = p.lexically_normal().string();
  return s.starts_with("./") ? s.substr(2) : s;
}

// A file that cannot be opened reads as empty. collect() then leaves out the log, or reports the
// result as unreadable because empty text is not JSON.
std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 59.94 gives "59.9s" and 125.7 gives "2m05s"; from a minute up the fraction is cut off.
std::string format_seconds(double s) {
  if (s < 60) return fmt::format("{:.1f}s", s);
  return fmt::format("{}m{:02}s", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
}

// One scenario on one core, as the scheduler tracks it.
struct Job {
  std::size_t index = 0; // into the outcomes
  double board_seconds = 0;
  pid_t pid = 0;
  std::chrono::steady_clock::time_point started;
  // Set by start_job(); coverage_raw stays empty unless the emulated core runs with coverage.
  fs::path result, stderr_log, coverage_raw;
};

// Runs everything from one thread: run() starts workers, collects those that ended and shows
// progress, in a loop. Jobs refer to outcomes by index, so pending_ can be sorted by cost while
// the outcomes keep the order of the files. An object serves for one run, as the result is moved
// out at the end.
class Scheduler {
public:
  Scheduler(const SuiteOptions &o, std::ostream &out) : o_(o), out_(out) {}

  SuiteResult run() {
    const auto start = Clock::now();
    make_jobs();
    // The process id keeps suites that run at the same time out of each other's files.
    scratch_ = fs::temp_directory_path() / fmt::format("vboard-suite-{}", ::getpid());
    fs::create_directories(scratch_);
    if (!o_.coverage.empty())
      for (auto core : o_.cores)
        fs::create_directories(work_dir(core));

    struct sigaction sa {
    }, old_int{}, old_term{};
    // The flags stay zero, so SA_RESTART is off: a signal cuts the sleep below short and the loop
    // sees the flag soon.
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    g_interrupted = 0;

    std::size_t next = 0;
    // `next` counts the jobs handed to start_job(). One that fails to start never enters running_,
    // so the inner loop goes straight on to the next; a job limit of 0 still runs one at a time.
    while ((next < pending_.size() || !running_.empty()) && !g_interrupted) {
      while (running_.size() < std::max(1U, o_.jobs) && next < pending_.size() && !g_interrupted)
        start_job(pending_[next++]);
      reap(WNOHANG);
      show_progress(next);
      if (!running_.empty()) ::usleep(20'000);
    }
    // The handlers are still installed here, so a second Ctrl-C does not end the suite before its
    // workers are collected. reap(0) blocks until they have gone.
    if (g_interrupted) {
      result_.interrupted = true;
      for (const Job &j : running_)
        ::kill(j.pid, SIGTERM);
      while (!running_.empty())
        reap(0);
      clear_progress();
      fmt::print(out_, "interrupted: {} of {} runs finished\n", finished_, pending_.size());
    }
    clear_progress();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    // With an error code, a folder that cannot be removed does not throw away the results.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    result_.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result_.shard = o_.shard;
    return std::move(result_);
  }

  // The worker's scratch for one core's coverage (counters, raw counts).
  fs::path work_dir(vboard::CoreKind core) const {
    // Lies in the coverage folder instead of scratch_, which run() deletes, so the counts outlast
    // the run.
    return fs::path(o_.coverage) / ".work" / core_name(core);
  }

private:
  using Clock = std::chrono::steady_clock;

  void make_jobs() {
    for (const auto &file : o_.files) {
      // Parsed here only for an estimate of its length; the worker parses
      // it again and reports what is wrong.
      double seconds = 1;
      if (auto parsed = parse_file(file))
        seconds = static_cast<double>(parsed.scenario->end) / static_cast<double>(vboard::kTimeHz);
      const auto [classname, name] = junit_names(file);
      for (auto core : o_.cores) {
        ScenarioOutcome o;
        o.file = file;
        o.classname = classname;
        o.name = name;
        o.core = core;
        result_.outcomes.push_back(std::move(o));
        Job j;
        // An index stays right when `outcomes` grows and its elements move; a pointer would not.
        j.index = result_.outcomes.size() - 1;
        j.board_seconds = seconds;
        pending_.push_back(j);
      }
    }
    // Longest first: the emulated core takes far longer for the same board
    // time, and a long run started last would hold the suite up alone.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [&](const Job &a, const Job &b) { return cost(a) > cost(b); });
  }

  // When the jobs are sorted no run has finished, so the guesses apply: 10 board seconds cost 30
  // on the emulated core and 1 on the native one. Measured rates later change the estimate of time
  // left, not the order.
  double cost(const Job &j) const {
    const auto core = result_.outcomes[j.index].core;
    return j.board_seconds * rate(core);
  }
  // Wall seconds per board second on a core: measured once runs finish,
  // else a guess from this machine's figures (docs/performance.md).
  double rate(vboard::CoreKind core) const {
    const auto &r = rates_[core == vboard::CoreKind::emulated ? 1 : 0];
    // The test also prevents a division by zero while only runs of no board time have finished.
    if (r.board > 0) return r.wall / r.board;
    return core == vboard::CoreKind::emulated ? 3.0 : 0.1;
  }

  // Works on a copy, since pending_ is left as it was. The job ends up either in running_ or, if
  // the spawn fails, as a finished outcome with an error.
  void start_job(Job j) {
    const ScenarioOutcome &o = result_.outcomes[j.index];
    // The index keeps scenarios of the same name apart.
    const std::string tag = fmt::format("{}-{}", j.index, core_name(o.core));
    j.result = scratch_ / (tag + ".json");
    j.stderr_log = scratch_ / (tag + ".err");
    std::vector<std::string> args{o_.program,        "test",     "--worker",       o.file, "--core",
                                  core_name(o.core), "--result", j.result.string()};
    // A copy to edit for this worker alone; the suite's own environment stays unchanged.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
      env.emplace_back(*e);
    if (!o_.coverage.empty()) {
      // The emulated core's worker is given a file for its raw counts. The native one is pointed
      // to the coverage build of the firmware through its environment, and gcov's runtime puts the
      // counters under GCOV_PREFIX.
      if (o.core == vboard::CoreKind::emulated) {
        j.coverage_raw = work_dir(o.core) / (tag + ".raw");
        args.insert(args.end(), {"--coverage-raw", j.coverage_raw.string()});
      } else {
        // Inherited values go first, or the worker could find the old entry before the new one.
        // The second prefix has no '=' so that it covers GCOV_PREFIX_STRIP too.
        std::erase_if(env, [](const std::string &e) {
          return e.starts_with("VBOARD_FIRMWARE=") || e.starts_with("GCOV_PREFIX");
        });
        env.push_back("VBOARD_FIRMWARE=" VBOARD_FIRMWARE_COV_SO);
        env.push_back("GCOV_PREFIX=" + fs::absolute(work_dir(o.core)).string());
        env.push_back("GCOV_PREFIX_STRIP=0");
      }
    }
    // These arrays point into the strings of `args` and `env`, so neither may change before the
    // spawn. Both end in a null pointer, as posix_spawn requires.
    std::vector<char *> argv, envp;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the worker: stderr is duplicated from stdout only after
    // stdout goes to the log, so both end up in one file.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, j.stderr_log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group with the worker's own pid as its id.
    posix_spawnattr_setpgroup(&attr, 0);
    j.started = Clock::now();
    // posix_spawn returns the error number instead of setting errno, hence strerror(err) below.
    const int err =
        ::posix_spawn(&j.pid, o_.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
      ScenarioOutcome &failed = result_.outcomes[j.index];
      failed.verdict = Verdict::error;
      failed.error = fmt::format("cannot start a worker ({}): {}", o_.program, std::strerror(err));
      done(failed);
      return;
    }
    running_.push_back(std::move(j));
  }

  // With WNOHANG it collects the workers that have ended and returns; with 0 it waits until no
  // child is left. A blocking wait cut short by a signal is tried again.
  void reap(int flags) {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, flags);
      if (pid <= 0) {
        if (pid < 0 && errno == EINTR && flags == 0) continue;
        return;
      }
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const Job &j) { return j.pid == pid; });
      if (it == running_.end()) continue;
      // Moved out first, because erase() destroys the element.
      Job j = std::move(*it);
      running_.erase(it);
      collect(j, status);
    }
  }

  void collect(const Job &j, int status) {
    ScenarioOutcome &o = result_.outcomes[j.index];
    o.wall_seconds = std::chrono::duration<double>(Clock::now() - j.started).count();
    // A worker that exited by itself and left a result still counts after an interrupt; one that
    // was killed may have left half a file. Returning without done() keeps unfinished runs out of
    // finished_.
    if (g_interrupted && !(WIFEXITED(status) && fs::exists(j.result))) {
      o.verdict = Verdict::not_run;
      o.error = "not finished: the suite was interrupted";
      return;
    }
    std::error_code ec;
    // The result file decides, not the exit code, which only helps to explain why there is none.
    if (!fs::exists(j.result, ec)) {
      o.verdict = Verdict::error;
      std::string why = WIFSIGNALED(status)
                            ? fmt::format("the worker died of signal {} ({})", WTERMSIG(status),
                                          strsignal(WTERMSIG(status)))
                            : fmt::format("the worker ended with code {} and no result",
                                          WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      std::string log = read_file(j.stderr_log);
      // Keeps the last 4000 bytes, the ones closest to the worker's end.
      if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
      if (!log.empty()) why += ":\n" + log;
      o.error = why;
      done(o);
      return;
    }
    // A missing "verdict" or a value of the wrong type throws and turns the outcome into an error;
    // the keys read with value() may be absent. A verdict other than "passed" or "failed" counts
    // as an error.
    try {
      const auto r = nlohmann::json::parse(read_file(j.result));
      const std::string verdict = r.at("verdict");
      o.verdict = verdict == "passed"   ? Verdict::passed
                  : verdict == "failed" ? Verdict::failed
                                        : Verdict::error;
      o.error = r.value("error", "");
      o.held = r.value("held", 0);
      o.board_time = r.value("end", "");
      o.board_seconds = r.value("end_seconds", 0.0);
      o.final_state = r.value("state", "");
      o.table = r.value("table", "");
      if (r.contains("failures"))
        for (const auto &f : r.at("failures"))
          o.failures.push_back(
              {f.at("line").get<int>(), f.at("time"), f.at("expected"), f.at("got")});
    } catch (const std::exception &e) {
      o.verdict = Verdict::error;
      o.error = fmt::format("the worker's result cannot be read: {}", e.what());
    }
    // Sums over runs, so long ones weigh more: 4 s for 1 board second and 2 s for 9 give a rate of
    // 0.6. Runs in error are left out, as they may have stopped early.
    if (o.verdict != Verdict::error) {
      auto &r = rates_[o.core == vboard::CoreKind::emulated ? 1 : 0];
      r.wall += o.wall_seconds;
      r.board += o.board_seconds;
    }
    done(o);
  }

  // The line of a finished run.
  void done(const ScenarioOutcome &o) {
    // Counted before the quiet return, so the totals include passes that print nothing.
    ++finished_;
    if (o_.quiet && o.verdict == Verdict::passed) return;
    clear_progress();
    const char *label = o.verdict == Verdict::passed   ? "PASS "
                        : o.verdict == Verdict::failed ? "FAIL "
                                                       : "ERROR";
    std::string line = fmt::format("{} {:<8} {}", label, core_name(o.core), o.file);
    if (o.verdict == Verdict::error) {
      line += fmt::format("  {}", o.error);
    } else {
      line += fmt::format("  board {}  wall {:.2f}s", o.board_time, o.wall_seconds);
      // Shows the first failure only; the others stay in the outcome.
      if (!o.failures.empty()) line += "  " + o.failures.front().str(o.file);
    }
    fmt::print(out_, "{}\n", line);
    out_.flush();
  }

  void show_progress(std::size_t started) {
    if (o_.quiet || o_.progress == Progress::none) return;
    const auto now = Clock::now();
    const auto every = o_.progress == Progress::bar ? std::chrono::milliseconds(200)
                                                    : std::chrono::milliseconds(5000);
    if (now - last_progress_ < every) return;
    // A zero time means no call has got this far yet; this one only starts the interval.
    if (last_progress_ == Clock::time_point{}) {
      last_progress_ = now;
      return; // the first line only once the suite has run a while
    }
    last_progress_ = now;
    // What is left: the runs not started, and the rest of those running,
    // spread over the workers.
    double left = 0;
    // Jobs from `started` on have not begun. With two workers, 12 s of cost waiting and a 10 s job
    // that has run for 4 s, 18 s remain and "9.0s" is shown. The max keeps an overdue run from
    // reducing the sum.
    for (std::size_t i = started; i < pending_.size(); ++i)
      left += cost(pending_[i]);
    for (const Job &j : running_)
      left += std::max(0.0, cost(j) - std::chrono::duration<double>(now - j.started).count());
    left /= std::max(1U, o_.jobs);
    const std::string text = fmt::format("[{}/{}] {} running, about {} left", finished_,
                                         pending_.size(), running_.size(), format_seconds(left));
    if (o_.progress == Progress::bar) {
      // Goes back to the start of the line and erases what a longer text left behind. The line has
      // no newline, so clear_progress() must wipe it before other output.
      fmt::print(out_, "\r{}\x1b[K", text);
      progress_shown_ = true;
    } else {
      fmt::print(out_, "{}\n", text);
    }
    out_.flush();
  }

  void clear_progress() {
    if (!progress_shown_) return;
    fmt::print(out_, "\r\x1b[K");
    progress_shown_ = false;
  }

  // Held by reference, so the options must outlive the scheduler.
  const SuiteOptions &o_;
  std::ostream &out_;
  SuiteResult result_;
  std::vector<Job> pending_;
  std::vector<Job> running_;
  std::size_t finished_ = 0;
  fs::path scratch_;
  struct Rate {
    double wall = 0, board = 0;
  };
  // Index 0 is the native core and 1 the emulated one, in rate() and collect() alike.
  std::array<Rate, 2> rates_{};
  Clock::time_point last_progress_{};
  bool progress_shown_ = false;
};

} // namespace

std::string SuiteFailure::str(const std::string &file) const {
  return fmt::format("{}:{}: at {}: expected {}, got {}", file, line, time, expected, got);
}

// An error or an unfinished run outranks a failure, even one found earlier. An interrupted suite
// gives 2 although all its outcomes may be in; no outcomes at all give 0.
int SuiteResult::exit_code() const {
  bool failed = false;
  for (const auto &o : outcomes) {
    if (o.verdict == Verdict::error || o.verdict == Verdict::not_run) return 2;
    failed = failed || o.verdict == Verdict::failed;
  }
  return interrupted ? 2 : failed ? 1 : 0;
}

// A file named directly is taken whatever its extension, while folders yield only .scn files. The
// first bad path ends the search and leaves the files found so far next to the error.
Found find_scenarios(const std::vector<std::string> &paths) {
  Found found;
  std::set<fs::path> seen;
  // Compares resolved paths, so "a.scn", "./a.scn" and a symbolic link to it count once, listed
  // under the spelling that came first. A path that cannot be resolved is compared as given.
  const auto take = [&](const fs::path &p) {
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(p, ec);
    if (seen.insert(ec ? p : key).second) found.files.push_back(shown(p));
  };
  for (const auto &path : paths) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
      found.error = fmt::format("vboard: {}: no such file or folder", path);
      return found;
    }
    if (!fs::is_directory(st)) {
      take(path);
      continue;
    }
    std::vector<fs::path> in_folder;
    // Stepped by hand because a range-based for would throw on a read error; here the error ends
    // the loop and is reported after it.
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".scn" && it->is_regular_file())
        in_folder.push_back(it->path());
    if (ec) {
      found.error = fmt::format("vboard: cannot read {}: {}", path, ec.message());
      return found;
    }
    // Directory order is unspecified. Sorting within each folder makes runs repeatable and keeps
    // the order of the arguments.
    std::sort(in_folder.begin(), in_folder.end());
    for (const auto &p : in_folder)
      take(p);
  }
  return found;
}

// One match is enough: for "tests/uart/echo.scn", "echo" matches the stem and "*uart*" the path.
// With flags 0, '*' also matches '/'.
bool matches_filter(const std::string &file, const std::string &pattern) {
  const std::string name = fs::path(file).filename().string();
  const std::string stem = fs::path(file).stem().string();
  return fnmatch(pattern.c_str(), file.c_str(), 0) == 0 ||
         fnmatch(pattern.c_str(), name.c_str(), 0) == 0 ||
         fnmatch(pattern.c_str(), stem.c_str(), 0) == 0;
}

// Shards count from 1: with n = 4, a remainder of 2 belongs to shard 3, so a path falls into
// exactly one. The path's text is hashed, so machines that share the work must spell it alike. n
// must not be 0.
bool in_shard(const std::string &file, unsigned k, unsigned n) {
  // FNV-1a: the same on every machine and every build.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : file) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h % n == k - 1;
}

std::optional<std::pair<unsigned, unsigned>> parse_shard(const std::string &text) {
  unsigned k = 0, n = 0;
  char slash = 0, extra = 0;
  std::istringstream in(text);
  // "2/4" gives {2, 4}, while "0/4", "5/4" and "2/4x" are refused, as is a number too large for
  // unsigned. The stream alone would accept "2 / 4" or "+2/4", so the characters are checked as
  // well.
  if (!(in >> k >> slash >> n) || slash != '/' || (in >> extra) || k < 1 || n < 1 || k > n ||
      text.find_first_not_of("0123456789/") != std::string::npos)
    return std::nullopt;
  return std::pair{k, n};
}

// "tests/uart/echo.scn" becomes {"tests.uart", "echo"}; a file without a folder gets "." as its
// class name.
std::pair<std::string, std::string> junit_names(const std::string &file) {
  const fs::path p(file);
  std::string folder = shown(p.parent_path());
  if (folder.empty() || folder == ".") folder = ".";
  std::replace(folder.begin(), folder.end(), '/', '.');
  return {folder, p.stem().string()};
}

SuiteResult run_suite(const SuiteOptions &options, std::ostream &out) {
  return Scheduler(options, out).run();
}

} // namespace scenario
