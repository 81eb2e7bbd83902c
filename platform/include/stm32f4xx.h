/*
 * STM32F4xx family header: selects the device header and adds the common
 * status types and register access macros.
 */
#ifndef STM32F4XX_H
#define STM32F4XX_H

#if !defined(STM32F407xx)
#define STM32F407xx
#endif

#include "stm32f407xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Enumerations carry a one-byte underlying type: the image's ABI makes small
 * enumerations one byte wide, and the native build gives every such field
 * (handle states, uwTickFreq) the same width. */
/* Each "on" value is defined as the negation of its "off" value, as the
 * platform spells it. */
/* NOLINTBEGIN(readability-implicit-bool-conversion) */
typedef enum : uint8_t { RESET = 0U, SET = !RESET } FlagStatus, ITStatus;
typedef enum : uint8_t { DISABLE = 0U, ENABLE = !DISABLE } FunctionalState;
typedef enum : uint8_t { SUCCESS = 0U, ERROR = !SUCCESS } ErrorStatus;
/* NOLINTEND(readability-implicit-bool-conversion) */

#define IS_FUNCTIONAL_STATE(STATE) (((STATE) == DISABLE) || ((STATE) == ENABLE))

/* Register access. The plain assignment forms keep these valid on volatile
 * RAM fields as well as on registers. */
#define SET_BIT(REG, BIT) ((REG) = (REG) | (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) = (REG) & ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define CLEAR_REG(REG) ((REG) = (0x0))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
#define MODIFY_REG(REG, CLEARMASK, SETMASK)                                                        \
  WRITE_REG((REG), (((READ_REG(REG)) & (~(CLEARMASK))) | (SETMASK)))
#define POSITION_VAL(VAL) (__builtin_ctz(VAL))

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_H */
