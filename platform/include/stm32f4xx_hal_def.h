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

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_DEF_H */
