/*
 * Reads, merges, filters and prints coverage held per source file as line, branch and function
 * counts. Data enters through read_lcov or is filled in by other code, may be narrowed by
 * keep_firmware, and leaves as lcov text, Cobertura XML, a summary line or a list of unreached
 * functions. The hit figures are worked out from the counts each time they are needed, so the
 * outputs agree with one another. The source root given to the Cobertura writer and to
 * never_reached is cut off as a plain text prefix and should end in a slash.
 */
#include "coverage/tracefile.h"
#include "scenario/xml_text.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

namespace coverage {

namespace {

// The demangler allocates its result with malloc, hence std::free as the deleter. A name it
// rejects comes back unchanged.
std::string demangle(const std::string &name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string{out.get()} : name;
}

// Compares text, not path components: "/w/src/a.cpp" under "/w/" gives "src/a.cpp", while a root
// of "/w" would leave a leading slash. A path outside the root is returned whole.
std::string relative(const std::string &path, const std::string &root) {
  return path.starts_with(root) ? path.substr(root.size()) : path;
}

// Nothing to cover counts as fully covered, which also avoids dividing by zero.
double rate(std::size_t hit, std::size_t all) {
  return all == 0 ? 1.0 : static_cast<double>(hit) / static_cast<double>(all);
}

Totals totals_of(const FileCoverage &f) {
  Totals t;
  t.lines = f.lines.size();
  t.lines_hit = static_cast<std::size_t>(
      std::count_if(f.lines.begin(), f.lines.end(), [](const auto &l) { return l.second > 0; }));
  t.functions = f.functions.size();
  t.functions_hit = static_cast<std::size_t>(std::count_if(
      f.functions.begin(), f.functions.end(), [](const auto &fn) { return fn.count > 0; }));
  t.branches = f.branches.size();
  // A branch whose instruction never ran has no value; it still counts towards the total, but not
  // as hit.
  t.branches_hit = static_cast<std::size_t>(std::count_if(
      f.branches.begin(), f.branches.end(), [](const auto &b) { return b.taken.value_or(0) > 0; }));
  return t;
}

} // namespace

// Adds up counts instead of averaging rates, so large files weigh more: 1 of 1 lines and 0 of 9
// lines make 1 of 10.
Totals Tracefile::totals() const {
  Totals all;
  for (const auto &[path, f] : files) {
    const Totals t = totals_of(f);
    all.lines += t.lines, all.lines_hit += t.lines_hit;
    all.functions += t.functions, all.functions_hit += t.functions_hit;
    all.branches += t.branches, all.branches_hit += t.branches_hit;
  }
  return all;
}

// Drops everything but firmware sources and rewrites the remaining paths to lie under the given
// root. The same source recorded under different build paths thus ends up as one entry.
void Tracefile::keep_firmware(const std::string &source_root) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(source_root).lexically_normal();
  // Accepts whatever is under Core, and under platform all but native: platform/x/a.c stays, while
  // platform/native/a.c and a bare platform do not.
  const auto firmware = [](const fs::path &rel) {
    auto it = rel.begin();
    if (it == rel.end()) return false;
    const std::string first = it->string();
    if (first == "Core") return true;
    return first == "platform" && ++it != rel.end() && it->string() != "native";
  };
  std::map<std::string, FileCoverage> kept;
  for (auto &[path, f] : files) {
    const fs::path p = fs::path(path).lexically_normal();
    std::optional<fs::path> rel;
    // Empty when no relative path can be formed, and starting with ".." when the file lies outside
    // the root; both cases go on to the search by folder name.
    const fs::path under = p.lexically_relative(root);
    if (!under.empty() && *under.begin() != "..") {
      rel = under;
    } else {
      // The part from a Core or platform folder on, if this tree has it.
      fs::path tail;
      std::vector<fs::path> parts(p.begin(), p.end());
      // Tries the outermost matching folder first. For /other/tree/Core/Src/a.c the candidate is
      // Core/Src/a.c, taken only if the root has such a file; otherwise the search moves on to a
      // later Core or platform component.
      for (std::size_t i = 0; i < parts.size() && !rel; ++i) {
        if (parts[i] != "Core" && parts[i] != "platform") continue;
        fs::path candidate;
        for (std::size_t j = i; j < parts.size(); ++j)
          candidate /= parts[j];
        // With an error code, exists does not throw; a path that cannot be examined counts as
        // absent.
        std::error_code ec;
        if (fs::exists(root / candidate, ec)) rel = candidate;
      }
    }
    if (!rel || !firmware(*rel)) continue;
    FileCoverage &into = kept[(root / *rel).string()];
    // The first file to arrive at this path is moved in whole. Later ones are added, with counts
    // for the same line number summed. Moving out of `files` does no harm, because the whole map
    // is replaced at the end.
    if (into.lines.empty() && into.functions.empty() && into.branches.empty()) {
      into = std::move(f);
      continue;
    }
    for (const auto &[line, count] : f.lines)
      into.lines[line] += count;
    into.functions.insert(into.functions.end(), f.functions.begin(), f.functions.end());
    into.branches.insert(into.branches.end(), f.branches.begin(), f.branches.end());
  }
  files = std::move(kept);
}

