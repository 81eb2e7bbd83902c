/*
 * Asynchronous serial ports (UART mode of the USARTs and the UARTs).
 */
#ifndef STM32F4XX_HAL_UART_H
#define STM32F4XX_HAL_UART_H

#include "stm32f4xx_hal_def.h"
#include "stm32f4xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Drives a serial port in asynchronous mode through a handle that keeps the settings, one set of
   buffer fields for sending and another for receiving. After initialisation a caller either blocks
   in a transfer with a timeout or starts one under interrupt control, and then learns of its end
   from a callback. Sending and receiving have separate states, so both can be under way at once.
   The macros cover baud rate arithmetic, flag handling and interrupt enables, with the interrupt
   constants carrying the number of the register they belong to. */
typedef struct {
  uint32_t BaudRate;
  /* The parity bit counts as part of the word: eight data bits with parity need the 9-bit setting,
     and the 8-bit setting with parity leaves seven. */
  uint32_t WordLength;   /* UART_WORDLENGTH_8B or _9B */
  uint32_t StopBits;     /* UART_STOPBITS_1 or _2 */
  uint32_t Parity;       /* UART_PARITY_x */
  uint32_t Mode;         /* UART_MODE_RX, _TX, _TX_RX */
  uint32_t HwFlowCtl;    /* UART_HWCONTROL_x */
  /* Sampling 8 times per bit doubles the highest baud rate a given clock can reach, at the cost of
     tolerance to clock error. It also changes the divisor layout. */
  uint32_t OverSampling; /* UART_OVERSAMPLING_16 or _8 */
} UART_InitTypeDef;

/* gState covers the handle and transmission, RxState the reception. */
typedef enum : uint8_t {
  /* The busy values combine by OR: 0x21 for sending and 0x22 for receiving give 0x23, the state
     for both. RESET is 0, so a zeroed handle counts as uninitialised. */
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY = 0x24U,
  HAL_UART_STATE_BUSY_TX = 0x21U,
  HAL_UART_STATE_BUSY_RX = 0x22U,
  HAL_UART_STATE_BUSY_TX_RX = 0x23U,
  HAL_UART_STATE_TIMEOUT = 0xA0U,
  HAL_UART_STATE_ERROR = 0xE0U
} HAL_UART_StateTypeDef;

/* STANDARD waits for the requested number of characters, while TOIDLE can also finish when the
   line goes idle and reports the length it got. */
typedef uint32_t HAL_UART_RxTypeTypeDef;
#define HAL_UART_RECEPTION_STANDARD 0x00000000U
#define HAL_UART_RECEPTION_TOIDLE 0x00000001U

/* The handle holds pointers to the caller's buffers, not the data. With interrupt transfers both
   the handle and the buffer must stay valid until the transfer completes or is aborted. */
typedef struct __UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  const uint8_t *pTxBuffPtr;
  uint16_t TxXferSize;
  /* Counts what is left of TxXferSize. It is volatile because it changes under interrupt while
     other code may read it. */
  __IO uint16_t TxXferCount;
  uint8_t *pRxBuffPtr;
  uint16_t RxXferSize;
  __IO uint16_t RxXferCount;
  __IO HAL_UART_RxTypeTypeDef ReceptionType;
  DMA_HandleTypeDef *hdmatx;
  DMA_HandleTypeDef *hdmarx;
  HAL_LockTypeDef Lock;
  __IO HAL_UART_StateTypeDef gState;
  __IO HAL_UART_StateTypeDef RxState;
  __IO uint32_t ErrorCode; /* HAL_UART_ERROR_x bits */
} UART_HandleTypeDef;

#define HAL_UART_ERROR_NONE 0x00000000U
/* One bit per error, so several can be reported together. The order is not that of the status
   register, where framing is 0x2 and noise 0x4, so SR cannot be copied here directly. */
