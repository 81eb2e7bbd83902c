/*
 * Flash interface: wait states and the accelerator (prefetch, caches).
 */
#ifndef STM32F4XX_HAL_FLASH_H
#define STM32F4XX_HAL_FLASH_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of wait states per flash read. At 2.7 to 3.6 V one more is needed for each 30 MHz of core
   clock, so 168 MHz takes 5. Raise the latency before speeding the clock up and lower it after
   slowing down; in the other order the core reads flash faster than it can answer. */
#define FLASH_LATENCY_0 FLASH_ACR_LATENCY_0WS
#define FLASH_LATENCY_1 FLASH_ACR_LATENCY_1WS
#define FLASH_LATENCY_2 FLASH_ACR_LATENCY_2WS
#define FLASH_LATENCY_3 FLASH_ACR_LATENCY_3WS
#define FLASH_LATENCY_4 FLASH_ACR_LATENCY_4WS
#define FLASH_LATENCY_5 FLASH_ACR_LATENCY_5WS
#define FLASH_LATENCY_6 FLASH_ACR_LATENCY_6WS
#define FLASH_LATENCY_7 FLASH_ACR_LATENCY_7WS

/* The latency field is written through the whole register (not a byte store),
 * so that the native board sees the access like any other. */
#define __HAL_FLASH_SET_LATENCY(__LATENCY__)                                                       \
  MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, (__LATENCY__))
/* Reading the field back confirms that the new latency has been taken before the clock is
   switched. */
#define __HAL_FLASH_GET_LATENCY() (READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY))

#define __HAL_FLASH_PREFETCH_BUFFER_ENABLE() SET_BIT(FLASH->ACR, FLASH_ACR_PRFTEN)
#define __HAL_FLASH_PREFETCH_BUFFER_DISABLE() CLEAR_BIT(FLASH->ACR, FLASH_ACR_PRFTEN)
#define __HAL_FLASH_INSTRUCTION_CACHE_ENABLE() SET_BIT(FLASH->ACR, FLASH_ACR_ICEN)
#define __HAL_FLASH_INSTRUCTION_CACHE_DISABLE() CLEAR_BIT(FLASH->ACR, FLASH_ACR_ICEN)
#define __HAL_FLASH_DATA_CACHE_ENABLE() SET_BIT(FLASH->ACR, FLASH_ACR_DCEN)
#define __HAL_FLASH_DATA_CACHE_DISABLE() CLEAR_BIT(FLASH->ACR, FLASH_ACR_DCEN)
/* The hardware accepts this reset just while the cache is disabled, so the order is disable,
   reset, enable. The bit has to be cleared again to end the reset. */
#define __HAL_FLASH_INSTRUCTION_CACHE_RESET()                                                      \
  do {                                                                                             \
    SET_BIT(FLASH->ACR, FLASH_ACR_ICRST);                                                          \
    CLEAR_BIT(FLASH->ACR, FLASH_ACR_ICRST);                                                        \
  } while (0U)
/* Same order as for the instruction cache. Needed after flash contents change, or old data may
   still be served from the cache. */
#define __HAL_FLASH_DATA_CACHE_RESET()                                                             \
  do {                                                                                             \
    SET_BIT(FLASH->ACR, FLASH_ACR_DCRST);                                                          \
    CLEAR_BIT(FLASH->ACR, FLASH_ACR_DCRST);                                                        \
  } while (0U)

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_FLASH_H */
