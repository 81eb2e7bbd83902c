// Placeholder until the FPU's data-processing instructions land: every
// encoding reads as UNDEFINED.
#include "vfp.h"

namespace vboard::engine {

bool vfp_decode(std::uint32_t /*insn*/, VfpOp & /*op*/) { return false; }

void vfp_execute(const VfpOp & /*op*/, FpRegs & /*fp*/) {}

} // namespace vboard::engine
