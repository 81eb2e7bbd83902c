// The firmware's side of the native board's seam (see platform_port.h).
#include "platform_port.h"

extern "C" {

namespace {
uint32_t unhooked_read(const vb_block *, uint32_t, uint32_t) { return 0; }
void unhooked_write(const vb_block *, uint32_t, uint32_t, uint32_t) {}
void unhooked_idle(void *, const void *) {}
void unhooked_set_primask(void *, uint32_t) {}
uint32_t unhooked_get_primask(void *) { return 0; }
} // namespace

// Filled in by the board right after it has loaded this copy. The block
// table is the board's wiring, not the firmware's state: it lives in a
// section of its own, which a snapshot of the firmware's memory leaves out.
struct vb_port_ops vb_port = {nullptr, unhooked_idle, unhooked_set_primask, unhooked_get_primask};
__attribute__((section("vb_wiring"))) struct vb_block vb_blocks[VB_PERIPH_BLOCKS + 1U] = {};

// Until the board has wired this copy, an access reads 0 and writes nothing
// (a static constructor that touched a register would land here).
__attribute__((constructor(101))) static void vb_unwired(void) {
  // A plain loop: the firmware's sources stay free of the standard library.
  for (struct vb_block &block : vb_blocks) {
    // cppcheck-suppress useStlAlgorithm
    block = {unhooked_read, unhooked_write, nullptr, nullptr};
  }
}

__attribute__((noinline)) void vb_port_idle(void) {
  vb_port.idle(vb_port.ctx, __builtin_extract_return_addr(__builtin_return_address(0)));
}

// The start-up's memory layout symbols: empty ranges, since the loader has
// already laid out .data and .bss of this copy.
uint32_t vb_sidata[1];
__attribute__((alias("vb_sidata"))) extern uint32_t vb_sdata[1];
__attribute__((alias("vb_sidata"))) extern uint32_t vb_edata[1];
__attribute__((alias("vb_sidata"))) extern uint32_t vb_sbss[1];
__attribute__((alias("vb_sidata"))) extern uint32_t vb_ebss[1];
__attribute__((alias("vb_sidata"))) extern uint32_t vb_estack[1];

// Static constructors have already run when the loader mapped this copy.
void __libc_init_array(void) {}
}
