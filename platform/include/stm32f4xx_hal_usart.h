/*
 * Synchronous serial ports: USART with its clock output.
 */
#ifndef STM32F4XX_HAL_USART_H
#define STM32F4XX_HAL_USART_H

#include "stm32f4xx_hal_def.h"
#include "stm32f4xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drives a serial port in synchronous mode, where the peripheral sends a clock along with the
   data. The settings therefore add clock polarity, phase and last pulse to the usual frame format.
   A caller fills Instance and Init, initialises the handle and then transmits with a timeout; the
   handler and callbacks form the interrupt side. Unlike the UART handle, this one has a single
   state for both directions. The macros for divisor, flags and interrupt enables follow the UART
   scheme under their own names. */
typedef struct {
  uint32_t BaudRate;    /* also the clock rate while a character is sent */
  uint32_t WordLength;  /* USART_WORDLENGTH_8B or _9B */
  uint32_t StopBits;    /* USART_STOPBITS_x */
  uint32_t Parity;      /* USART_PARITY_x */
  uint32_t Mode;        /* USART_MODE_RX, _TX, _TX_RX */
  /* Polarity and phase together must match what the other device expects; LOW with 1EDGE
     corresponds to SPI mode 0. */
  uint32_t CLKPolarity; /* USART_POLARITY_LOW or _HIGH: level of the idle clock */
  uint32_t CLKPhase;    /* USART_PHASE_1EDGE or _2EDGE: edge that captures data */
  uint32_t CLKLastBit;  /* USART_LASTBIT_x: clock pulse for the last data bit */
} USART_InitTypeDef;

/* The numbers differ from the UART states: READY is 0x01 here and 0x20 there, so the two must not
   be mixed. Sending, 0x12, and receiving, 0x22, combine by OR to 0x32 for both. */
typedef enum : uint8_t {
  HAL_USART_STATE_RESET = 0x00U,
  HAL_USART_STATE_READY = 0x01U,
  HAL_USART_STATE_BUSY = 0x02U,
  HAL_USART_STATE_BUSY_TX = 0x12U,
  HAL_USART_STATE_BUSY_RX = 0x22U,
  HAL_USART_STATE_BUSY_TX_RX = 0x32U,
  HAL_USART_STATE_TIMEOUT = 0x03U,
  HAL_USART_STATE_ERROR = 0x04U
} HAL_USART_StateTypeDef;

/* Refers to the same kind of register block as the UART handle, so a given port should be run
   through one of the two and not both at once. */
typedef struct __USART_HandleTypeDef {
  USART_TypeDef *Instance;
  USART_InitTypeDef Init;
  const uint8_t *pTxBuffPtr;
  uint16_t TxXferSize;
  /* What remains of TxXferSize; volatile because interrupt code may change it while it is being
     watched. */
  __IO uint16_t TxXferCount;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  __IO uint16_t RxXferCount;
  DMA_HandleTypeDef *hdmatx;
  DMA_HandleTypeDef *hdmarx;
  HAL_LockTypeDef Lock;
  __IO HAL_USART_StateTypeDef State;
  __IO uint32_t ErrorCode;
} USART_HandleTypeDef;

/* Independent bits that can be combined. Noise and framing are in the opposite order to the status
   register, so translate the flags one by one. */
#define HAL_USART_ERROR_NONE 0x00000000U
#define HAL_USART_ERROR_PE 0x00000001U
#define HAL_USART_ERROR_NE 0x00000002U
#define HAL_USART_ERROR_FE 0x00000004U
#define HAL_USART_ERROR_ORE 0x00000008U
#define HAL_USART_ERROR_DMA 0x00000010U

#define USART_WORDLENGTH_8B 0x00000000U
#define USART_WORDLENGTH_9B USART_CR1_M
#define USART_STOPBITS_1 0x00000000U
/* The field's codes do not rise with the length: 0 is one stop bit, 1 is a half, 2 is two and 3 is
   one and a half. */
#define USART_STOPBITS_0_5 USART_CR2_STOP_0
#define USART_STOPBITS_2 USART_CR2_STOP_1
#define USART_STOPBITS_1_5 (USART_CR2_STOP_0 | USART_CR2_STOP_1)
#define USART_PARITY_NONE 0x00000000U
#define USART_PARITY_EVEN USART_CR1_PCE
#define USART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define USART_MODE_RX USART_CR1_RE
#define USART_MODE_TX USART_CR1_TE
#define USART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define USART_CLOCK_DISABLE 0x00000000U
/* Turns on the clock pin, without which the port sends data but no clock. */
#define USART_CLOCK_ENABLE USART_CR2_CLKEN
#define USART_POLARITY_LOW 0x00000000U
/* Clock polarity, phase and last-bit pulse are CR2 settings to be made before the transmitter is
   enabled. */
