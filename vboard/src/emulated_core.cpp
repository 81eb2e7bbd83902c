#include "vboard/chip.h"
#include "vboard/core.h"

#include <stdexcept>

namespace vboard {

std::unique_ptr<Core> make_emulated_core(Chip &, const std::string &) {
  throw std::runtime_error("the emulated core is not available yet: use the native core");
}

} // namespace vboard
