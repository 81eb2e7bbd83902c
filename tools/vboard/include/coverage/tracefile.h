// Coverage of source files as lcov's tracefile holds it: per file the lines
// with their counts, the functions with their entry counts and the
// branches. Both cores end in this form; genhtml and the Cobertura writer
// read it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace coverage {

struct FunctionCount {
  std::string name; // as linked (mangled for C++)
  int line = 0;
  std::uint64_t count = 0;
};

struct BranchCount {
  int line = 0;
  int block = 0, branch = 0;
  std::optional<std::uint64_t> taken; // nullopt: its line never ran ("-")
};

struct FileCoverage {
  std::map<int, std::uint64_t> lines;
  std::vector<FunctionCount> functions;
  std::vector<BranchCount> branches;
};

struct Totals {
  std::size_t lines = 0, lines_hit = 0;
  std::size_t branches = 0, branches_hit = 0;
  std::size_t functions = 0, functions_hit = 0;
};

struct Tracefile {
  std::map<std::string, FileCoverage> files; // absolute source paths
  Totals totals() const;
  // Keeps the firmware's own files, Core/ and platform/ (less
  // platform/native/, the native board's glue, not firmware), named by
  // their path under `source_root`. A path from another checkout of the
  // same sources (a shared compiler cache hands out objects compiled
  // elsewhere, with that place's paths in their debugging information) is
  // taken as the same file here when that file exists.
  void keep_firmware(const std::string &source_root);
  // (file, line) of every line with a count above zero.
  std::vector<std::pair<std::string, int>> reached_lines() const;
};

void write_lcov(const Tracefile &t, std::ostream &out, const std::string &test_name);
// Reads lcov's format (as lcov and geninfo write it); the reason with the
// line number when the text is not that.
std::optional<std::string> read_lcov(std::istream &in, Tracefile &t);

// Cobertura XML, with paths relative to `source_root`.
void write_cobertura(const Tracefile &t, const std::string &source_root, std::ostream &out);

// "lines 85.1% (120 of 141), branches 60.0% (30 of 50), functions 90.0% (18 of 20)"
std::string summary_line(const Totals &totals);
// The functions never entered, by file (relative to `source_root`), each as
// "name:line" with its name demangled.
std::map<std::string, std::vector<std::string>> never_reached(const Tracefile &t,
                                                              const std::string &source_root);

} // namespace coverage
