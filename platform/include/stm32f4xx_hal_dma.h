/*
 * DMA handle type, named by the peripheral handles' DMA links. This system
 * moves no data by DMA: the handle is declared, the DMA service is not built.
 */
#ifndef STM32F4XX_HAL_DMA_H
#define STM32F4XX_HAL_DMA_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __DMA_HandleTypeDef DMA_HandleTypeDef;

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_DMA_H */
