// Synchronous serial ports: the USART as clock master.
#include "stm32f4xx_hal.h"

namespace {

// USART1 and USART6 are clocked from APB2, the others from APB1; the divider in set_config depends
// on the right choice.
uint32_t bus_clock(const USART_TypeDef *instance) {
  return (instance == USART1 || instance == USART6) ? HAL_RCC_GetPCLK2Freq()
                                                    : HAL_RCC_GetPCLK1Freq();
}

// Clock polarity, phase and last-bit pulse are changed with the transmitter
// and receiver off. The synchronous mode always oversamples by 8.
void set_config(USART_HandleTypeDef *husart) {
  USART_TypeDef *usart = husart->Instance;
  const USART_InitTypeDef &init = husart->Init;
  CLEAR_BIT(usart->CR1, USART_CR1_TE | USART_CR1_RE);

  uint32_t cr2 = usart->CR2;
  cr2 &= ~(USART_CR2_CPHA | USART_CR2_CPOL | USART_CR2_CLKEN | USART_CR2_LBCL | USART_CR2_STOP);
  // The value is built in a local and written once, so the clock pin is enabled together with its
  // polarity and phase, never with half of the settings.
  cr2 |= USART_CLOCK_ENABLE | init.CLKPolarity | init.CLKPhase | init.CLKLastBit | init.StopBits;
  usart->CR2 = cr2;

  uint32_t cr1 = usart->CR1;
  cr1 &=
      ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8);
  // Mode brings back the transmitter and receiver bits cleared at the top, now that the clock
  // settings are in place.
  cr1 |= init.WordLength | init.Parity | init.Mode | USART_CR1_OVER8;
  usart->CR1 = cr1;

  CLEAR_BIT(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE);
  // Example with oversampling by 8: 42 MHz at 1 Mbit/s gives 42 / 8 = 5.25, so BRR holds 5 and 2
  // eighths, 0x52.
  usart->BRR = USART_BRR(bus_clock(usart), init.BaudRate);
}

// Polls until the flag is set. A timeout of 0 allows a single look, HAL_MAX_DELAY waits without
// end, and the unsigned tick difference stays right when the counter wraps.
bool wait_flag(USART_HandleTypeDef *husart, uint32_t flag, uint32_t tickstart, uint32_t timeout) {
  while (!__HAL_USART_GET_FLAG(husart, flag)) {
    if (timeout != HAL_MAX_DELAY) {
      if ((timeout == 0U) || ((HAL_GetTick() - tickstart) > timeout)) {
        return false;
      }
    }
  }
  return true;
}

// Ends a blocking transfer that ran out of time: interrupt enables off, state ready, and the lock
// taken by HAL_USART_Transmit released, so that the next call is not refused.
HAL_StatusTypeDef fail_timeout(USART_HandleTypeDef *husart) {
  CLEAR_BIT(husart->Instance->CR1,
            USART_CR1_TXEIE | USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_TCIE);
  CLEAR_BIT(husart->Instance->CR3, USART_CR3_EIE);
  husart->State = HAL_USART_STATE_READY;
  __HAL_UNLOCK(husart);
  return HAL_TIMEOUT;
}

} // namespace