#define USART_POLARITY_HIGH USART_CR2_CPOL
#define USART_PHASE_1EDGE 0x00000000U
#define USART_PHASE_2EDGE USART_CR2_CPHA
#define USART_LASTBIT_DISABLE 0x00000000U
/* Adds the clock pulse for the final data bit. A receiver that shifts on clock edges misses that
   bit without it. */
#define USART_LASTBIT_ENABLE USART_CR2_LBCL
#define USART_NACK_ENABLE USART_CR3_NACK
#define USART_NACK_DISABLE 0x00000000U

#define USART_FLAG_TXE USART_SR_TXE
#define USART_FLAG_TC USART_SR_TC
#define USART_FLAG_RXNE USART_SR_RXNE
#define USART_FLAG_IDLE USART_SR_IDLE
#define USART_FLAG_ORE USART_SR_ORE
#define USART_FLAG_NE USART_SR_NE
#define USART_FLAG_FE USART_SR_FE
#define USART_FLAG_PE USART_SR_PE

#define USART_CR1_REG_INDEX 1U
#define USART_CR2_REG_INDEX 2U
#define USART_CR3_REG_INDEX 3U
#define USART_IT_MASK 0x0000FFFFU
/* The register index sits above the enable bit, so USART_IT_TXE is 1 << 28 combined with 0x80, or
   0x10000080. Only the lower 16 bits reach the register. */
#define USART_IT_PE ((USART_CR1_REG_INDEX << 28U) | USART_CR1_PEIE)
#define USART_IT_TXE ((USART_CR1_REG_INDEX << 28U) | USART_CR1_TXEIE)
#define USART_IT_TC ((USART_CR1_REG_INDEX << 28U) | USART_CR1_TCIE)
#define USART_IT_RXNE ((USART_CR1_REG_INDEX << 28U) | USART_CR1_RXNEIE)
#define USART_IT_IDLE ((USART_CR1_REG_INDEX << 28U) | USART_CR1_IDLEIE)
#define USART_IT_ERR ((USART_CR3_REG_INDEX << 28U) | USART_CR3_EIE)

/* The synchronous mode always oversamples by 8: same divisor arithmetic as
 * the 8x UART case, in hundredths (see HAL_BaudDivHundredths). */
#define USART_DIV(_PCLK_, _BAUD_) HAL_BaudDivHundredths((uint32_t)(_PCLK_), 2U * (uint32_t)(_BAUD_))
/* The integer part of the divisor, so 1312 hundredths gives 13. */
#define USART_DIVMANT(_PCLK_, _BAUD_) (USART_DIV((_PCLK_), (_BAUD_)) / 100U)
/* Rounds the remaining hundredths to the nearest eighth: for 1312 it is (12 * 8 + 50) / 100 = 1. */
#define USART_DIVFRAQ(_PCLK_, _BAUD_)                                                              \
  ((((USART_DIV((_PCLK_), (_BAUD_)) - (USART_DIVMANT((_PCLK_), (_BAUD_)) * 100U)) * 8U) + 50U) /   \
   100U)
/* Puts the integer part in bits 4 and up and the eighths in bits 0 to 2, so 1312 gives 0xD1. A
   fraction that rounds up to 8, as for 1396, is shifted to 0x10 and carries: 0xD0 + 0x10 = 0xE0, a
   divisor of 14. The arguments are expanded many times, so pass plain values. */
#define USART_BRR(_PCLK_, _BAUD_)                                                                  \
  (((USART_DIVMANT((_PCLK_), (_BAUD_)) << 4U) +                                                    \
    ((USART_DIVFRAQ((_PCLK_), (_BAUD_)) & 0xF8U) << 1U)) +                                         \
   (USART_DIVFRAQ((_PCLK_), (_BAUD_)) & 0x07U))

#define __HAL_USART_RESET_HANDLE_STATE(__HANDLE__) ((__HANDLE__)->State = HAL_USART_STATE_RESET)
/* Requires all the given bits to be set, so a combined mask is not an "any of these" test. */
#define __HAL_USART_GET_FLAG(__HANDLE__, __FLAG__)                                                 \
  (((__HANDLE__)->Instance->SR & (__FLAG__)) == (__FLAG__))
#define __HAL_USART_CLEAR_FLAG(__HANDLE__, __FLAG__) ((__HANDLE__)->Instance->SR = ~(__FLAG__))
/* The order matters: the hardware clears the error flags on a read of SR followed by one of DR.
   The volatile temporary keeps both reads, and the second one takes any waiting character with it. */
