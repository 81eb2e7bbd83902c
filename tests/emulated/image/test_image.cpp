/*
 * A small Cortex-M4F image for the emulated core's own tests. It boots from
 * its vector table like the product does (copy .data, clear .bss, grant the
 * FPU, call main) and then obeys a command word that the test writes:
 * interrupts with all registers checked, nesting, masking, faults, sleep and
 * timed loops. Built with arm-none-eabi-g++ by tests/emulated/CMakeLists.txt.
 */
#include <stdint.h>

namespace {

template <typename T = uint32_t> volatile T &reg(uint32_t addr) {
  return *reinterpret_cast<volatile T *>(addr);
}

constexpr uint32_t kStCtrl = 0xE000E010, kStLoad = 0xE000E014, kStVal = 0xE000E018;
constexpr uint32_t kIser0 = 0xE000E100, kIpr = 0xE000E400, kStir = 0xE000EF00;
constexpr uint32_t kCpacr = 0xE000ED88;
constexpr uint32_t kFlashAcr = 0x40023C00;

inline void barrier() { __asm volatile("dsb\n isb" ::: "memory"); }

} // namespace

extern "C" {
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];

// --- state the tests look at ---------------------------------------------
volatile uint32_t data_word = 0x12345678U; // .data
volatile uint16_t data_half = 0xBEEF;      // .data
volatile uint32_t bss_words[4];            // .bss
volatile uint32_t main_reached;
volatile uint32_t command;  // written by the test, cleared when taken
volatile uint32_t argument; // written by the test with the command
volatile uint32_t commands_done;
volatile uint32_t result;
volatile uint32_t ticks;
volatile uint32_t irq0_count;
volatile uint32_t fault_count;
volatile uint32_t trace[16];
volatile uint32_t trace_len;
volatile uint32_t registers_after[32]; // s0-s15, APSR, FPSCR, r0-r12, lr
volatile float float_in = 2.0F;
volatile float float_out;
volatile uint32_t compute_out[64];
volatile uint32_t sequence_data[8];
// Late arrival: per handler (0: IRQ7, the less urgent; 1: IRQ8) the SysTick
// count and the stack pointer as it starts.
volatile uint32_t late_stamp[2];
volatile uint32_t late_sp[2];
// The fault model: what the last recoverable fault (BusFault, UsageFault)
// found, SVCs taken, and what the system-register probes read back.
volatile uint32_t fault_ipsr, fault_cfsr, fault_hfsr, fault_bfar, fault_pc, fault_xpsr;
volatile uint32_t faults_taken, svc_count;
volatile uint32_t probe_out[4];
volatile uint32_t exclusive_word;
volatile uint32_t icsr_in_tick; // ICSR as the SysTick handler reads it
// The level changes of the interrupt controller: what IRQ9 does while it
// runs (1: moves SVCall below it, 2: changes the grouping), and the
// interrupt the SVC handler pends plus one (0: none).
volatile uint32_t irq9_mode, svc_pends;

int image_main();
void Reset_Handler();
void HardFault_Handler();
void Default_Handler();
void Error_Handler();
void SysTick_Handler();
void Irq0_Handler();
void Irq1_Handler();
void Irq2_Handler();
void Irq3_Handler();
void Irq4_Handler();
void Irq5_Handler();
void Irq7_Handler();
void Irq8_Handler();
void Irq9_Handler();
void Irq10_Handler();
void Fault_Handler();
void Svc_Handler();
void record_registers(const uint32_t *sp);
uint32_t check_registers();

struct VectorTable {
  uint32_t *initial_sp;
  void (*handlers[15 + 11])();
};

