/*
 * The one seam between the firmware and whatever runs it.
 *
 * On the image (arm-none-eabi) a register is a plain volatile word and the
 * core intrinsics are single instructions.
 *
 * On the native virtual board (VBOARD_NATIVE) a register is a hooked word of
 * the same size: it never touches its own storage; every read and write goes
 * to the board through `vb_blocks`, a table with one entry per 1 KB block of
 * the peripheral space (and a last one for every other address), which the
 * board fills in right after it has loaded a fresh copy of the firmware. One
 * indirect call lands in the handler of the model that answers there. The
 * register's address (its `this`) is the physical address of the register,
 * since the device header places every peripheral block at its real base
 * address. The rest of the seam (waiting, PRIMASK) goes through `vb_port`.
 */
#ifndef PLATFORM_PORT_H
#define PLATFORM_PORT_H

#include <stdint.h>

#if defined(VBOARD_NATIVE)

extern "C" {
/* One 1 KB block of the address space as the board answers it: its
 * handlers, called with the entry itself, and two words of the board's own. */
struct vb_block {
  uint32_t (*read)(const struct vb_block *block, uint32_t addr, uint32_t size);
  void (*write)(const struct vb_block *block, uint32_t addr, uint32_t value, uint32_t size);
  void *model;
  void *core;
};
#define VB_PERIPH_BASE 0x40000000U
#define VB_PERIPH_BLOCKS 512U /* 0x40000000..0x4007FFFF */
extern struct vb_block vb_blocks[VB_PERIPH_BLOCKS + 1U];

static inline const struct vb_block *vb_block_at(uint32_t addr) {
  const uint32_t rel = addr - VB_PERIPH_BASE;
  return &vb_blocks[rel < VB_PERIPH_BLOCKS * 1024U ? rel >> 10 : VB_PERIPH_BLOCKS];
}

/* Callbacks into the board. `ctx` is the board's own pointer. */
struct vb_port_ops {
  void *ctx;
  /* The firmware waits for something that only time or an interrupt can
   * change (a polling loop, a stop loop). `caller` is the code address of the
   * loop, so the board can tell a stop loop from a wait. */
  void (*idle)(void *ctx, const void *caller);
  void (*set_primask)(void *ctx, uint32_t masked);
  uint32_t (*get_primask)(void *ctx);
};
extern struct vb_port_ops vb_port;

/* Not inlined on purpose: its return address names the waiting loop. */
void vb_port_idle(void);
}

/* A memory-mapped register of width T. Same size and alignment as the word
 * it stands for, so the register blocks keep their real offsets. */
template <typename T> class vb_reg {
public:
  vb_reg() = delete;
  vb_reg(const vb_reg &) = delete;
  /* Register to register: a read of one and a write of the other, even for
   * the same register, whose read may have side effects of its own. */
  vb_reg &operator=(const vb_reg &other) { // NOLINT(cert-oop54-cpp)
    return *this = static_cast<T>(other);
  }

  operator T() const { return load(); } // NOLINT(google-explicit-constructor)
  vb_reg &operator=(T value) {
    store(value);
    return *this;
  }
  vb_reg &operator|=(T bits) {
    store(static_cast<T>(load() | bits));
    return *this;
  }
  vb_reg &operator&=(T bits) {
    store(static_cast<T>(load() & bits));
    return *this;
  }
  vb_reg &operator^=(T bits) {
    store(static_cast<T>(load() ^ bits));
    return *this;
  }
  vb_reg &operator+=(T v) {
    store(static_cast<T>(load() + v));
    return *this;
  }
  vb_reg &operator-=(T v) {
    store(static_cast<T>(load() - v));
    return *this;
  }

private:
  uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  T load() const {
    const vb_block *block = vb_block_at(address());
    return static_cast<T>(block->read(block, address(), sizeof(T)));
  }
  void store(T value) {
    const vb_block *block = vb_block_at(address());
    block->write(block, address(), value, sizeof(T));
  }
  T storage_; // never used: keeps the size of the real register
};

typedef vb_reg<uint32_t> reg32_t;
typedef vb_reg<uint16_t> reg16_t;
typedef vb_reg<uint8_t> reg8_t;

static inline void __disable_irq(void) { vb_port.set_primask(vb_port.ctx, 1U); }
static inline void __enable_irq(void) { vb_port.set_primask(vb_port.ctx, 0U); }
static inline uint32_t __get_PRIMASK(void) { return vb_port.get_primask(vb_port.ctx); }
static inline void __set_MSP(uint32_t top) { (void)top; }
/* Inlined even without optimisation: the board tells a stop loop from a
 * wait by the code address the idle call returns to, which must lie in the
 * looping function itself (Error_Handler, HardFault_Handler...). */
static inline __attribute__((always_inline)) void __NOP(void) { vb_port_idle(); }
static inline void __DSB(void) {}
static inline void __ISB(void) {}
static inline void __DMB(void) {}

#else /* the image */

typedef volatile uint32_t reg32_t;
typedef volatile uint16_t reg16_t;
typedef volatile uint8_t reg8_t;

static inline __attribute__((always_inline)) void __disable_irq(void) {
  __asm volatile("cpsid i" ::: "memory");
}
static inline __attribute__((always_inline)) void __enable_irq(void) {
  __asm volatile("cpsie i" ::: "memory");
}
static inline __attribute__((always_inline)) uint32_t __get_PRIMASK(void) {
  uint32_t r;
  __asm volatile("mrs %0, primask" : "=r"(r));
  return r;
}
static inline __attribute__((always_inline)) void __set_MSP(uint32_t top) {
  __asm volatile("msr msp, %0" ::"r"(top) :);
}
static inline __attribute__((always_inline)) void __NOP(void) { __asm volatile("nop"); }
static inline __attribute__((always_inline)) void __DSB(void) {
  __asm volatile("dsb 0xF" ::: "memory");
}
static inline __attribute__((always_inline)) void __ISB(void) {
  __asm volatile("isb 0xF" ::: "memory");
}
static inline __attribute__((always_inline)) void __DMB(void) {
  __asm volatile("dmb 0xF" ::: "memory");
}

#endif

#endif /* PLATFORM_PORT_H */
