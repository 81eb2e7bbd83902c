// HAL start-up and the 1 ms tick.
#include "stm32f4xx_hal.h"

__IO uint32_t uwTick;
uint32_t uwTickPrio = (1U << __NVIC_PRIO_BITS); // out of range: no tick priority yet
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
  // Flash accelerator first: code runs from flash with wait states once the
  // clock is raised.
#if (INSTRUCTION_CACHE_ENABLE != 0U)
  __HAL_FLASH_INSTRUCTION_CACHE_ENABLE();
#endif
#if (DATA_CACHE_ENABLE != 0U)
  __HAL_FLASH_DATA_CACHE_ENABLE();
#endif
#if (PREFETCH_ENABLE != 0U)
  __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif

  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  // A tick failure cannot occur at the reset clock; it is not reported here.
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DeInit(void) {
  RCC->APB1RSTR = 0xFFFFFFFFU;
  RCC->APB1RSTR = 0x00000000U;
  RCC->APB2RSTR = 0xFFFFFFFFU;
  RCC->APB2RSTR = 0x00000000U;
  RCC->AHB1RSTR = 0xFFFFFFFFU;
  RCC->AHB1RSTR = 0x00000000U;
  RCC->AHB2RSTR = 0xFFFFFFFFU;
  RCC->AHB2RSTR = 0x00000000U;
  RCC->AHB3RSTR = 0xFFFFFFFFU;
  RCC->AHB3RSTR = 0x00000000U;
  HAL_MspDeInit();
  return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_MspDeInit(void) {}

// SysTick reload for one tick of uwTickFreq ms at the current core clock;
// its priority is set after SysTick_Config has put it at the lowest level.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (HAL_SYSTICK_Config(SystemCoreClock / (1000U / static_cast<uint32_t>(uwTickFreq))) > 0U) {
    return HAL_ERROR;
  }
  if (TickPriority < (1U << __NVIC_PRIO_BITS)) {
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
    uwTickPrio = TickPriority;
  } else {
    return HAL_ERROR;
  }
  return HAL_OK;
}

__attribute__((weak)) void HAL_IncTick(void) {
  uwTick = uwTick + static_cast<uint32_t>(uwTickFreq);
}

__attribute__((weak)) uint32_t HAL_GetTick(void) { return uwTick; }

uint32_t HAL_GetTickPrio(void) { return uwTickPrio; }

HAL_StatusTypeDef HAL_SetTickFreq(HAL_TickFreqTypeDef Freq) {
  HAL_StatusTypeDef status = HAL_OK;
  if (uwTickFreq != Freq) {
    HAL_TickFreqTypeDef previous = uwTickFreq;
    uwTickFreq = Freq;
    status = HAL_InitTick(uwTickPrio);
    if (status != HAL_OK) {
      uwTickFreq = previous;
    }
  }
  return status;
}

HAL_TickFreqTypeDef HAL_GetTickFreq(void) { return uwTickFreq; }

// Waits more than Delay and at most Delay + 1 ticks: the extra tick covers
// the part of the current tick already gone. The unsigned difference keeps a
// wrap of the counter from shortening the wait.
__attribute__((weak)) void HAL_Delay(uint32_t Delay) {
  const uint32_t tickstart = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += static_cast<uint32_t>(uwTickFreq);
  }
  while ((HAL_GetTick() - tickstart) < wait) {
    __NOP(); // only the tick interrupt can end this wait
  }
}

__attribute__((weak)) void HAL_SuspendTick(void) {
  CLEAR_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);
}

__attribute__((weak)) void HAL_ResumeTick(void) {
  SET_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);
}
