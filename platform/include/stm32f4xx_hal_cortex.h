/*
 * Core services: interrupt priorities and enables, SysTick.
 */
#ifndef STM32F4XX_HAL_CORTEX_H
#define STM32F4XX_HAL_CORTEX_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* PRIGROUP values: how the 4 priority bits split into pre-emption and sub-priority. */
#define NVIC_PRIORITYGROUP_0 0x00000007U /* 0 pre-emption bits, 4 sub-priority bits */
/* The value is 7 minus the number of pre-emption bits, since the field marks where the 8-bit
   priority byte splits: 5 leaves bits 7 and 6 for pre-emption, which makes 2. */
#define NVIC_PRIORITYGROUP_1 0x00000006U /* 1 / 3 */
#define NVIC_PRIORITYGROUP_2 0x00000005U /* 2 / 2 */
#define NVIC_PRIORITYGROUP_3 0x00000004U /* 3 / 1 */
#define NVIC_PRIORITYGROUP_4 0x00000003U /* 4 pre-emption bits, no sub-priority */

#define SYSTICK_CLKSOURCE_HCLK_DIV8 0x00000000U
#define SYSTICK_CLKSOURCE_HCLK 0x00000004U

/* Set the grouping before any priority, because a priority is encoded for the grouping in force. */
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
/* Lower numbers are more urgent; just the pre-emption part lets one handler interrupt another. */
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
void HAL_NVIC_SystemReset(void);
/* The reload counter has 24 bits, so at most 16777216 ticks fit; 1 ms at 168 MHz takes 168000. */
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);

uint32_t HAL_NVIC_GetPriorityGrouping(void);
void HAL_NVIC_GetPriority(IRQn_Type IRQn, uint32_t PriorityGroup, uint32_t *pPreemptPriority,
                          uint32_t *pSubPriority);
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);
uint32_t HAL_NVIC_GetActive(IRQn_Type IRQn);
void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource);
void HAL_SYSTICK_IRQHandler(void);
void HAL_SYSTICK_Callback(void);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_CORTEX_H */