HAL_StatusTypeDef HAL_USART_Init(USART_HandleTypeDef *husart) {
  if (husart == nullptr) {
    return HAL_ERROR;
  }
  // First use, or first use after HAL_USART_DeInit: the lock gets a known value and the
  // board-specific setup runs. A port in another state is only reconfigured.
  if (husart->State == HAL_USART_STATE_RESET) {
    husart->Lock = HAL_UNLOCKED;
    HAL_USART_MspInit(husart);
  }
  husart->State = HAL_USART_STATE_BUSY;
  set_config(husart);
  // Synchronous mode only: LIN, smartcard, half-duplex and IrDA off.
  CLEAR_BIT(husart->Instance->CR2, USART_CR2_LINEN);
  CLEAR_BIT(husart->Instance->CR3, USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  __HAL_USART_ENABLE(husart);
  husart->ErrorCode = HAL_USART_ERROR_NONE;
  husart->State = HAL_USART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_USART_DeInit(USART_HandleTypeDef *husart) {
  if (husart == nullptr) {
    return HAL_ERROR;
  }
  husart->State = HAL_USART_STATE_BUSY;
  // The port is stopped before HAL_USART_MspDeInit, which is the place to take away its clock and
  // pins.
  __HAL_USART_DISABLE(husart);
  HAL_USART_MspDeInit(husart);
  husart->ErrorCode = HAL_USART_ERROR_NONE;
  husart->State = HAL_USART_STATE_RESET;
  __HAL_UNLOCK(husart);
  return HAL_OK;
}

// Weak and empty, so the program links without them; a normal definition elsewhere takes their
// place.
__attribute__((weak)) void HAL_USART_MspInit(USART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_USART_MspDeInit(USART_HandleTypeDef *) {}

// Blocks until the last frame is on the wire. Size counts frames, and Timeout limits the whole
// call because tickstart is taken once. A single State serves the handle, so any other activity
// recorded there gives HAL_BUSY.
HAL_StatusTypeDef HAL_USART_Transmit(USART_HandleTypeDef *husart, const uint8_t *pTxData,
                                     uint16_t Size, uint32_t Timeout) {
  if (husart->State != HAL_USART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pTxData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  __HAL_LOCK(husart);
  husart->ErrorCode = HAL_USART_ERROR_NONE;
  husart->State = HAL_USART_STATE_BUSY_TX;
  const uint32_t tickstart = HAL_GetTick();
  husart->TxXferSize = Size;
  husart->TxXferCount = Size;
  // Only nine bits without parity use two buffer bytes per frame; a Size of 3 then reads 6 bytes.
  // The format is fixed during the call, so it is worked out once.
  const bool nine_bits =
      husart->Init.WordLength == USART_WORDLENGTH_9B && husart->Init.Parity == USART_PARITY_NONE;
  while (husart->TxXferCount > 0U) {
    if (!wait_flag(husart, USART_FLAG_TXE, tickstart, Timeout)) {
      return fail_timeout(husart);
    }
    if (nine_bits) {
      uint16_t word;
      __builtin_memcpy(&word, pTxData, sizeof word);
      husart->Instance->DR = word & 0x01FFU;
      pTxData += 2;
    } else {
      husart->Instance->DR = *pTxData;
      pTxData += 1;
    }
    // Lowered after the write to DR, so after a timeout in the loop it tells how many frames were
    // never handed to the port.
    husart->TxXferCount = static_cast<uint16_t>(husart->TxXferCount - 1U);
  }
  // An empty DR still leaves a frame in the shift register, and the clock must run until that one
  // is out; TC marks the end.
  if (!wait_flag(husart, USART_FLAG_TC, tickstart, Timeout)) {
    return fail_timeout(husart);
  }
  husart->State = HAL_USART_STATE_READY;
  __HAL_UNLOCK(husart);
  return HAL_OK;
}

// This port runs no interrupt-driven transfer; the handler reports the
// errors whose interrupts are enabled and clears them (SR read, then DR read).
void HAL_USART_IRQHandler(USART_HandleTypeDef *husart) {
  USART_TypeDef *usart = husart->Instance;
  // This read is also the first half of the clearing sequence.
  const uint32_t sr = usart->SR;
  const uint32_t cr1 = usart->CR1;
  const uint32_t cr3 = usart->CR3;
  uint32_t code = husart->ErrorCode;
  if (((sr & USART_SR_PE) != 0U) && ((cr1 & USART_CR1_PEIE) != 0U)) {
    code |= HAL_USART_ERROR_PE;
  }
  if ((cr3 & USART_CR3_EIE) != 0U) {
    if ((sr & USART_SR_NE) != 0U) code |= HAL_USART_ERROR_NE;
    if ((sr & USART_SR_FE) != 0U) code |= HAL_USART_ERROR_FE;
  }
  // Overrun has two enables because the chip raises it through the receive interrupt as well as
  // the error interrupt.
  if (((sr & USART_SR_ORE) != 0U) &&
      (((cr1 & USART_CR1_RXNEIE) != 0U) || ((cr3 & USART_CR3_EIE) != 0U))) {
    code |= HAL_USART_ERROR_ORE;
  }
  husart->ErrorCode = code;
  if (code != HAL_USART_ERROR_NONE) {
    // Clearing precedes the callback; a flag left up would bring the handler straight back.
    // ErrorCode is kept, so the callback and later HAL_USART_GetError calls can read it.
    __HAL_USART_CLEAR_PEFLAG(husart);
    husart->State = HAL_USART_STATE_READY;
    HAL_USART_ErrorCallback(husart);
  }
}

__attribute__((weak)) void HAL_USART_TxCpltCallback(USART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_USART_TxHalfCpltCallback(USART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_USART_RxCpltCallback(USART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_USART_RxHalfCpltCallback(USART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_USART_TxRxCpltCallback(USART_HandleTypeDef *) {}
// Runs in interrupt context, called from HAL_USART_IRQHandler.
__attribute__((weak)) void HAL_USART_ErrorCallback(USART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_USART_AbortCpltCallback(USART_HandleTypeDef *) {}

HAL_USART_StateTypeDef HAL_USART_GetState(USART_HandleTypeDef *husart) { return husart->State; }

// The bits gather over handler entries until the next accepted HAL_USART_Transmit, HAL_USART_Init
// or HAL_USART_DeInit clears them.
uint32_t HAL_USART_GetError(USART_HandleTypeDef *husart) { return husart->ErrorCode; }
