// Timer master mode and the advanced timers' callbacks.
#include "stm32f4xx_hal.h"

// What the timer sends on its trigger output (MMS), and whether it delays its
// own trigger input to stay in step with its slaves (MSM).
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig) {
  __HAL_LOCK(htim);
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef *tim = htim->Instance;
  MODIFY_REG(tim->CR2, TIM_CR2_MMS, sMasterConfig->MasterOutputTrigger);
  if (IS_TIM_SLAVE_INSTANCE(tim)) {
    MODIFY_REG(tim->SMCR, TIM_SMCR_MSM, sMasterConfig->MasterSlaveMode);
  }
  htim->State = HAL_TIM_STATE_READY;
  __HAL_UNLOCK(htim);
  return HAL_OK;
}

__attribute__((weak)) void HAL_TIMEx_CommutCallback(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIMEx_BreakCallback(TIM_HandleTypeDef *) {}
