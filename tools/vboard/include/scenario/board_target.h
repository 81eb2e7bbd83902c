// The runner's Target over a real virtual board.
#pragma once

#include "scenario/target.h"

namespace scenario {

// Throws what the board throws when it cannot be built (no such core, no
// firmware).
std::unique_ptr<Target> make_board_target(const vboard::BoardOptions &options);

} // namespace scenario