#define HAL_UART_ERROR_PE 0x00000001U
#define HAL_UART_ERROR_NE 0x00000002U
#define HAL_UART_ERROR_FE 0x00000004U
#define HAL_UART_ERROR_ORE 0x00000008U
#define HAL_UART_ERROR_DMA 0x00000010U

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B USART_CR1_M
#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_2 USART_CR2_STOP_1
#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN USART_CR1_PCE
/* The odd/even selection bit has an effect only together with the parity enable bit, so odd parity
   sets both. */
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_HWCONTROL_NONE 0x00000000U
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_STATE_DISABLE 0x00000000U
#define UART_STATE_ENABLE USART_CR1_UE
#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8 USART_CR1_OVER8

#define UART_FLAG_CTS USART_SR_CTS
#define UART_FLAG_LBD USART_SR_LBD
/* TXE means the next character can be written, while TC means the last one has fully left the
   shift register. Wait for TC before switching the transmitter or a line driver off. */
#define UART_FLAG_TXE USART_SR_TXE
#define UART_FLAG_TC USART_SR_TC
#define UART_FLAG_RXNE USART_SR_RXNE
#define UART_FLAG_IDLE USART_SR_IDLE
#define UART_FLAG_ORE USART_SR_ORE
#define UART_FLAG_NE USART_SR_NE
#define UART_FLAG_FE USART_SR_FE
#define UART_FLAG_PE USART_SR_PE

/* Interrupt sources: control register index in bits 28-31, enable bit below. */
#define UART_CR1_REG_INDEX 1U
/* The index lets one constant name both a register and a bit: UART_IT_RXNE is 1 << 28 combined
   with 0x20, or 0x10000020. */
#define UART_CR2_REG_INDEX 2U
#define UART_CR3_REG_INDEX 3U
#define UART_IT_MASK 0x0000FFFFU
#define UART_IT_PE ((UART_CR1_REG_INDEX << 28U) | USART_CR1_PEIE)
#define UART_IT_TXE ((UART_CR1_REG_INDEX << 28U) | USART_CR1_TXEIE)
#define UART_IT_TC ((UART_CR1_REG_INDEX << 28U) | USART_CR1_TCIE)
#define UART_IT_RXNE ((UART_CR1_REG_INDEX << 28U) | USART_CR1_RXNEIE)
#define UART_IT_IDLE ((UART_CR1_REG_INDEX << 28U) | USART_CR1_IDLEIE)
#define UART_IT_LBD ((UART_CR2_REG_INDEX << 28U) | USART_CR2_LBDIE)
#define UART_IT_CTS ((UART_CR3_REG_INDEX << 28U) | USART_CR3_CTSIE)
#define UART_IT_ERR ((UART_CR3_REG_INDEX << 28U) | USART_CR3_EIE)

/* Baud divisor in hundredths (see HAL_BaudDivHundredths for the range). */
#define UART_DIV_SAMPLING16(_PCLK_, _BAUD_)                                                        \
  HAL_BaudDivHundredths((uint32_t)(_PCLK_), 4U * (uint32_t)(_BAUD_))
/* The integer part of the divisor; 2278 hundredths gives 22. */
#define UART_DIVMANT_SAMPLING16(_PCLK_, _BAUD_) (UART_DIV_SAMPLING16((_PCLK_), (_BAUD_)) / 100U)
/* Converts the remaining hundredths to sixteenths, with 50 added to round to nearest. For 2278 it
   is (78 * 16 + 50) / 100 = 12, so BRR becomes 0x16C. For 2297 the result is 16, and the addition
   in BRR turns 0x160 into 0x170, a divisor of 23. */
#define UART_DIVFRAQ_SAMPLING16(_PCLK_, _BAUD_)                                                    \
  ((((UART_DIV_SAMPLING16((_PCLK_), (_BAUD_)) -                                                    \
      (UART_DIVMANT_SAMPLING16((_PCLK_), (_BAUD_)) * 100U)) *                                      \
     16U) +                                                                                        \
    50U) /                                                                                         \
   100U)