__attribute__((section(".isr_vector"), used))
const VectorTable vectors = {_estack,
                             {
                                 Reset_Handler,
                                 Default_Handler,
                                 HardFault_Handler,
                                 HardFault_Handler,
                                 Fault_Handler, // BusFault, when SHCSR enables it
                                 Fault_Handler, // UsageFault, when SHCSR enables it
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 Svc_Handler,
                                 Default_Handler,
                                 nullptr,
                                 Default_Handler,
                                 SysTick_Handler,
                                 // device interrupts 0..10; 6 has no handler of its own
                                 Irq0_Handler,
                                 Irq1_Handler,
                                 Irq2_Handler,
                                 Irq3_Handler,
                                 Irq4_Handler,
                                 Irq5_Handler,
                                 Default_Handler,
                                 Irq7_Handler,
                                 Irq8_Handler,
                                 Irq9_Handler,
                                 Irq10_Handler,
                             }};

void Reset_Handler() {
  const uint32_t *src = _sidata;
  for (volatile uint32_t *dst = _sdata; dst < _edata; ++dst)
    *dst = *src++;
  for (volatile uint32_t *dst = _sbss; dst < _ebss; ++dst)
    *dst = 0;
  reg(kCpacr) = reg(kCpacr) | (0xFU << 20);
  barrier();
  image_main();
  for (;;) {
  }
}

__attribute__((noinline)) void Default_Handler() {
  for (;;)
    __asm volatile("nop");
}

// BusFault and UsageFault: note what the fault left (IPSR, CFSR, HFSR, BFAR,
// the stacked PC and xPSR), clear the status, and resume after the faulting
// instruction; after an INVSTATE fault (a BLX to an even address) resume
// where that BLX returns, in Thumb state.
__attribute__((naked)) void Fault_Handler() {
  __asm volatile("tst lr, #4\n"
                 "ite eq\n"
                 "mrseq r0, msp\n"
                 "mrsne r0, psp\n"
                 "b fault_record\n");
}

void fault_record(uint32_t *frame) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  fault_ipsr = ipsr;
  fault_cfsr = reg(0xE000ED28);
  fault_hfsr = reg(0xE000ED2C);
  fault_bfar = reg(0xE000ED38);
  fault_pc = frame[6];
  fault_xpsr = frame[7];
  reg(0xE000ED28) = fault_cfsr;
  faults_taken = faults_taken + 1;
  if (fault_cfsr & (1U << 17)) {
    frame[6] = frame[5] & ~1U;
    frame[7] |= 1U << 24;
  } else {
    const uint16_t first = *reinterpret_cast<const uint16_t *>(frame[6]);
    frame[6] += (first >> 11) >= 0x1DU ? 4U : 2U;
  }
}

static void pend(uint32_t irq);

// SVC: counted; a call from unprivileged thread mode gets its privilege back.
void Svc_Handler() {
  svc_count = svc_count + 1;
  if (svc_pends != 0) pend(svc_pends - 1);
  __asm volatile("msr control, %0\n isb" ::"r"(0U));
}

__attribute__((noinline)) void HardFault_Handler() {
  fault_count = fault_count + 1;
  for (;;)
    __asm volatile("nop");
}

__attribute__((noinline)) void Error_Handler() {
  __asm volatile("cpsid i" ::: "memory");
  for (;;)
    __asm volatile("nop");
}

void SysTick_Handler() {
  ticks = ticks + 1;
  icsr_in_tick = reg(0xE000ED04);
}

static void note(uint32_t what) {
  const uint32_t n = trace_len;
  if (n < 16) trace[n] = what;
  trace_len = n + 1;
}

static void pend(uint32_t irq) {
  reg(kStir) = irq;
  barrier();
}

// Nesting: IRQ1 (low) pends IRQ3 (same level) and IRQ2 (more urgent).
void Irq1_Handler() {
  note(0x11);
  pend(3);
  pend(2);
  note(0x12);
}
void Irq2_Handler() { note(0x21); }
void Irq3_Handler() { note(0x31); }
void Irq4_Handler() { note(0x41); }
void Irq5_Handler() { note(0x51); }

