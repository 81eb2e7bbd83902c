// The suite's outcomes as JUnit XML, the report CI systems show: one
// testsuite per core, one testcase per scenario (classname its folder,
// name its file), a failure carrying every failed expectation with its
// file:line, expected and actual values and board time, an error for a
// scenario that could not be run, a skipped element for one an interrupted
// suite never finished, and the run's table in system-out. An interrupted
// suite's report says so in each testsuite's properties (partial=true).
#pragma once

#include "scenario/suite.h"

#include <iosfwd>
#include <string>

namespace scenario {

void write_junit(const SuiteResult &result, const std::vector<vboard::CoreKind> &cores,
                 std::ostream &out);

} // namespace scenario
