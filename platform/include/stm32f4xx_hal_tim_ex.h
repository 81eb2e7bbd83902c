/*
 * Extended timer services: master mode (trigger output) and the callbacks of
 * the advanced timers.
 */
#ifndef STM32F4XX_HAL_TIM_EX_H
#define STM32F4XX_HAL_TIM_EX_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig);
void HAL_TIMEx_CommutCallback(TIM_HandleTypeDef *htim);
void HAL_TIMEx_BreakCallback(TIM_HandleTypeDef *htim);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_TIM_EX_H */
