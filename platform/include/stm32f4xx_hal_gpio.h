/*
 * General-purpose I/O: pin configuration, reads and writes.
 */
#ifndef STM32F4XX_HAL_GPIO_H
#define STM32F4XX_HAL_GPIO_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One structure configures several pins of a port alike: GPIO_PIN_5 | GPIO_PIN_6 is the mask
   0x0060. Pins that need different settings take separate HAL_GPIO_Init calls. */
typedef struct {
  uint32_t Pin;       /* GPIO_PIN_x mask of one port */
  uint32_t Mode;      /* GPIO_MODE_x */
  uint32_t Pull;      /* GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN */
  uint32_t Speed;     /* GPIO_SPEED_FREQ_x; output and alternate-function modes only */
  uint32_t Alternate; /* GPIO_AFx_y; alternate-function mode only */
} GPIO_InitTypeDef;

typedef enum : uint8_t { GPIO_PIN_RESET = 0U, GPIO_PIN_SET } GPIO_PinState;

/* Pins are masks, not numbers: pin n is 1 << n, so pin 5 is 0x0020. Passing a plain 5 would select
   pins 0 and 2. */
#define GPIO_PIN_0 ((uint16_t)0x0001)
#define GPIO_PIN_1 ((uint16_t)0x0002)
#define GPIO_PIN_2 ((uint16_t)0x0004)
#define GPIO_PIN_3 ((uint16_t)0x0008)
#define GPIO_PIN_4 ((uint16_t)0x0010)
#define GPIO_PIN_5 ((uint16_t)0x0020)
#define GPIO_PIN_6 ((uint16_t)0x0040)
#define GPIO_PIN_7 ((uint16_t)0x0080)
#define GPIO_PIN_8 ((uint16_t)0x0100)
#define GPIO_PIN_9 ((uint16_t)0x0200)
#define GPIO_PIN_10 ((uint16_t)0x0400)
#define GPIO_PIN_11 ((uint16_t)0x0800)
#define GPIO_PIN_12 ((uint16_t)0x1000)
#define GPIO_PIN_13 ((uint16_t)0x2000)
#define GPIO_PIN_14 ((uint16_t)0x4000)
#define GPIO_PIN_15 ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)
#define GPIO_PIN_MASK 0x0000FFFFU

/* Mode encoding: bits 0-1 the MODER value, bit 4 open drain, bits 16-21 the
 * external interrupt/event selection, bit 28 marks an external line mode. */
#define GPIO_MODE_Pos 0U
/* Masks such as this one take a single part out of a combined mode: GPIO_MODE_AF_OD is 0x12, of
   which GPIO_MODE leaves 2, the MODER value, and OUTPUT_TYPE leaves the open-drain bit. */
#define GPIO_MODE (0x3U << GPIO_MODE_Pos)
#define MODE_INPUT (0x0U << GPIO_MODE_Pos)
#define MODE_OUTPUT (0x1U << GPIO_MODE_Pos)
#define MODE_AF (0x2U << GPIO_MODE_Pos)
#define MODE_ANALOG (0x3U << GPIO_MODE_Pos)
#define OUTPUT_TYPE_Pos 4U
#define OUTPUT_TYPE (0x1U << OUTPUT_TYPE_Pos)
#define OUTPUT_PP (0x0U << OUTPUT_TYPE_Pos)
#define OUTPUT_OD (0x1U << OUTPUT_TYPE_Pos)
#define EXTI_MODE_Pos 16U
#define EXTI_MODE (0x3U << EXTI_MODE_Pos)
#define EXTI_IT (0x1U << EXTI_MODE_Pos)
#define EXTI_EVT (0x2U << EXTI_MODE_Pos)
#define TRIGGER_MODE_Pos 20U
#define TRIGGER_MODE (0x7U << TRIGGER_MODE_Pos)
/* Rising and falling are separate bits, so both edges are the OR of the two, 0x300000. */
#define TRIGGER_RISING (0x1U << TRIGGER_MODE_Pos)
#define TRIGGER_FALLING (0x2U << TRIGGER_MODE_Pos)

#define GPIO_MODE_INPUT MODE_INPUT
/* Push-pull is zero, so it adds nothing to the value; it is named to make the choice visible
   beside the open-drain modes. */
#define GPIO_MODE_OUTPUT_PP (MODE_OUTPUT | OUTPUT_PP)
#define GPIO_MODE_OUTPUT_OD (MODE_OUTPUT | OUTPUT_OD)
#define GPIO_MODE_AF_PP (MODE_AF | OUTPUT_PP)
#define GPIO_MODE_AF_OD (MODE_AF | OUTPUT_OD)
#define GPIO_MODE_ANALOG MODE_ANALOG
/* The external line modes keep the pin an input and add the line selection: GPIO_MODE_IT_FALLING
   is 0x10000 + 0x200000 = 0x210000. An IT mode raises an interrupt, while an EVT mode sends an
   event pulse without running a handler. */
#define GPIO_MODE_IT_RISING (MODE_INPUT | EXTI_IT | TRIGGER_RISING)
#define GPIO_MODE_IT_FALLING (MODE_INPUT | EXTI_IT | TRIGGER_FALLING)
#define GPIO_MODE_IT_RISING_FALLING (MODE_INPUT | EXTI_IT | TRIGGER_RISING | TRIGGER_FALLING)
#define GPIO_MODE_EVT_RISING (MODE_INPUT | EXTI_EVT | TRIGGER_RISING)
#define GPIO_MODE_EVT_FALLING (MODE_INPUT | EXTI_EVT | TRIGGER_FALLING)
#define GPIO_MODE_EVT_RISING_FALLING (MODE_INPUT | EXTI_EVT | TRIGGER_RISING | TRIGGER_FALLING)

