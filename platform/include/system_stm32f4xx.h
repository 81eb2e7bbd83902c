/*
 * System clock variables and the reset-time set-up; defined by the firmware's
 * system module.
 */
#ifndef SYSTEM_STM32F4XX_H
#define SYSTEM_STM32F4XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Core (HCLK) frequency in Hz. */
extern uint32_t SystemCoreClock;
/* Right shift of the system clock per AHB prescaler field value (HPRE). */
extern const uint8_t AHBPrescTable[16];
/* Right shift of HCLK per APB prescaler field value (PPRE1, PPRE2). */
extern const uint8_t APBPrescTable[8];

extern void SystemInit(void);
extern void SystemCoreClockUpdate(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_STM32F4XX_H */