/* A fraction of 16 carries into the mantissa. */
#define UART_BRR_SAMPLING16(_PCLK_, _BAUD_)                                                        \
  (((UART_DIVMANT_SAMPLING16((_PCLK_), (_BAUD_)) << 4U) +                                          \
    (UART_DIVFRAQ_SAMPLING16((_PCLK_), (_BAUD_)) & 0xF0U)) +                                       \
   (UART_DIVFRAQ_SAMPLING16((_PCLK_), (_BAUD_)) & 0x0FU))

/* The factor is 2 where the 16x case has 4, so the same clock and baud rate give a divisor twice
   as large. */
#define UART_DIV_SAMPLING8(_PCLK_, _BAUD_)                                                         \
  HAL_BaudDivHundredths((uint32_t)(_PCLK_), 2U * (uint32_t)(_BAUD_))
#define UART_DIVMANT_SAMPLING8(_PCLK_, _BAUD_) (UART_DIV_SAMPLING8((_PCLK_), (_BAUD_)) / 100U)
/* The fraction is in eighths here. For 2278 it is (78 * 8 + 50) / 100 = 6, giving BRR 0x166. For
   2297 it rounds up to 8, and the extra shift in BRR moves that carry past the unused bit 3 to
   make 0x170. */
#define UART_DIVFRAQ_SAMPLING8(_PCLK_, _BAUD_)                                                     \
  ((((UART_DIV_SAMPLING8((_PCLK_), (_BAUD_)) -                                                     \
      (UART_DIVMANT_SAMPLING8((_PCLK_), (_BAUD_)) * 100U)) *                                       \
     8U) +                                                                                         \
    50U) /                                                                                         \
   100U)
/* With 8x oversampling the fraction has 3 bits; bit 3 of BRR stays clear. */
#define UART_BRR_SAMPLING8(_PCLK_, _BAUD_)                                                         \
  (((UART_DIVMANT_SAMPLING8((_PCLK_), (_BAUD_)) << 4U) +                                           \
    ((UART_DIVFRAQ_SAMPLING8((_PCLK_), (_BAUD_)) & 0xF8U) << 1U)) +                                \
   (UART_DIVFRAQ_SAMPLING8((_PCLK_), (_BAUD_)) & 0x07U))

/* Resets both directions in software only; the registers, the error code and the lock keep their
   values. */
#define __HAL_UART_RESET_HANDLE_STATE(__HANDLE__)                                                  \
  do {                                                                                             \
    (__HANDLE__)->gState = HAL_UART_STATE_RESET;                                                   \
    (__HANDLE__)->RxState = HAL_UART_STATE_RESET;                                                  \
  } while (0U)
/* Reads the data register, which discards a received character that has not been collected yet and
   clears RXNE. */
#define __HAL_UART_FLUSH_DRREGISTER(__HANDLE__) ((__HANDLE__)->Instance->DR)
#define __HAL_UART_GET_FLAG(__HANDLE__, __FLAG__)                                                  \
  (((__HANDLE__)->Instance->SR & (__FLAG__)) == (__FLAG__))
#define __HAL_UART_CLEAR_FLAG(__HANDLE__, __FLAG__) ((__HANDLE__)->Instance->SR = ~(__FLAG__))
/* PE, FE, NE, ORE and IDLE clear by a read of SR followed by a read of DR. */
#define __HAL_UART_CLEAR_PEFLAG(__HANDLE__)                                                        \
  do {                                                                                             \
    __IO uint32_t tmpreg = 0x00U;                                                                  \
    tmpreg = (__HANDLE__)->Instance->SR;                                                           \
    tmpreg = (__HANDLE__)->Instance->DR;                                                           \
    UNUSED(tmpreg);                                                                                \
  } while (0U)
/* These four names share one sequence, so clearing one flag clears the others too and consumes the
   character in DR. Save the status and the data first if they are still needed. */
#define __HAL_UART_CLEAR_FEFLAG(__HANDLE__) __HAL_UART_CLEAR_PEFLAG(__HANDLE__)
#define __HAL_UART_CLEAR_NEFLAG(__HANDLE__) __HAL_UART_CLEAR_PEFLAG(__HANDLE__)
#define __HAL_UART_CLEAR_OREFLAG(__HANDLE__) __HAL_UART_CLEAR_PEFLAG(__HANDLE__)
#define __HAL_UART_CLEAR_IDLEFLAG(__HANDLE__) __HAL_UART_CLEAR_PEFLAG(__HANDLE__)