// Late arrival: each notes when it starts (SysTick counts down) and on which
// stack depth, then puts its mark in the trace.
static inline uint32_t stack_pointer() {
  uint32_t sp;
  __asm volatile("mov %0, sp" : "=r"(sp));
  return sp;
}
void Irq7_Handler() {
  late_stamp[0] = reg(kStVal);
  late_sp[0] = stack_pointer();
  note(0x71);
}
void Irq8_Handler() {
  late_stamp[1] = reg(kStVal);
  late_sp[1] = stack_pointer();
  note(0x81);
}

// The execution priority as it moves under a running handler (IRQ9, at
// 0x40), seen by whether IRQ10 (0x20, pended in between) comes in at once.
constexpr uint32_t kAircr = 0xE000ED0C, kShcsrReg = 0xE000ED24, kSvcPriority = 0xE000ED1F;
void Irq9_Handler() {
  note(0x91);
  if (irq9_mode == 1) {
    // SVCall, active below this handler, raised above it: IRQ10 waits.
    reg<uint8_t>(kSvcPriority) = 0x00;
    barrier();
    pend(10);
    note(0x92);
    // SVCALLACT cleared: the level is this handler's own again, IRQ10 comes in.
    reg(kShcsrReg) = reg(kShcsrReg) & ~(1U << 7);
    barrier();
    note(0x93);
    // SVCall's context back, for its own return.
    reg(kShcsrReg) = reg(kShcsrReg) | (1U << 7);
    reg<uint8_t>(kSvcPriority) = 0x80;
    barrier();
  } else {
    // Taken at 0x40 under PRIGROUP 0; under PRIGROUP 6 both 0x40 and 0x20
    // are group 0x00, so IRQ10 waits until the grouping is back.
    reg(kAircr) = 0x05FA0600U;
    barrier();
    pend(10);
    note(0x92);
    reg(kAircr) = 0x05FA0000U;
    barrier();
    note(0x93);
  }
}
void Irq10_Handler() { note(0xA1); }

// Clobbers every register the hardware stacks, the flags and the FPU state.
__attribute__((naked)) void Irq0_Handler() {
  __asm volatile("ldr r0, =irq0_count\n"
                 "ldr r1, [r0]\n"
                 "adds r1, #1\n"
                 "str r1, [r0]\n"
                 "ldr r0, =0x55555555\n"
                 "mov r1, r0\n"
                 "mov r2, r0\n"
                 "mov r3, r0\n"
                 "mov r12, r0\n"
                 "vmov s0, s1, r0, r0\n"
                 "vmov s2, s3, r0, r0\n"
                 "vmov s4, s5, r0, r0\n"
                 "vmov s6, s7, r0, r0\n"
                 "vmov s8, s9, r0, r0\n"
                 "vmov s10, s11, r0, r0\n"
                 "vmov s12, s13, r0, r0\n"
                 "vmov s14, s15, r0, r0\n"
                 "vmsr fpscr, r0\n"
                 "msr APSR_nzcvqg, r0\n"
                 "bx lr\n"
                 ".ltorg\n");
}

void record_registers(const uint32_t *sp) {
  for (int i = 0; i < 32; ++i)
    registers_after[i] = sp[i];
}

