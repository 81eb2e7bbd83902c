// `vboard test`: the command-line face of the suite (scenario/suite.h).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace scenario {

// Declares the options of `vboard test` on `cmd`; returns what runs it.
std::function<int()> declare_test(CLI::App &cmd);

} // namespace scenario