std::vector<std::pair<std::string, int>> Tracefile::reached_lines() const {
  std::vector<std::pair<std::string, int>> out;
  for (const auto &[path, f] : files)
    for (const auto &[line, count] : f.lines)
      if (count > 0) out.emplace_back(path, line);
  return out;
}

void write_lcov(const Tracefile &t, std::ostream &out, const std::string &test_name) {
  for (const auto &[path, f] : t.files) {
    fmt::print(out, "TN:{}\nSF:{}\n", test_name, path);
    for (const auto &fn : f.functions)
      fmt::print(out, "FN:{},{}\n", fn.line, fn.name);
    for (const auto &fn : f.functions)
      fmt::print(out, "FNDA:{},{}\n", fn.count, fn.name);
    const Totals n = totals_of(f);
    fmt::print(out, "FNF:{}\nFNH:{}\n", n.functions, n.functions_hit);
    // "-" says the branch's instruction never ran, whereas 0 says it ran without going this way.
    // read_lcov keeps the two apart.
    for (const auto &b : f.branches)
      fmt::print(out, "BRDA:{},{},{},{}\n", b.line, b.block, b.branch,
                 b.taken ? fmt::to_string(*b.taken) : std::string{"-"});
    fmt::print(out, "BRF:{}\nBRH:{}\n", n.branches, n.branches_hit);
    for (const auto &[line, count] : f.lines)
      fmt::print(out, "DA:{},{}\n", line, count);
    fmt::print(out, "LF:{}\nLH:{}\nend_of_record\n", n.lines, n.lines_hit);
  }
}

// Adds to what the tracefile already holds, so several captures can be read in turn. `file` is set
// between SF and end_of_record, and a data record outside that span is an error. A malformed line
// ends the reading, but the records before it remain.
std::optional<std::string> read_lcov(std::istream &in, Tracefile &t) {
  std::string line;
  FileCoverage *file = nullptr;
  std::map<std::string, std::size_t> fn_index; // name -> index in file->functions
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.starts_with("TN:")) continue;
    const auto bad = [&](std::string_view what) {
      return fmt::format("line {}: expected {}, got '{}'", n, what, line);
    };
    if (line.starts_with("SF:")) {
      file = &t.files[line.substr(3)];
      // The index is rebuilt from the functions already known for this file, so a second record
      // for the same source adds to their counts instead of listing them again.
      fn_index.clear();
      for (std::size_t i = 0; i < file->functions.size(); ++i)
        fn_index[file->functions[i].name] = i;
      continue;
    }
    if (line == "end_of_record") {
      file = nullptr;
      continue;
    }
    if (file == nullptr) return bad("SF:<file> first");
    const auto colon = line.find(':');
    if (colon == std::string::npos) return bad("a record 'KEY:values'");
    const std::string key = line.substr(0, colon);
    std::string rest = line.substr(colon + 1);
    if (key == "FN") {
      const auto comma = rest.find(',');
      if (comma == std::string::npos) return bad("FN:<line>,<name>");
      // Everything after the first comma is the name, so a name that itself contains commas
      // survives.
      const std::string name = rest.substr(comma + 1);
      // A function may be listed once per line it was seen at (inlined
      // copies): the first line names it.
      if (!fn_index.contains(name)) {
        fn_index[name] = file->functions.size();
        file->functions.push_back({name, std::atoi(rest.c_str()), 0});
      }
    } else if (key == "FNDA") {
      const auto comma = rest.find(',');
      if (comma == std::string::npos) return bad("FNDA:<count>,<name>");
      const std::string name = rest.substr(comma + 1);
      auto it = fn_index.find(name);
      if (it == fn_index.end()) {
        it = fn_index.emplace(name, file->functions.size()).first;
        file->functions.push_back({name, 0, 0});
      }
      file->functions[it->second].count += std::strtoull(rest.c_str(), nullptr, 10);
    } else if (key == "BRDA") {
      // Spaces in place of commas let the stream extraction below split the fields.
      for (char &c : rest)
        if (c == ',') c = ' ';
      std::istringstream fields(rest);
      BranchCount b;
      std::string taken;
      if (!(fields >> b.line >> b.block >> b.branch >> taken))
        return bad("BRDA:<line>,<block>,<branch>,<taken>");
      if (taken != "-") b.taken = std::strtoull(taken.c_str(), nullptr, 10);
      // Line, block and branch number together identify a branch. Merging 3 with 2 gives 5, "-"
      // with 2 gives 2, and "-" with "-" stays without a value.
      auto same = std::find_if(file->branches.begin(), file->branches.end(), [&](const auto &o) {
        return o.line == b.line && o.block == b.block && o.branch == b.branch;
      });
      if (same == file->branches.end())
        file->branches.push_back(b);
      else if (b.taken)
        same->taken = same->taken.value_or(0) + *b.taken;
    } else if (key == "DA") {
      const auto comma = rest.find(',');
      if (comma == std::string::npos) return bad("DA:<line>,<count>");
      file->lines[std::atoi(rest.c_str())] += std::strtoull(rest.c_str() + comma + 1, nullptr, 10);
    }
    // LF, LH, FNF, FNH, BRF, BRH and checksums are worked out again.
  }
  return std::nullopt;
}

