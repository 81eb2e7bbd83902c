// The files a run writes (waveform, table, plot), checked and opened before
// anything runs, so a run that cannot keep its promise stops at exit 2 with
// nothing run and nothing written.
//
// A regular file (or a name not there yet) is written under a temporary name
// beside it and renamed into place once complete: a broken run never leaves
// half a file. A symbolic link keeps being a link: the file it points to is
// the one replaced. Anything else that can be written (a terminal, /dev/null,
// a FIFO, standard output as `-`) is written through, never replaced.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scenario {

class OutputFile {
public:
  // `option` names it in messages ("--vcd"); `path` as the user gave it.
  // `standard_out` is where `-` writes.
  OutputFile(std::string option, std::string path, std::ostream &standard_out);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &option() const { return option_; }
  const std::string &path() const { return path_; }
  // `-` (or /dev/stdout): the stream given as standard output.
  bool to_standard_out() const { return mode_ == Mode::standard_out; }
  // Written through rather than replaced: `-`, a device, a FIFO.
  bool written_through() const { return mode_ != Mode::replace; }

  // Looks at what is at the path (nothing is created): the reason it cannot
  // be written, if so. Also fills `identity()`.
  std::optional<std::string> inspect();
  // What the path stands for, for telling two outputs apart: the device and
  // inode of an existing file, else the absolute path; "-" for standard out.
  const std::string &identity() const { return identity_; }
  // A character device (/dev/null, a terminal) takes any number of outputs;
  // two outputs into one file or FIFO would garble each other.
  bool shareable() const { return shareable_; }

  // Creates what is needed (directories, the temporary file) or opens the
  // device: the reason when that fails. Undone by `discard`.
  std::optional<std::string> open();
  std::ostream &stream();
  // Moves a complete file into place, or flushes what was written through.
  std::optional<std::string> commit();
  // Removes what `open` created; the destructor does this for anything not
  // committed.
  void discard();

private:
  enum class Mode { replace, device, standard_out };
  std::string option_;
  std::string path_;
  std::ostream &standard_out_;
  Mode mode_ = Mode::replace;
  std::string target_; // the file to replace (the path with its links followed)
  std::string identity_;
  std::string temp_;
  std::vector<std::string> made_dirs_; // created by open, deepest last
  std::optional<std::size_t> scratch_slot_;
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool committed_ = false;
  bool shareable_ = false;
};

// Inspects every output and the scenario file: the first reason they cannot
// be written as asked (one cannot be written, two name the same file, one
// would overwrite the scenario), as "vboard: ..." text.
std::optional<std::string> check_outputs(std::span<OutputFile *const> outputs,
                                         const std::string &scenario_file);
// Opens them all, or none: on failure everything opened is undone.
std::optional<std::string> open_outputs(std::span<OutputFile *const> outputs);

// Registers a scratch file for removal when the process is interrupted; the
// slot to release once it is gone or kept.
std::optional<std::size_t> register_scratch(const std::string &path);
void release_scratch(std::optional<std::size_t> &slot);
// Output files still being written are removed when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE) instead of left behind.
void remove_partial_files_on_signals();

} // namespace scenario
