/*
 * Extended clock control. The main PLL and every clock this device uses are
 * in stm32f4xx_hal_rcc.h; this header only keeps the usual include layout.
 */
#ifndef STM32F4XX_HAL_RCC_EX_H
#define STM32F4XX_HAL_RCC_EX_H

#include "stm32f4xx_hal_def.h"

#endif /* STM32F4XX_HAL_RCC_EX_H */
