// The fuzz target runs the native board only: this stands in for the
// emulated core in builds that leave it (and Unicorn) out.
#include "vboard/chip.h"
#include "vboard/core.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace vboard {

std::unique_ptr<Core> make_emulated_core(Chip & /*chip*/, const std::string & /*elf_path*/,
                                         EmulatedEngine /*engine*/) {
  throw std::runtime_error("this build has no emulated core");
}

} // namespace vboard