// Loads known values into r0-r12, lr, s0-s15, the flags and FPSCR, pends
// IRQ0 and records every register once the interrupt has come and gone.
__attribute__((naked)) uint32_t check_registers() {
  __asm volatile("push {r4-r11, lr}\n"
                 "ldr r0, =0x03C00000\n"
                 "vmsr fpscr, r0\n"
                 "ldr r0, =0x3F800000\n vmov s0, r0\n"
                 "ldr r0, =0x3F800001\n vmov s1, r0\n"
                 "ldr r0, =0x3F800002\n vmov s2, r0\n"
                 "ldr r0, =0x3F800003\n vmov s3, r0\n"
                 "ldr r0, =0x3F800004\n vmov s4, r0\n"
                 "ldr r0, =0x3F800005\n vmov s5, r0\n"
                 "ldr r0, =0x3F800006\n vmov s6, r0\n"
                 "ldr r0, =0x3F800007\n vmov s7, r0\n"
                 "ldr r0, =0x3F800008\n vmov s8, r0\n"
                 "ldr r0, =0x3F800009\n vmov s9, r0\n"
                 "ldr r0, =0x3F80000A\n vmov s10, r0\n"
                 "ldr r0, =0x3F80000B\n vmov s11, r0\n"
                 "ldr r0, =0x3F80000C\n vmov s12, r0\n"
                 "ldr r0, =0x3F80000D\n vmov s13, r0\n"
                 "ldr r0, =0x3F80000E\n vmov s14, r0\n"
                 "ldr r0, =0x3F80000F\n vmov s15, r0\n"
                 "ldr r0, =0x01010101\n"
                 "ldr r1, =0x02020202\n"
                 "ldr r2, =0x03030303\n"
                 "ldr r3, =0x04040404\n"
                 "ldr r4, =0x05050505\n"
                 "ldr r5, =0x06060606\n"
                 "ldr r6, =0x07070707\n"
                 "ldr r7, =0x08080808\n"
                 "ldr r8, =0x09090909\n"
                 "ldr r9, =0x0A0A0A0A\n"
                 "mov.w r10, #0\n"
                 "ldr r11, =0xE000EF00\n"
                 "ldr r12, =0xB0000000\n"
                 "msr APSR_nzcvq, r12\n"
                 "ldr r12, =0x0C0C0C0C\n"
                 "ldr lr, =0x0E0E0E0E\n"
                 "str r10, [r11]\n"
                 "dsb\n"
                 "isb\n"
                 "nop\n"
                 "nop\n"
                 "push {r0-r12, lr}\n"
                 "mrs r0, APSR\n"
                 "vmrs r1, fpscr\n"
                 "push {r0, r1}\n"
                 "vpush {s0-s15}\n"
                 "mov r0, sp\n"
                 "bl record_registers\n"
                 "add sp, sp, #128\n"
                 "pop {r4-r11, pc}\n"
                 ".ltorg\n");
}

// A loop of 64 instructions over five flash lines: its time shows the wait
// states, and how the prefetch buffer and the caches hide them.
__attribute__((noinline, aligned(16))) void spin(uint32_t n) {
  __asm volatile("1:\n"
                 ".rept 63\n"
                 "nop\n"
                 ".endr\n"
                 "subs %0, #1\n"
                 "bne 1b\n"
                 : "+r"(n));
}

// Short instruction sequences whose cycles the tests work out from the
// core's documented timing. Each is one basic block from its first
// instruction to the branch that ends it (r0 points at sequence_data). The
// branch goes past a NOP (a branch to the very next instruction would look
// not taken to the core) to a 16-bit instruction at a word address, unless
// the sequence is about the branch target.
// clang-format off
#define SEQUENCE(name, body)                                                \
  __attribute__((naked, aligned(16))) void name() {                         \
    __asm volatile(body "b 1f\n nop\n .balign 4\n 1: bx lr\n .ltorg\n");    \
  }
SEQUENCE(seq_loads, "movs r2, #0\n ldr r1, [r0, r2]\n ldr r3, [r0]\n ldr r2, [r0, #4]\n")
SEQUENCE(seq_dependent_load, "ldr r1, [r0, #28]\n ldr r2, [r1]\n")
SEQUENCE(seq_load_store, "ldr r1, [r0]\n str r1, [r0, #12]\n")
SEQUENCE(seq_stores, "str r1, [r0, #12]\n str r1, [r0, #16]\n str r1, [r0, #20]\n")
SEQUENCE(seq_after_store, "movs r2, #12\n str r1, [r0, r2]\n ldr r3, [r0]\n")
SEQUENCE(seq_ldrd, "ldrd r2, r3, [r0]\n ldr r1, [r0]\n")
SEQUENCE(seq_push_pop, "push {r4, r5, r6}\n pop {r4, r5, r6}\n")
SEQUENCE(seq_literal, "ldr r1, =0x12345678\n ldr r2, [r0]\n")
#undef SEQUENCE
// clang-format on