/* Two-bit edge-rate codes, not frequencies. Faster edges cost more noise and supply current, so
   choose the slowest that the signal allows. */
#define GPIO_SPEED_FREQ_LOW 0x00000000U
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001U
#define GPIO_SPEED_FREQ_HIGH 0x00000002U
#define GPIO_SPEED_FREQ_VERY_HIGH 0x00000003U

/* Two-bit codes, one pair of bits per pin; 3 is reserved, so pull-up and pull-down must not be
   ORed together. */
#define GPIO_NOPULL 0x00000000U
#define GPIO_PULLUP 0x00000001U
#define GPIO_PULLDOWN 0x00000002U

/* Alternate functions of the STM32F405/407 pins. */
#define GPIO_AF0_RTC_50Hz ((uint8_t)0x00)
/* Macros with the same number are the same selection, and the pin decides which peripheral signal
   it reaches. The names keep the intent readable, but the compiler can't catch a peripheral that
   the pin doesn't offer. */
#define GPIO_AF0_MCO ((uint8_t)0x00)
#define GPIO_AF0_TAMPER ((uint8_t)0x00)
#define GPIO_AF0_SWJ ((uint8_t)0x00)
#define GPIO_AF0_TRACE ((uint8_t)0x00)
#define GPIO_AF1_TIM1 ((uint8_t)0x01)
#define GPIO_AF1_TIM2 ((uint8_t)0x01)
#define GPIO_AF2_TIM3 ((uint8_t)0x02)
#define GPIO_AF2_TIM4 ((uint8_t)0x02)
#define GPIO_AF2_TIM5 ((uint8_t)0x02)
#define GPIO_AF3_TIM8 ((uint8_t)0x03)
#define GPIO_AF3_TIM9 ((uint8_t)0x03)
#define GPIO_AF3_TIM10 ((uint8_t)0x03)
#define GPIO_AF3_TIM11 ((uint8_t)0x03)
#define GPIO_AF4_I2C1 ((uint8_t)0x04)
#define GPIO_AF4_I2C2 ((uint8_t)0x04)
#define GPIO_AF4_I2C3 ((uint8_t)0x04)
#define GPIO_AF5_SPI1 ((uint8_t)0x05)
#define GPIO_AF5_SPI2 ((uint8_t)0x05)
#define GPIO_AF5_I2S3ext ((uint8_t)0x05)
#define GPIO_AF6_SPI3 ((uint8_t)0x06)
#define GPIO_AF6_I2S2ext ((uint8_t)0x06)
#define GPIO_AF7_USART1 ((uint8_t)0x07)
#define GPIO_AF7_USART2 ((uint8_t)0x07)
#define GPIO_AF7_USART3 ((uint8_t)0x07)
/* I2S3ext is also listed under function 5: the number depends on the pin used, so look it up for
   that pin. */
#define GPIO_AF7_I2S3ext ((uint8_t)0x07)
#define GPIO_AF8_UART4 ((uint8_t)0x08)
#define GPIO_AF8_UART5 ((uint8_t)0x08)
#define GPIO_AF8_USART6 ((uint8_t)0x08)
#define GPIO_AF9_CAN1 ((uint8_t)0x09)
#define GPIO_AF9_CAN2 ((uint8_t)0x09)
#define GPIO_AF9_TIM12 ((uint8_t)0x09)
#define GPIO_AF9_TIM13 ((uint8_t)0x09)
#define GPIO_AF9_TIM14 ((uint8_t)0x09)
#define GPIO_AF10_OTG_FS ((uint8_t)0x0A)
#define GPIO_AF10_OTG_HS ((uint8_t)0x0A)
#define GPIO_AF11_ETH ((uint8_t)0x0B)
#define GPIO_AF12_FSMC ((uint8_t)0x0C)
#define GPIO_AF12_OTG_HS_FS ((uint8_t)0x0C)
#define GPIO_AF12_SDIO ((uint8_t)0x0C)
#define GPIO_AF13_DCMI ((uint8_t)0x0D)
#define GPIO_AF15_EVENTOUT ((uint8_t)0x0F)

#define __HAL_GPIO_EXTI_GET_FLAG(__EXTI_LINE__) (EXTI->PR & (__EXTI_LINE__))
/* Pending bits are cleared by writing 1, hence the plain assignment: an OR into the register would
   write back the other pending lines as 1 and lose their interrupts. */
#define __HAL_GPIO_EXTI_CLEAR_FLAG(__EXTI_LINE__) (EXTI->PR = (__EXTI_LINE__))
#define __HAL_GPIO_EXTI_GET_IT(__EXTI_LINE__) (EXTI->PR & (__EXTI_LINE__))
#define __HAL_GPIO_EXTI_CLEAR_IT(__EXTI_LINE__) (EXTI->PR = (__EXTI_LINE__))

/* The port's clock must already be running, since writes to an unclocked port have no effect. */
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
/* A locked pin keeps its configuration until the next reset, so lock after the final
   HAL_GPIO_Init. */
HAL_StatusTypeDef HAL_GPIO_LockPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_GPIO_H */
