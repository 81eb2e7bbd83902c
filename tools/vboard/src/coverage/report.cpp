/*
 * Gathers gcov counters through lcov and writes a tracefile out as lcov data, Cobertura XML and
 * genhtml pages. Both entry points return nothing on success and a readable reason on failure, and
 * both start their external tool through one helper that waits for it to finish. The order of
 * steps matters: notes must lie beside the counters before lcov captures, and lcov.info must be in
 * place before genhtml reads it.
 */
#include "coverage/report.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char **environ;

namespace coverage {

namespace fs = std::filesystem;

namespace {

// Runs a program found on PATH with its output in `log`; the reason when it
// cannot be started or does not succeed (with the end of its output).
std::optional<std::string> run_tool(const std::vector<std::string> &args, const fs::path &log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open action, since it copies whatever stdout is by then; that way both streams
  // land in the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  // The argument array must end in a null pointer. Its other entries point into `args`, which
  // therefore has to stay unchanged until the spawn returns.
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (err != 0)
    return fmt::format("cannot run {} ({}); scripts/setup-deps installs it", args[0],
                       std::strerror(err));
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would be left unreaped and its
  // status unknown.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string tail = text.str();
  if (tail.size() > 2000) tail = "..." + tail.substr(tail.size() - 2000);
  return fmt::format("{} failed:\n{}", args[0], tail);
}

} // namespace

std::optional<std::string> capture_gcov(const std::string &gcda_dir, Tracefile &out) {
  // Each .gcda sits under the prefix at the path of its object; its notes
  // (.gcno) are beside the object in the build.
  std::error_code ec;
  bool any = false;
  for (auto it = fs::recursive_directory_iterator(gcda_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".gcda") continue;
    any = true;
    const fs::path rel = fs::relative(it->path(), gcda_dir);
    // A counter at <gcda_dir>/work/build/a.gcda has the relative path work/build/a.gcda, so its
    // notes are looked for at /work/build/a.gcno.
    fs::path notes = fs::path("/") / rel;
    notes.replace_extension(".gcno");
    fs::path beside = it->path();
    beside.replace_extension(".gcno");
    fs::copy_file(notes, beside, fs::copy_options::overwrite_existing, ec);
    if (ec) return fmt::format("cannot copy {}: {}", notes.string(), ec.message());
  }
  // A folder that cannot be opened also ends here, because the loop above then has no first entry.
  if (!any) return fmt::format("no coverage counters were written under {}", gcda_dir);
  const fs::path info = fs::path(gcda_dir) / "captured.info";
  if (auto problem = run_tool({"lcov", "--capture", "--quiet", "--rc", "lcov_branch_coverage=1",
                               "--directory", gcda_dir, "--output-file", info.string()},
                              fs::path(gcda_dir) / "lcov.log"))
    return problem;
  std::ifstream in(info);
  if (auto problem = read_lcov(in, out)) return fmt::format("{}: {}", info.string(), *problem);
  return std::nullopt;
}

std::optional<std::string> write_report(const Tracefile &t, const std::string &dir,
                                        const std::string &title, const std::string &source_root) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fmt::format("cannot create {}: {}", dir, ec.message());
  const fs::path info = fs::path(dir) / "lcov.info";
  {
    // Written under a temporary name and renamed once complete, so a failed write leaves an
    // earlier lcov.info untouched. The inner scope closes the stream before the rename.
    std::ofstream out(info.string() + ".part");
    write_lcov(t, out, title);
    if (!out.flush()) return fmt::format("cannot write {}", info.string());
  }
  fs::rename(info.string() + ".part", info, ec);
  if (ec) return fmt::format("cannot write {}: {}", info.string(), ec.message());
  {
    const fs::path xml = fs::path(dir) / "cobertura.xml";
    std::ofstream out(xml.string() + ".part");
    // The added slash lets the file paths be cut to relative ones without a leading slash.
    write_cobertura(t, fs::path(source_root).lexically_normal().string() + "/", out);
    if (!out.flush()) return fmt::format("cannot write {}", xml.string());
    out.close();
    fs::rename(xml.string() + ".part", xml, ec);
    if (ec) return fmt::format("cannot write {}: {}", xml.string(), ec.message());
  }
  // The process id keeps the logs of simultaneous runs apart.
  const fs::path log = fs::temp_directory_path() / fmt::format("vboard-genhtml-{}.log", ::getpid());
  auto problem =
      run_tool({"genhtml", "--quiet", "--branch-coverage", "--function-coverage", "--demangle-cpp",
                "--title", title, "--prefix", fs::path(source_root).lexically_normal().string(),
                "--output-directory", dir, info.string()},
               log);
  // The log can go even after a failure, as run_tool has already copied its end into the returned
  // text.
  fs::remove(log, ec);
  return problem;
}

} // namespace coverage