// The branch lands on a 32-bit instruction at a halfword address.
__attribute__((naked, aligned(16))) void seq_wide_target() {
  __asm volatile("movs r1, #0\n"
                 "b 2f\n"
                 ".balign 4\n"
                 "nop\n"
                 "2: add.w r1, r1, #1\n"
                 "bx lr\n");
}

void (*const sequences[])() = {seq_loads,    seq_dependent_load, seq_load_store,
                               seq_stores,   seq_after_store,    seq_ldrd,
                               seq_push_pop, seq_literal,        seq_wide_target};

void run_sequence(uint32_t i) {
  sequence_data[7] = reinterpret_cast<uint32_t>(&sequence_data[0]);
  if (i < sizeof sequences / sizeof sequences[0]) {
    __asm volatile("mov r0, %0\n blx %1" ::"r"(&sequence_data[0]), "r"(sequences[i])
                   : "r0", "r1", "r2", "r3", "r12", "lr", "memory", "cc");
  }
}

// Each faulting instruction is the first of its function, so the test
// finds its address by name.
__attribute__((naked, noinline)) void fault_udf() { __asm volatile("udf #0\n bx lr"); }
__attribute__((naked, noinline)) void fault_ldrex(uint32_t) {
  __asm volatile("ldrex r1, [r0]\n bx lr");
}
__attribute__((naked, noinline)) void fault_vfp() { __asm volatile("vmov.f32 s0, #1.0\n bx lr"); }
__attribute__((naked, noinline)) void fault_blx(uint32_t) {
  __asm volatile("push {r4, lr}\n blx r0\n pop {r4, pc}");
}
__attribute__((naked, noinline)) void fault_udiv(uint32_t, uint32_t) {
  __asm volatile("udiv r0, r0, r1\n bx lr");
}
__attribute__((naked, noinline)) void fault_ldr(uint32_t) {
  __asm volatile("ldr r0, [r0]\n bx lr");
}
__attribute__((naked, noinline)) void fault_ldm(uint32_t) {
  __asm volatile("ldm r0, {r1, r2}\n bx lr");
}
__attribute__((naked, noinline)) void fault_ldrd(uint32_t) {
  __asm volatile("ldrd r2, r3, [r0]\n bx lr");
}

// SVC from unprivileged thread mode.
__attribute__((naked, noinline)) void svc_unprivileged() {
  __asm volatile("movs r0, #1\n msr control, r0\n isb\n svc #1\n bx lr");
}
// LDREX, an exception (SVC) in between, STREX: the entry and the return
// clear the monitor, so the store does not happen and STREX returns 1.
__attribute__((naked, noinline)) uint32_t exclusive_across_svc(uint32_t) {
  __asm volatile("mov r3, r0\n ldrex r1, [r3]\n svc #2\n movs r2, #0x55\n"
                 "strex r0, r2, [r3]\n bx lr");
}
// A special register written and read back.
__attribute__((naked, noinline)) uint32_t basepri_back(uint32_t) {
  __asm volatile("mrs r1, basepri\n msr basepri, r0\n mrs r0, basepri\n msr basepri, r1\n bx lr");
}
__attribute__((naked, noinline)) uint32_t psp_back(uint32_t) {
  __asm volatile("mrs r1, psp\n msr psp, r0\n mrs r0, psp\n msr psp, r1\n bx lr");
}

} // extern "C"

