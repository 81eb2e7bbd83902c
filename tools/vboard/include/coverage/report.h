// The coverage folder: lcov.info, genhtml's pages (index.html) and
// cobertura.xml, from a tracefile of either core; and the native core's
// tracefile from the counters its instrumented firmware left (gcov's .gcda
// files), read with lcov.
#pragma once

#include "coverage/tracefile.h"

#include <optional>
#include <string>

namespace coverage {

// Runs lcov over the .gcda files under `gcda_dir` (written there through
// GCOV_PREFIX, the build's own path below it) with the .gcno notes the
// build left beside its objects. The reason when that fails.
std::optional<std::string> capture_gcov(const std::string &gcda_dir, Tracefile &out);

// Writes `dir`/lcov.info, the HTML (index.html) and `dir`/cobertura.xml.
// The reason when a tool or a file fails.
std::optional<std::string> write_report(const Tracefile &t, const std::string &dir,
                                        const std::string &title, const std::string &source_root);

} // namespace coverage
