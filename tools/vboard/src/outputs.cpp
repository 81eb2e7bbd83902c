#include "scenario/outputs.h"

#include "scenario/printable.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <streambuf>

namespace scenario {

namespace fs = std::filesystem;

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

std::string reason(int err) { return std::strerror(err); }

// A file of the kernel's own (/proc, /sys): it may open for writing, but it
// takes no waveform or table, and says so only at the first write, after
// the run.
bool kernel_file_system(const char *path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}
constexpr std::string_view kKernelFile =
    "it lies in /proc or /sys, the kernel's own files, which take no output";

// Symbolic links followed one by one, also a dangling one (whose target is
// then the file to create). ELOOP after 40, as the kernel counts.
std::optional<fs::path> follow_links(fs::path p, int &err) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) {
      err = ec.value();
      return std::nullopt;
    }
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  err = ELOOP;
  return std::nullopt;
}

} // namespace

// An unbuffered-at-the-edges stream over a file descriptor this object owns:
// writes whole buffers and says when the system refused one.
struct OutputFile::Stream : std::streambuf {
  explicit Stream(int file) : fd(file), os(this) { setp(buf.data(), buf.data() + buf.size()); }
  ~Stream() override {
    if (fd >= 0) ::close(fd);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }
  bool drain() {
    const char *p = pbase();
    while (p < pptr()) {
      ssize_t n = ::write(fd, p, static_cast<std::size_t>(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (error == 0) error = n < 0 ? errno : EIO;
        setp(buf.data(), buf.data() + buf.size());
        return false;
      }
      p += n;
    }
    setp(buf.data(), buf.data() + buf.size());
    return true;
  }
  // Flushes and closes: the first error seen, 0 if none.
  int finish() {
    drain();
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    fd = -1;
    return error;
  }

  int fd;
  int error = 0;
  std::array<char, 1 << 16> buf{};
  std::ostream os;
};

OutputFile::OutputFile(std::string option, std::string path, std::ostream &standard_out)
    : option_(std::move(option)), path_(std::move(path)), standard_out_(standard_out) {}

OutputFile::~OutputFile() {
  if (!committed_) discard();
}

std::optional<std::string> OutputFile::inspect() {
  auto cannot = [&](const std::string &why) {
    return fmt::format("vboard: cannot write {} ({}): {}", printable(path_), option_, why);
  };
  if (path_.empty()) return cannot("the name is empty");
  // /dev/stdout is what `-` says: the same stream as the table would use,
  // at its current place rather than reopened at the start of a file.
  if (path_ == "-" || path_ == "/dev/stdout") {
    mode_ = Mode::standard_out;
    identity_.assign(1, '-');
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return cannot(reason(EISDIR));
    if (S_ISREG(st.st_mode) && kernel_file_system(path_.c_str()))
      return cannot(std::string{kKernelFile});
    identity_ = fmt::format("{}:{}", st.st_dev, st.st_ino);
    shareable_ = S_ISCHR(st.st_mode);
    // Nothing under /dev or /proc is ever replaced, whatever it leads to.
    bool system_path = path_.starts_with("/dev/") || path_.starts_with("/proc/");
    if (!S_ISREG(st.st_mode) || system_path) {
      mode_ = Mode::device;
      return std::nullopt;
    }
    // The file a chain of links ends at is the one replaced; the links stay.
    std::error_code ec;
    fs::path real = fs::canonical(path_, ec);
    if (ec) return cannot(ec.message());
    target_ = real.string();
  } else {
    if (errno != ENOENT) return cannot(reason(errno));
    int err = 0;
    auto real = follow_links(path_, err);
    if (!real) return cannot(reason(err));
    std::error_code ec;
    fs::path abs = fs::weakly_canonical(fs::absolute(*real, ec), ec);
    if (ec) return cannot(ec.message());
    target_ = abs.string();
    identity_ = target_;
    // The nearest directory that is there must be a directory one may write in.
    fs::path dir = abs.parent_path();
    while (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) return cannot(reason(errno));
      dir = dir.parent_path();
    }
    if (!S_ISDIR(st.st_mode))
      return cannot(fmt::format("{} is not a directory", printable(dir.string())));
    if (kernel_file_system(dir.c_str())) return cannot(std::string{kKernelFile});
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return cannot(reason(errno));
  }
  mode_ = Mode::replace;
  return std::nullopt;
}

