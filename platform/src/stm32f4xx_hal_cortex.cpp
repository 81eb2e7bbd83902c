// Interrupt priorities and enables, SysTick.
#include "stm32f4xx_hal.h"

// Thin wrappers put the core's NVIC and SysTick functions behind HAL names. The priority grouping
// lives in the core rather than here, so it has to be chosen before priorities are set:
// HAL_NVIC_SetPriority reads it back on each call, and a later change of grouping does not
// re-encode priorities already written.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  NVIC_SetPriorityGrouping(PriorityGroup);
}

// Encodes the pre-emption and sub-priority under the current grouping; under
// grouping 4 the byte is PreemptPriority x 16 and SubPriority is dropped.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const uint32_t group = NVIC_GetPriorityGrouping();
  NVIC_SetPriority(IRQn, NVIC_EncodePriority(group, PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) { NVIC_EnableIRQ(IRQn); }

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) { NVIC_DisableIRQ(IRQn); }

void HAL_NVIC_SystemReset(void) { NVIC_SystemReset(); }

// Returns 1 without starting the timer when TicksNumb - 1 does not fit the 24-bit reload register,
// otherwise 0.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) { return SysTick_Config(TicksNumb); }

uint32_t HAL_NVIC_GetPriorityGrouping(void) { return NVIC_GetPriorityGrouping(); }

// Decodes under the grouping passed in, not the active one, so the two must match for a true
// split.
void HAL_NVIC_GetPriority(IRQn_Type IRQn, uint32_t PriorityGroup, uint32_t *pPreemptPriority,
                          uint32_t *pSubPriority) {
  NVIC_DecodePriority(NVIC_GetPriority(IRQn), PriorityGroup, pPreemptPriority, pSubPriority);
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) { return NVIC_GetPendingIRQ(IRQn); }

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) { NVIC_SetPendingIRQ(IRQn); }

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) { NVIC_ClearPendingIRQ(IRQn); }

uint32_t HAL_NVIC_GetActive(IRQn_Type IRQn) { return NVIC_GetActive(IRQn); }

void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource) {
  if (CLKSource == SYSTICK_CLKSOURCE_HCLK) {
    SET_BIT(SysTick->CTRL, SYSTICK_CLKSOURCE_HCLK);
  } else {
    CLEAR_BIT(SysTick->CTRL, SYSTICK_CLKSOURCE_HCLK);
  }
}

void HAL_SYSTICK_IRQHandler(void) { HAL_SYSTICK_Callback(); }

__attribute__((weak)) void HAL_SYSTICK_Callback(void) {}
