/*
 * Common definitions of the HAL: status, lock, and the small helpers every
 * module uses.
 */
#ifndef STM32F4XX_HAL_DEF_H
#define STM32F4XX_HAL_DEF_H

#include <stddef.h>

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
  HAL_OK = 0x00U,
  HAL_ERROR = 0x01U,
  HAL_BUSY = 0x02U,
  HAL_TIMEOUT = 0x03U
} HAL_StatusTypeDef;

typedef enum : uint8_t { HAL_UNLOCKED = 0x00U, HAL_LOCKED = 0x01U } HAL_LockTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

#define HAL_IS_BIT_SET(REG, BIT) (((REG) & (BIT)) == (BIT))
#define HAL_IS_BIT_CLR(REG, BIT) (((REG) & (BIT)) == 0U)

#define __HAL_LINKDMA(__HANDLE__, __PPP_DMA_FIELD__, __DMA_HANDLE__)                               \
  do {                                                                                             \
    (__HANDLE__)->__PPP_DMA_FIELD__ = &(__DMA_HANDLE__);                                           \
    (__DMA_HANDLE__).Parent = (__HANDLE__);                                                        \
  } while (0U)

#define UNUSED(X) (void)(X)

/* Returns the handle's state to reset, so that the next init calls the
 * low-level init callback again. */
#define __HAL_RESET_HANDLE_STATE(__HANDLE__) ((__HANDLE__)->State = 0U)

/* A handle is taken for the length of one operation; a second caller gets
 * HAL_BUSY instead of waiting. */
#define __HAL_LOCK(__HANDLE__)                                                                     \
  do {                                                                                             \
    if ((__HANDLE__)->Lock == HAL_LOCKED) {                                                        \
      return HAL_BUSY;                                                                             \
    } else {                                                                                       \
      (__HANDLE__)->Lock = HAL_LOCKED;                                                             \
    }                                                                                              \
  } while (0U)

#define __HAL_UNLOCK(__HANDLE__)                                                                   \
  do {                                                                                             \
    (__HANDLE__)->Lock = HAL_UNLOCKED;                                                             \
  } while (0U)

#ifndef __weak
#define __weak __attribute__((weak))
#endif
#ifndef __packed
#define __packed __attribute__((__packed__))
#endif
#ifndef __ALIGN_BEGIN
#define __ALIGN_BEGIN
#endif
#ifndef __ALIGN_END
#define __ALIGN_END __attribute__((aligned(4)))
#endif
#ifndef __RAM_FUNC
#define __RAM_FUNC
#endif
#ifndef __NOINLINE
#define __NOINLINE __attribute__((noinline))
#endif

/* Baud divisor arithmetic of the serial ports: PCLK x 25 / den, the divisor in
 * hundredths, in 32-bit arithmetic only (the chip has a 32-bit divider; a
 * 64-bit quotient would pull a long software division into the image).
 * With PCLK = q x den + r the quotient is q x 25 + (r x 25) / den exactly,
 * since q x 25 is whole. Neither term can overflow for the clocks and rates
 * that can occur: r < den = 4 x baud (2 x baud at 8x oversampling), so
 * r x 25 < 100 x baud stays below 2^32 for any rate under 42.9 Mbit/s (the
 * port tops out at 10.5), and q x 25 <= PCLK x 25 / den is at most
 * 168 MHz x 25 / 2, well below 2^32. */
static inline uint32_t HAL_BaudDivHundredths(uint32_t pclk, uint32_t den) {
  return ((pclk / den) * 25U) + (((pclk % den) * 25U) / den);
}

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_DEF_H */
