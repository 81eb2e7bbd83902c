// Which firmware file a board loads.
#pragma once

#include "vboard/board.h"

#include <string>

namespace vboard {

// The file a board with these options loads: `firmware`, else
// VBOARD_FIRMWARE (native) or VBOARD_IMAGE (emulated), else this build's own
// (the firmware shared object, build/image/firmware.elf).
std::string firmware_path(const BoardOptions &options);

} // namespace vboard