#define __HAL_USART_CLEAR_PEFLAG(__HANDLE__)                                                       \
  do {                                                                                             \
    __IO uint32_t tmpreg = 0x00U;                                                                  \
    tmpreg = (__HANDLE__)->Instance->SR;                                                           \
    tmpreg = (__HANDLE__)->Instance->DR;                                                           \
    UNUSED(tmpreg);                                                                                \
  } while (0U)
#define __HAL_USART_CLEAR_OREFLAG(__HANDLE__) __HAL_USART_CLEAR_PEFLAG(__HANDLE__)
/* Picks the control register from the index in the top bits, and any index other than 1 or 2 falls
   through to CR3. Sources from different registers need separate calls. */
#define __HAL_USART_ENABLE_IT(__HANDLE__, __INTERRUPT__)                                           \
  do {                                                                                             \
    if (((__INTERRUPT__) >> 28U) == USART_CR1_REG_INDEX) {                                         \
      SET_BIT((__HANDLE__)->Instance->CR1, ((__INTERRUPT__)&USART_IT_MASK));                       \
    } else if (((__INTERRUPT__) >> 28U) == USART_CR2_REG_INDEX) {                                  \
      SET_BIT((__HANDLE__)->Instance->CR2, ((__INTERRUPT__)&USART_IT_MASK));                       \
    } else {                                                                                       \
      SET_BIT((__HANDLE__)->Instance->CR3, ((__INTERRUPT__)&USART_IT_MASK));                       \
    }                                                                                              \
  } while (0U)
/* Masks the interrupt without clearing its flag, so an event already flagged fires as soon as the
   source is enabled again. */
#define __HAL_USART_DISABLE_IT(__HANDLE__, __INTERRUPT__)                                          \
  do {                                                                                             \
    if (((__INTERRUPT__) >> 28U) == USART_CR1_REG_INDEX) {                                         \
      CLEAR_BIT((__HANDLE__)->Instance->CR1, ((__INTERRUPT__)&USART_IT_MASK));                     \
    } else if (((__INTERRUPT__) >> 28U) == USART_CR2_REG_INDEX) {                                  \
      CLEAR_BIT((__HANDLE__)->Instance->CR2, ((__INTERRUPT__)&USART_IT_MASK));                     \
    } else {                                                                                       \
      CLEAR_BIT((__HANDLE__)->Instance->CR3, ((__INTERRUPT__)&USART_IT_MASK));                     \
    }                                                                                              \
  } while (0U)
#define __HAL_USART_ENABLE(__HANDLE__) SET_BIT((__HANDLE__)->Instance->CR1, USART_CR1_UE)
#define __HAL_USART_DISABLE(__HANDLE__) CLEAR_BIT((__HANDLE__)->Instance->CR1, USART_CR1_UE)

HAL_StatusTypeDef HAL_USART_Init(USART_HandleTypeDef *husart);
HAL_StatusTypeDef HAL_USART_DeInit(USART_HandleTypeDef *husart);
void HAL_USART_MspInit(USART_HandleTypeDef *husart);
void HAL_USART_MspDeInit(USART_HandleTypeDef *husart);

/* Occupies the caller until the data has gone out or Timeout expires. Size is 16 bits wide, so
   longer data has to be split into calls of at most 65535. */
HAL_StatusTypeDef HAL_USART_Transmit(USART_HandleTypeDef *husart, const uint8_t *pTxData,
                                     uint16_t Size, uint32_t Timeout);
/* Belongs in the port's interrupt vector, called with the handle of that port. */
void HAL_USART_IRQHandler(USART_HandleTypeDef *husart);
void HAL_USART_TxCpltCallback(USART_HandleTypeDef *husart);
void HAL_USART_TxHalfCpltCallback(USART_HandleTypeDef *husart);
void HAL_USART_RxCpltCallback(USART_HandleTypeDef *husart);
void HAL_USART_RxHalfCpltCallback(USART_HandleTypeDef *husart);
void HAL_USART_TxRxCpltCallback(USART_HandleTypeDef *husart);
/* The cause can be read from the handle's ErrorCode, where more than one bit may be set. */
void HAL_USART_ErrorCallback(USART_HandleTypeDef *husart);
void HAL_USART_AbortCpltCallback(USART_HandleTypeDef *husart);

HAL_USART_StateTypeDef HAL_USART_GetState(USART_HandleTypeDef *husart);
uint32_t HAL_USART_GetError(USART_HandleTypeDef *husart);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_USART_H */
