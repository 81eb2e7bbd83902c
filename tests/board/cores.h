// The cores a board test runs on. Behaviour tests are parameterised over
// this list so that every core is held to the same expectations.
#pragma once

#include "vboard/board.h"

#include <gtest/gtest.h>

#include <string>

namespace vboard {

inline auto AllCores() { return ::testing::Values(CoreKind::native, CoreKind::emulated); }

// Test name suffix: "native", "emulated".
inline std::string CoreName(const ::testing::TestParamInfo<CoreKind> &info) {
  return info.param == CoreKind::native ? "native" : "emulated";
}

inline BoardOptions OptionsFor(CoreKind core) {
  BoardOptions o;
  o.core = core;
  return o;
}

} // namespace vboard
