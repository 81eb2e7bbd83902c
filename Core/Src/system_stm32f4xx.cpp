/*
 * Core clock variable, bus prescaler tables and the earliest core set-up.
 */
#include "stm32f4xx_hal.h"

namespace {

/* CP10 and CP11 (the single-precision FPU) in CPACR: two bits each, 0b11 is
 * full access from privileged and unprivileged code. */
constexpr uint32_t CPACR_CP10_FULL_ACCESS = 3U << (10U * 2U);
constexpr uint32_t CPACR_CP11_FULL_ACCESS = 3U << (11U * 2U);

} // namespace

extern "C" {

/* HCLK in Hz. The core runs from the internal RC oscillator until the clock
 * tree is switched; HAL_RCC_ClockConfig keeps this up to date. */
uint32_t SystemCoreClock = HSI_VALUE;

/* Right shift of SYSCLK for each value of the AHB prescaler field HPRE. */
const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
/* Right shift of HCLK for each value of the APB prescaler fields PPRE1/PPRE2. */
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

/*
 * Runs before main, right after RAM is set up, and touches no RAM variable.
 * The FPU must be granted access before the first floating-point instruction
 * (the steering differential), or that instruction faults. The vector table
 * stays at its reset place and the clock stays on the internal oscillator.
 */
void SystemInit(void) { SCB->CPACR = SCB->CPACR | CPACR_CP10_FULL_ACCESS | CPACR_CP11_FULL_ACCESS; }

} // extern "C"