// Line and branch rates are given at three levels, whole report, package and file, each computed
// from summed counts. The fixed timestamp keeps the output the same for the same input.
void write_cobertura(const Tracefile &t, const std::string &source_root, std::ostream &out) {
  const Totals all = t.totals();
  fmt::print(out,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<coverage line-rate=\"{:.4f}\" branch-rate=\"{:.4f}\" lines-covered=\"{}\" "
             "lines-valid=\"{}\" branches-covered=\"{}\" branches-valid=\"{}\" complexity=\"0\" "
             "version=\"vboard\" timestamp=\"0\">\n"
             "  <sources>\n    <source>{}</source>\n  </sources>\n  <packages>\n",
             rate(all.lines_hit, all.lines), rate(all.branches_hit, all.branches), all.lines_hit,
             all.lines, all.branches_hit, all.branches, scenario::xml_text(source_root));
  // A package per folder, a class per file.
  std::map<std::string, std::vector<const decltype(t.files)::value_type *>> packages;
  // The lists hold pointers into t.files, so the tracefile must not change while the report is
  // being written.
  for (const auto &entry : t.files) {
    std::string rel = relative(entry.first, source_root);
    // src/coverage/a.cpp goes into package "src.coverage"; a file directly in the root goes into
    // ".".
    const auto slash = rel.rfind('/');
    std::string package = slash == std::string::npos ? std::string{"."} : rel.substr(0, slash);
    std::replace(package.begin(), package.end(), '/', '.');
    packages[package].push_back(&entry);
  }
  for (const auto &[package, files] : packages) {
    Totals p;
    for (const auto *entry : files) {
      const Totals f = totals_of(entry->second);
      p.lines += f.lines, p.lines_hit += f.lines_hit;
      p.branches += f.branches, p.branches_hit += f.branches_hit;
    }
    fmt::print(out,
               "    <package name=\"{}\" line-rate=\"{:.4f}\" branch-rate=\"{:.4f}\" "
               "complexity=\"0\">\n      <classes>\n",
               scenario::xml_text(package), rate(p.lines_hit, p.lines),
               rate(p.branches_hit, p.branches));
    for (const auto *entry : files) {
      const FileCoverage &f = entry->second;
      const Totals n = totals_of(f);
      const std::string rel = relative(entry->first, source_root);
      // Without a slash, rfind returns npos, and adding 1 wraps it to 0, so the class is named by
      // the whole path.
      fmt::print(out,
                 "        <class name=\"{}\" filename=\"{}\" line-rate=\"{:.4f}\" "
                 "branch-rate=\"{:.4f}\" complexity=\"0\">\n          <methods/>\n"
                 "          <lines>\n",
                 scenario::xml_text(rel.substr(rel.rfind('/') + 1)), scenario::xml_text(rel),
                 rate(n.lines_hit, n.lines), rate(n.branches_hit, n.branches));
      for (const auto &[line, count] : f.lines) {
        // Scans all of the file's branches again for every line, so the work grows with lines
        // times branches.
        std::size_t branches = 0, hit = 0;
        for (const auto &b : f.branches)
          if (b.line == line) ++branches, hit += b.taken.value_or(0) > 0 ? 1 : 0;
        // Lines without branches are printed apart, which also keeps the percentage below from
        // dividing by zero.
        if (branches == 0) {
          fmt::print(out, "            <line number=\"{}\" hits=\"{}\" branch=\"false\"/>\n", line,
                     count);
        } else {
          // Integer division rounds the percentage down: 2 of 3 branches print as 66%.
          fmt::print(out,
                     "            <line number=\"{}\" hits=\"{}\" branch=\"true\" "
                     "condition-coverage=\"{}% ({}/{})\"/>\n",
                     line, count, hit * 100 / branches, hit, branches);
        }
      }
      fmt::print(out, "          </lines>\n        </class>\n");
    }
    fmt::print(out, "      </classes>\n    </package>\n");
  }
  fmt::print(out, "  </packages>\n</coverage>\n");
}

std::string summary_line(const Totals &t) {
  const auto part = [](std::string_view what, std::size_t hit, std::size_t all) {
    return fmt::format("{} {:.1f}% ({} of {})", what, 100.0 * rate(hit, all), hit, all);
  };
  return fmt::format("{}, {}, {}", part("lines", t.lines_hit, t.lines),
                     part("branches", t.branches_hit, t.branches),
                     part("functions", t.functions_hit, t.functions));
}

// Groups functions with a zero count by relative path, each as demangled name and line. A file
// whose functions all ran gets no entry, since the map is touched only for an unreached one.
std::map<std::string, std::vector<std::string>> never_reached(const Tracefile &t,
                                                              const std::string &source_root) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto &[path, f] : t.files)
    for (const auto &fn : f.functions)
      if (fn.count == 0)
        out[relative(path, source_root)].push_back(
            fmt::format("{}:{}", demangle(fn.name), fn.line));
  return out;
}

} // namespace coverage