/* The top bits choose the register and the mask strips them before the write. Combine sources only
   within one register: an index of 1 OR 2 becomes 3 and would send bits meant for CR1 and CR2 to
   CR3. */
#define __HAL_UART_ENABLE_IT(__HANDLE__, __INTERRUPT__)                                            \
  do {                                                                                             \
    if (((__INTERRUPT__) >> 28U) == UART_CR1_REG_INDEX) {                                          \
      SET_BIT((__HANDLE__)->Instance->CR1, ((__INTERRUPT__)&UART_IT_MASK));                        \
    } else if (((__INTERRUPT__) >> 28U) == UART_CR2_REG_INDEX) {                                   \
      SET_BIT((__HANDLE__)->Instance->CR2, ((__INTERRUPT__)&UART_IT_MASK));                        \
    } else {                                                                                       \
      SET_BIT((__HANDLE__)->Instance->CR3, ((__INTERRUPT__)&UART_IT_MASK));                        \
    }                                                                                              \
  } while (0U)
#define __HAL_UART_DISABLE_IT(__HANDLE__, __INTERRUPT__)                                           \
  do {                                                                                             \
    if (((__INTERRUPT__) >> 28U) == UART_CR1_REG_INDEX) {                                          \
      CLEAR_BIT((__HANDLE__)->Instance->CR1, ((__INTERRUPT__)&UART_IT_MASK));                      \
    } else if (((__INTERRUPT__) >> 28U) == UART_CR2_REG_INDEX) {                                   \
      CLEAR_BIT((__HANDLE__)->Instance->CR2, ((__INTERRUPT__)&UART_IT_MASK));                      \
    } else {                                                                                       \
      CLEAR_BIT((__HANDLE__)->Instance->CR3, ((__INTERRUPT__)&UART_IT_MASK));                      \
    }                                                                                              \
  } while (0U)
/* Tells whether the source is enabled, not whether its event is pending, so a handler checks the
   flag as well. The cast syntax requires C++ wherever this macro is used. */
#define __HAL_UART_GET_IT_SOURCE(__HANDLE__, __IT__)                                               \
  ((((((__IT__) >> 28U) == UART_CR1_REG_INDEX)                                                     \
         ? static_cast<uint32_t>((__HANDLE__)->Instance->CR1)                                      \
         : ((((__IT__) >> 28U) == UART_CR2_REG_INDEX)                                              \
                ? static_cast<uint32_t>((__HANDLE__)->Instance->CR2)                               \
                : static_cast<uint32_t>((__HANDLE__)->Instance->CR3))) &                           \
    ((__IT__)&UART_IT_MASK)) != 0U)
#define __HAL_UART_ENABLE(__HANDLE__) SET_BIT((__HANDLE__)->Instance->CR1, USART_CR1_UE)
#define __HAL_UART_DISABLE(__HANDLE__) CLEAR_BIT((__HANDLE__)->Instance->CR1, USART_CR1_UE)

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
void HAL_UART_MspDeInit(UART_HandleTypeDef *huart);

/* Blocks the caller until the data is sent or Timeout runs out, so it does not suit interrupt
   handlers. */
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout);
/* Returns once the transfer has been set up. Leave the buffer unchanged until
   HAL_UART_TxCpltCallback, since characters are still being fetched from it. */
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData,
                                       uint16_t Size);
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart);

/* To be called from the port's interrupt vector with that port's handle; the interrupt transfers
   make no progress without it. */
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);
void HAL_UART_AbortCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_AbortTransmitCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_AbortReceiveCpltCallback(UART_HandleTypeDef *huart);
/* Size is the amount of data now in the buffer, which may be less than requested when reception
   ended on an idle line. */
void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *huart, uint16_t Size);

HAL_UART_StateTypeDef HAL_UART_GetState(UART_HandleTypeDef *huart);
uint32_t HAL_UART_GetError(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_UART_H */
