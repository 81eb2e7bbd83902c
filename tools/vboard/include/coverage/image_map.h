// The emulated core's execution counts mapped onto the firmware's source
// through the image's DWARF line table (read with libdw): a line counts as
// many times as its most-run instruction ran; a conditional branch gives
// two lcov branches on its line (taken, not taken); a function counts the
// runs of its first instruction.
#pragma once

#include "coverage/execution.h"
#include "coverage/tracefile.h"

#include <string>

namespace coverage {

// Throws std::runtime_error when the image or its line table cannot be read.
Tracefile map_image(const std::string &elf_path, const ExecutionCounts &counts);

} // namespace coverage