std::optional<std::string> OutputFile::open() {
  auto cannot = [&](const std::string &why) {
    discard();
    return fmt::format("vboard: cannot write {} ({}): {}", printable(path_), option_, why);
  };
  if (mode_ == Mode::standard_out) return std::nullopt;
  if (mode_ == Mode::device) {
    // No truncation: a device or FIFO is written, never emptied or replaced.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return cannot(reason(errno));
    stream_ = std::make_unique<Stream>(fd);
    return std::nullopt;
  }
  // `make run` writes into out/, which a fresh checkout does not have.
  fs::path target(target_);
  std::vector<fs::path> missing;
  for (fs::path dir = target.parent_path(); !dir.empty() && !fs::exists(dir);
       dir = dir.parent_path())
    missing.push_back(dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      return cannot(fmt::format("{}: {}", it->string(), reason(errno)));
    made_dirs_.push_back(it->string());
  }
  temp_ = fmt::format("{}/.{}.{}.part", target.parent_path().string(), target.filename().string(),
                      ::getpid());
  scratch_slot_ = register_scratch(temp_);
  int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    temp_.clear();
    return cannot(reason(err));
  }
  stream_ = std::make_unique<Stream>(fd);
  return std::nullopt;
}

std::ostream &OutputFile::stream() {
  if (mode_ == Mode::standard_out) return standard_out_;
  return stream_->os;
}

std::optional<std::string> OutputFile::commit() {
  auto cannot = [&](const std::string &why) {
    return fmt::format("vboard: cannot write {} ({}): {}", printable(path_), option_, why);
  };
  if (mode_ == Mode::standard_out) {
    standard_out_.flush();
    committed_ = true;
    return standard_out_ ? std::nullopt : std::optional{cannot("standard output failed")};
  }
  if (!stream_) return cannot("not open");
  if (int err = stream_->finish(); err != 0) return cannot(reason(err));
  if (mode_ == Mode::replace) {
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) return cannot(reason(errno));
    temp_.clear();
  }
  committed_ = true;
  made_dirs_.clear();
  release_scratch(scratch_slot_);
  return std::nullopt;
}

void OutputFile::discard() {
  stream_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  release_scratch(scratch_slot_);
  // Only the directories this object made, and only while they are empty.
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it)
    ::rmdir(it->c_str());
  made_dirs_.clear();
}

std::optional<std::string> check_outputs(std::span<OutputFile *const> outputs,
                                         const std::string &scenario_file) {
  struct stat sc {};
  std::string scenario_identity;
  if (::stat(scenario_file.c_str(), &sc) == 0)
    scenario_identity = fmt::format("{}:{}", sc.st_dev, sc.st_ino);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto *o = outputs[i];
    if (auto problem = o->inspect()) return problem;
    if (!scenario_identity.empty() && o->identity() == scenario_identity)
      return fmt::format("vboard: cannot write {} ({}): it is the scenario file",
                         printable(o->path()), o->option());
    for (std::size_t j = 0; j < i; ++j)
      if (outputs[j]->identity() == o->identity() && !o->shareable())
        return fmt::format("vboard: {} and {} name the same file ({}); give each its own",
                           outputs[j]->option(), o->option(), printable(o->path()));
  }
  return std::nullopt;
}

std::optional<std::string> open_outputs(std::span<OutputFile *const> outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (auto problem = outputs[i]->open()) {
      for (std::size_t j = 0; j < i; ++j)
        outputs[j]->discard();
      return problem;
    }
  }
  return std::nullopt;
}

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

void remove_partial_files_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    std::signal(sig, remove_scratch_and_die);
}

} // namespace scenario