namespace {

enum Command : uint32_t {
  kStartTick = 1,     // SysTick every `argument` core cycles
  kRegisters = 2,     // interrupt with every register checked
  kNesting = 3,       // pre-emption by priority, tail-chaining
  kPrimask = 4,       // interrupts held off by PRIMASK, then taken in order
  kBadRead = 5,       // read where nothing answers
  kBadWrite = 6,      // write where nothing answers
  kUndefined = 7,     // undefined instruction
  kFpuOff = 8,        // CP10/CP11 revoked, then an FPU instruction
  kErrorStop = 9,     // Error_Handler
  kSleep = 10,        // WFI until `argument` ticks
  kTimedLoop = 11,    // FLASH_ACR = `argument`, result = SysTick counts of spin(100)
  kFloat = 12,        // a computation on the FPU
  kFlashWrite = 13,   // a store into flash
  kCompute = 14,      // `argument` rounds of integer and FPU work on registers and RAM
  kSequence = 15,     // sequences[argument]
  kLateArrival = 16,  // SysTick free-running, IRQ7 (low) and IRQ8 (high) on; WFI until both ran
  kFault = 17,        // fault_case[argument] with the usage and bus faults enabled in SHCSR
  kSvcUser = 18,      // SVC from unprivileged thread mode
  kExclusive = 19,    // result = STREX's status after LDREX, SVC
  kRegisterBack = 20, // probe_out = BASEPRI after 0xFF, PSP after 0x20001003
  kPendSysTick = 21,  // SysTick off, then pended through ICSR.PENDSTSET
  kLevelMoves = 22,   // IRQ9 moves its own level: argument 1 through SVCall below it, 2 by PRIGROUP
};

// The fault cases, with the traps of CCR they need.
constexpr uint32_t kShcsr = 0xE000ED24, kCcr = 0xE000ED14;
void fault_case(uint32_t which) {
  reg(kShcsr) = (1U << 17) | (1U << 18); // BusFault and UsageFault on
  const uint32_t ccr = reg(kCcr);
  switch (which) {
  case 0:
    fault_udf();
    break;
  case 1:
    fault_ldrex(reinterpret_cast<uint32_t>(&exclusive_word) + 1U);
    break;
  case 2:
    reg(kCpacr) = 0;
    barrier();
    fault_vfp();
    reg(kCpacr) = 0xFU << 20;
    barrier();
    break;
  case 3:
    fault_blx(reinterpret_cast<uint32_t>(&fault_udf) & ~1U);
    break;
  case 4:
    reg(kCcr) = ccr | (1U << 4); // DIV_0_TRP
    fault_udiv(7, 0);
    break;
  case 5:
    reg(kCcr) = ccr | (1U << 3); // UNALIGN_TRP
    fault_ldr(reinterpret_cast<uint32_t>(&exclusive_word) + 1U);
    break;
  case 6:
    fault_ldm(reinterpret_cast<uint32_t>(&exclusive_word) + 2U);
    break;
  case 7:
    fault_ldrd(reinterpret_cast<uint32_t>(&exclusive_word) + 2U);
    break;
  case 8:
    fault_ldr(0x30000000U);
    break;
  default:
    break;
  }
  reg(kCcr) = ccr;
  reg(kShcsr) = 0;
}

void set_priority(uint32_t irq, uint8_t prio) { reg<uint8_t>(kIpr + irq) = prio; }
void enable(uint32_t irq) { reg(kIser0) = 1U << irq; }

void start_tick(uint32_t cycles) {
  reg(kStCtrl) = 0;
  reg(kStLoad) = cycles - 1;
  reg(kStVal) = 0;
  reg(kStCtrl) = 7; // processor clock, interrupt, counter on
}

void nesting() {
  trace_len = 0;
  set_priority(1, 0x80);
  set_priority(2, 0x40);
  set_priority(3, 0x80);
  enable(1);
  enable(2);
  enable(3);
  pend(1);
  note(0x99);
}

void primask() {
  trace_len = 0;
  set_priority(4, 0xC0);
  set_priority(5, 0xC0);
  enable(4);
  enable(5);
  __asm volatile("cpsid i" ::: "memory");
  pend(5);
  pend(4);
  note(0x77);
  __asm volatile("cpsie i\n isb" ::: "memory");
  note(0x88);
}

// The test pends the two interrupts while the core sleeps, the second a
// few cycles after the first.
void late_arrival() {
  trace_len = 0;
  reg(kStCtrl) = 0;
  reg(kStLoad) = 0x00FFFFFF;
  reg(kStVal) = 0;
  reg(kStCtrl) = 5; // processor clock, no interrupt
  set_priority(7, 0xC0);
  set_priority(8, 0x40);
  enable(7);
  enable(8);
  while (trace_len < 2)
    __asm volatile("wfi");
  reg(kStCtrl) = 0;
}

// IRQ9 (0x40) runs over SVCall (0x80) when `mode` is 1, over thread mode
// otherwise, and changes the level it runs at (Irq9_Handler).
void level_moves(uint32_t mode) {
  trace_len = 0;
  irq9_mode = mode;
  reg<uint8_t>(kSvcPriority) = 0x80;
  set_priority(9, 0x40);
  set_priority(10, 0x20);
  enable(9);
  enable(10);
  if (mode == 1) {
    svc_pends = 9 + 1;
    __asm volatile("svc #3" ::: "memory");
    svc_pends = 0;
  } else {
    pend(9);
  }
  reg<uint8_t>(kSvcPriority) = 0x00;
  note(0x99);
}

uint32_t timed_loop(uint32_t acr) {
  reg(kFlashAcr) = acr;
  reg(kStCtrl) = 0;
  reg(kStLoad) = 0x00FFFFFF;
  reg(kStVal) = 0;
  reg(kStCtrl) = 5; // processor clock, no interrupt
  spin(1);          // warm up the caches the same way for every setting
  const uint32_t start = reg(kStVal);
  spin(100);
  const uint32_t end = reg(kStVal);
  reg(kStCtrl) = 0;
  return start - end;
}

// Long enough to be caught in the middle, and every round depends on the
// registers the previous one left.
[[gnu::noinline]] uint32_t compute(uint32_t rounds) {
  uint32_t a = 1, b = 2;
  float f = 1.0F;
  for (uint32_t i = 0; i < rounds; ++i) {
    a = a * 1664525U + 1013904223U;
    b ^= a >> 3;
    f = f * 0.999F + static_cast<float>(a & 0xFFU);
    compute_out[i & 63U] = a + b;
  }
  return a ^ b ^ static_cast<uint32_t>(f);
}

void run(uint32_t c) {
  switch (c) {
  case kStartTick:
    start_tick(argument);
    break;
  case kRegisters:
    set_priority(0, 0x00);
    enable(0);
    check_registers();
    break;
  case kNesting:
    nesting();
    break;
  case kPrimask:
    primask();
    break;
  case kBadRead:
    result = reg(0x40080000);
    break;
  case kBadWrite:
    reg(0x60000000) = 1;
    break;
  case kUndefined:
    __asm volatile("udf #0");
    break;
  case kFpuOff:
    reg(kCpacr) = 0;
    barrier();
    float_out = float_in * 3.0F;
    break;
  case kErrorStop:
    Error_Handler();
    break;
  case kSleep:
    while (ticks < argument)
      __asm volatile("wfi");
    break;
  case kTimedLoop:
    result = timed_loop(argument);
    break;
  case kFloat:
    float_out = float_in * 1.5F + 0.25F;
    break;
  case kFlashWrite:
    reg(0x08000100) = 0;
    break;
  case kCompute:
    result = compute(argument);
    break;
  case kSequence:
    run_sequence(argument);
    break;
  case kLateArrival:
    late_arrival();
    break;
  case kFault:
    fault_case(argument);
    break;
  case kSvcUser:
    svc_unprivileged();
    break;
  case kExclusive:
    exclusive_word = 0x11;
    result = exclusive_across_svc(reinterpret_cast<uint32_t>(&exclusive_word));
    break;
  case kPendSysTick:
    reg(kStCtrl) = 0;
    reg(0xE000ED04) = 1U << 26;
    barrier();
    break;
  case kLevelMoves:
    level_moves(argument);
    break;
  case kRegisterBack:
    probe_out[0] = basepri_back(0xFF);
    probe_out[1] = psp_back(0x20001003U);
    break;
  default:
    break;
  }
}

} // namespace

int image_main() {
  main_reached = 1;
  for (;;) {
    uint32_t c;
    while ((c = command) == 0) {
    }
    command = 0;
    run(c);
    commands_done = commands_done + 1;
  }
}
