// Asynchronous serial ports.
#include "stm32f4xx_hal.h"

namespace {

// The baud divider is counted from the clock of the port's own bus, so a port matched to the wrong
// bus would run at a wrong baud rate.
uint32_t bus_clock(const USART_TypeDef *instance) {
  // USART1 and USART6 sit on APB2, every other port on APB1.
  return (instance == USART1 || instance == USART6) ? HAL_RCC_GetPCLK2Freq()
                                                    : HAL_RCC_GetPCLK1Freq();
}

// Moves Init into the registers. HAL_UART_Init calls it with the port disabled. The divider is
// worked out from the bus clock as it is at this moment, so a later change of that clock needs
// another HAL_UART_Init.
void set_config(UART_HandleTypeDef *huart) {
  USART_TypeDef *uart = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;
  MODIFY_REG(uart->CR2, USART_CR2_STOP, init.StopBits);
  // The mask names each field being set, so bits left from an earlier configuration are dropped
  // before the new ones go in. Mode supplies the transmitter and receiver enable bits.
  MODIFY_REG(uart->CR1,
             USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE |
                 USART_CR1_OVER8,
             init.WordLength | init.Parity | init.Mode | init.OverSampling);
  MODIFY_REG(uart->CR3, USART_CR3_RTSE | USART_CR3_CTSE, init.HwFlowCtl);
  const uint32_t pclk = bus_clock(uart);
  // With oversampling by 16, 42 MHz and 9600 baud give a divider of 273.4375: BRR holds 273 and 7
  // sixteenths, 0x1117. Oversampling by 8 leaves three fraction bits instead of four, hence the
  // separate formula.
  if (init.OverSampling == UART_OVERSAMPLING_8) {
    uart->BRR = UART_BRR_SAMPLING8(pclk, init.BaudRate);
  } else {
    uart->BRR = UART_BRR_SAMPLING16(pclk, init.BaudRate);
  }
}

// Gives up the transfer: no interrupt source of the port stays on.
HAL_StatusTypeDef fail_timeout(UART_HandleTypeDef *huart) {
  CLEAR_BIT(huart->Instance->CR1, USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_TXEIE);
  CLEAR_BIT(huart->Instance->CR3, USART_CR3_EIE);
  // Both directions return to ready, whichever one timed out. The lock taken by the blocking
  // caller is released here too, because the caller returns this result at once.
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  __HAL_UNLOCK(huart);
  return HAL_TIMEOUT;
}

// Polls a status flag (a register read each pass) until it reads set;
// `timeout` in ticks, HAL_MAX_DELAY for none.
bool wait_flag(UART_HandleTypeDef *huart, uint32_t flag, uint32_t tickstart, uint32_t timeout) {
  // The flag is tested before the clock, so a timeout of 0 still takes one look and succeeds if
  // the flag is already up.
  while (!__HAL_UART_GET_FLAG(huart, flag)) {
    if (timeout != HAL_MAX_DELAY) {
      // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 it is
      // 32. The comparison is strict, so a timeout of 10 gives up at 11 ticks.
      if ((timeout == 0U) || ((HAL_GetTick() - tickstart) > timeout)) {
        return false;
      }
    }
  }
  return true;
}

// WordLength counts the parity bit. Only nine bits without parity make a frame of nine data bits,
// which takes two bytes of the caller's buffer; with parity the same length carries eight and
// takes one.
bool nine_bit_data(const UART_HandleTypeDef *huart) {
  return huart->Init.WordLength == UART_WORDLENGTH_9B && huart->Init.Parity == UART_PARITY_NONE;
}

// Data bits of a received frame: the parity bit, if any, is masked off.
uint8_t data_byte(const UART_HandleTypeDef *huart, uint32_t dr) {
  // With eight bits and even parity, 0x43 arrives as 0xC3 and the mask 0x7F restores 0x43. With
  // nine bits and parity, the parity sits in bit 8, outside the mask 0xFF.
  const bool full =
      huart->Init.WordLength == UART_WORDLENGTH_9B || huart->Init.Parity == UART_PARITY_NONE;
  return static_cast<uint8_t>(dr & (full ? 0xFFU : 0x7FU));
}

// Common end of a completed, aborted or overrun reception. RxXferCount is left as it stands, so
// after an overrun it still tells how many frames were missing.
void end_rx_transfer(UART_HandleTypeDef *huart) {
  CLEAR_BIT(huart->Instance->CR1, USART_CR1_RXNEIE | USART_CR1_PEIE);
  CLEAR_BIT(huart->Instance->CR3, USART_CR3_EIE);
  huart->RxState = HAL_UART_STATE_READY;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
}

// One byte of an interrupt-driven reception; a waiting byte is left alone
// when no such reception is in progress.
void receive_it(UART_HandleTypeDef *huart) {
  if (huart->RxState != HAL_UART_STATE_BUSY_RX) {
    return;
  }
  // This read takes the byte and drops RXNE; without it the interrupt would be raised again at
  // once.
  const uint32_t dr = huart->Instance->DR;
  if (nine_bit_data(huart)) {
    uint16_t word = static_cast<uint16_t>(dr & 0x01FFU);
    // The buffer is a byte pointer with no promise of alignment, so the word is copied, not stored
    // through a cast. RxXferCount counts frames: a Size of 4 fills 8 bytes here.
    __builtin_memcpy(huart->pRxBuffPtr, &word, sizeof word);
    huart->pRxBuffPtr += 2;
  } else {
    *huart->pRxBuffPtr = data_byte(huart, dr);
    huart->pRxBuffPtr += 1;
  }
  const uint16_t left = static_cast<uint16_t>(huart->RxXferCount - 1U);
  huart->RxXferCount = left;
  if (left == 0U) {
    // The reception is closed before the callback, so the callback may call HAL_UART_Receive_IT
    // for the next block. In the opposite order this line would shut down the reception just
    // started.
    end_rx_transfer(huart);
    HAL_UART_RxCpltCallback(huart);
  }
}

// Loads one frame for each TXE interrupt; writing DR drops TXE until the register is empty again.
void transmit_it(UART_HandleTypeDef *huart) {
  if (huart->gState != HAL_UART_STATE_BUSY_TX) {
    return;
  }
  if (nine_bit_data(huart)) {
    uint16_t word;
    __builtin_memcpy(&word, huart->pTxBuffPtr, sizeof word);
    huart->Instance->DR = word & 0x01FFU;
    huart->pTxBuffPtr += 2;
  } else {
    huart->Instance->DR = *huart->pTxBuffPtr;
    huart->pTxBuffPtr += 1;
  }
  const uint16_t left = static_cast<uint16_t>(huart->TxXferCount - 1U);
  huart->TxXferCount = left;
  if (left == 0U) {
    // TXE stays set while DR is empty, so its interrupt must go off once nothing is left to load.
    // The last frame is still being shifted out; TC reports its end, and gState stays busy until
    // then.
    CLEAR_BIT(huart->Instance->CR1, USART_CR1_TXEIE);
    SET_BIT(huart->Instance->CR1, USART_CR1_TCIE);
  }
}

void end_transmit_it(UART_HandleTypeDef *huart) {
  CLEAR_BIT(huart->Instance->CR1, USART_CR1_TCIE);
  // Ready comes before the callback, so that the callback can start the next transmission.
  huart->gState = HAL_UART_STATE_READY;
  HAL_UART_TxCpltCallback(huart);
}

} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  // Only a handle in the reset state gets its lock initialised and its MspInit call; configuring a
  // live port again skips both.
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  __HAL_UART_DISABLE(huart);
  set_config(huart);
  // Plain asynchronous mode: LIN, clock output, smartcard, half-duplex and
  // IrDA off.
  CLEAR_BIT(huart->Instance->CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
  CLEAR_BIT(huart->Instance->CR3, USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  __HAL_UART_ENABLE(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef *huart) {
  if (huart == nullptr) {
    return HAL_ERROR;
  }
  // Leaving gState at reset at the end makes the next HAL_UART_Init call HAL_UART_MspInit again.
  huart->gState = HAL_UART_STATE_BUSY;
  __HAL_UART_DISABLE(huart);
  HAL_UART_MspDeInit(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_RESET;
  huart->RxState = HAL_UART_STATE_RESET;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  __HAL_UNLOCK(huart);
  return HAL_OK;
}

// Weak defaults: a normal definition elsewhere in the program replaces them at link time.
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_MspDeInit(UART_HandleTypeDef *) {}

// Size counts frames, so nine-bit data needs twice as many bytes. Timeout covers the whole
// transfer, since each wait measures from the same tickstart.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  // gState follows transmission and RxState reception, so a transmission may start while an
  // interrupt-driven reception runs.
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  // The macro itself returns HAL_BUSY if the handle is already locked. The lock is held until the
  // last frame has left, which also turns away a reception started meanwhile.
  __HAL_LOCK(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const uint32_t tickstart = HAL_GetTick();
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  while (huart->TxXferCount > 0U) {
    if (!wait_flag(huart, UART_FLAG_TXE, tickstart, Timeout)) {
      return fail_timeout(huart);
    }
    if (nine_bit_data(huart)) {
      uint16_t word;
      __builtin_memcpy(&word, pData, sizeof word);
      huart->Instance->DR = word & 0x01FFU;
      pData += 2;
    } else {
      huart->Instance->DR = *pData;
      pData += 1;
    }
    huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1U);
  }
  // TXE only means DR is empty. Waiting for TC keeps the caller from switching off the port or the
  // line driver while the last frame is still going out.
  if (!wait_flag(huart, UART_FLAG_TC, tickstart, Timeout)) {
    return fail_timeout(huart);
  }
  huart->gState = HAL_UART_STATE_READY;
  __HAL_UNLOCK(huart);
  return HAL_OK;
}

// Blocking reception. Each byte: wait for RXNE (this reads SR), then read DR;
// the SR-then-DR sequence also clears an overrun flagged before the read.
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  __HAL_LOCK(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  const uint32_t tickstart = HAL_GetTick();
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  while (huart->RxXferCount > 0U) {
    // After a timeout the frames received so far are in pData and RxXferCount holds the rest: with
    // Size 10 and three received, it reads 7.
    if (!wait_flag(huart, UART_FLAG_RXNE, tickstart, Timeout)) {
      return fail_timeout(huart);
    }
    const uint32_t dr = huart->Instance->DR;
    if (nine_bit_data(huart)) {
      const uint16_t word = static_cast<uint16_t>(dr & 0x01FFU);
      __builtin_memcpy(pData, &word, sizeof word);
      pData += 2;
    } else {
      *pData = data_byte(huart, dr);
      pData += 1;
    }
    huart->RxXferCount = static_cast<uint16_t>(huart->RxXferCount - 1U);
  }
  huart->RxState = HAL_UART_STATE_READY;
  __HAL_UNLOCK(huart);
  return HAL_OK;
}

// Returns before the data is sent. Only the pointer is kept, so the buffer must stay valid and
// unchanged until HAL_UART_TxCpltCallback.
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData,
                                       uint16_t Size) {
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  __HAL_LOCK(huart);
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  __HAL_UNLOCK(huart);
  // Comes last: on an idle port TXE is already set, so the interrupt fires at once and needs the
  // pointer, count and state in place.
  SET_BIT(huart->Instance->CR1, USART_CR1_TXEIE);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  __HAL_LOCK(huart);
  huart->ReceptionType = HAL_UART_RECEPTION_STANDARD;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  // receive_it ignores bytes unless this state is set, so it must precede the interrupt enables
  // below. A byte already waiting in DR raises RXNE's interrupt immediately.
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  __HAL_UNLOCK(huart);
  if (huart->Init.Parity != UART_PARITY_NONE) {
    SET_BIT(huart->Instance->CR1, USART_CR1_PEIE);
  }
  SET_BIT(huart->Instance->CR3, USART_CR3_EIE);
  SET_BIT(huart->Instance->CR1, USART_CR1_RXNEIE);
  return HAL_OK;
}

// Stops an interrupt-driven reception without calling a callback; bytes already stored stay in the
// buffer. It returns HAL_OK even when nothing was in progress.
HAL_StatusTypeDef HAL_UART_AbortReceive(UART_HandleTypeDef *huart) {
  end_rx_transfer(huart);
  huart->RxXferCount = 0U;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  return HAL_OK;
}

// Errors are recorded only where their interrupt is enabled: parity with
// PEIE; noise and framing with EIE; overrun with EIE or RXNEIE. An overrun
// ends the reception in progress and reports it through the error callback.
// Recorded error flags are cleared the way the chip clears them, a read of
// SR (done at entry) followed by a read of DR. One routine walks every flag
// in the order the chip's interrupt sources are served, hence its length.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
  USART_TypeDef *uart = huart->Instance;
  // All decisions below use this one snapshot. A source left unserved by an early return keeps its
  // flag and brings the handler back.
  const uint32_t sr = uart->SR;
  const uint32_t cr1 = uart->CR1;
  const uint32_t cr3 = uart->CR3;
  const uint32_t errors = sr & (USART_SR_PE | USART_SR_FE | USART_SR_ORE | USART_SR_NE);
  const bool rx_ready = ((sr & USART_SR_RXNE) != 0U) && ((cr1 & USART_CR1_RXNEIE) != 0U);

  if (errors == 0U) {
    if (rx_ready) {
      receive_it(huart);
      return;
    }
  } else if (((cr3 & USART_CR3_EIE) != 0U) || ((cr1 & (USART_CR1_RXNEIE | USART_CR1_PEIE)) != 0U)) {
    uint32_t code = huart->ErrorCode;
    if (((sr & USART_SR_PE) != 0U) && ((cr1 & USART_CR1_PEIE) != 0U)) {
      code |= HAL_UART_ERROR_PE;
    }
    if (((sr & USART_SR_NE) != 0U) && ((cr3 & USART_CR3_EIE) != 0U)) {
      code |= HAL_UART_ERROR_NE;
    }
    if (((sr & USART_SR_FE) != 0U) && ((cr3 & USART_CR3_EIE) != 0U)) {
      code |= HAL_UART_ERROR_FE;
    }
    if (((sr & USART_SR_ORE) != 0U) &&
        (((cr1 & USART_CR1_RXNEIE) != 0U) || ((cr3 & USART_CR3_EIE) != 0U))) {
      code |= HAL_UART_ERROR_ORE;
    }
    huart->ErrorCode = code;
    if (code != HAL_UART_ERROR_NONE) {
      // Noted beforehand, because receive_it may finish the reception and set RxState to ready.
      const bool was_receiving = huart->RxState == HAL_UART_STATE_BUSY_RX;
      if (rx_ready) {
        receive_it(huart); // takes the byte in DR, which also clears the flags
      }
      // If receive_it has read DR, a second read could swallow a byte that has just arrived.
      if (!(rx_ready && was_receiving)) {
        __HAL_UART_CLEAR_PEFLAG(huart);
      }
      // An overrun has lost a frame. ErrorCode survives this path, so HAL_UART_GetError still
      // answers after the callback.
      if (((code & HAL_UART_ERROR_ORE) != 0U) ||
          ((static_cast<uint32_t>(uart->CR3) & USART_CR3_DMAR) != 0U)) {
        end_rx_transfer(huart);
        HAL_UART_ErrorCallback(huart);
      } else {
        // Noise, framing and parity errors let the reception go on. The code is wiped afterwards,
        // so the callback must read it.
        HAL_UART_ErrorCallback(huart);
        huart->ErrorCode = HAL_UART_ERROR_NONE;
      }
    }
    return;
  }

  if (((sr & USART_SR_TXE) != 0U) && ((cr1 & USART_CR1_TXEIE) != 0U)) {
    transmit_it(huart);
    return;
  }
  if (((sr & USART_SR_TC) != 0U) && ((cr1 & USART_CR1_TCIE) != 0U)) {
    end_transmit_it(huart);
  }
}

// The transmit, receive and error callbacks run inside HAL_UART_IRQHandler, so replacements should
// be brief.
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_TxHalfCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_RxHalfCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_AbortCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_AbortTransmitCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_AbortReceiveCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UARTEx_RxEventCallback(UART_HandleTypeDef *, uint16_t) {}

// The state values are bit patterns made to be combined: sending 0x21 and receiving 0x22 give
// 0x23, busy in both directions.
HAL_UART_StateTypeDef HAL_UART_GetState(UART_HandleTypeDef *huart) {
  return static_cast<HAL_UART_StateTypeDef>(huart->gState | huart->RxState);
}

uint32_t HAL_UART_GetError(UART_HandleTypeDef *huart) { return huart->ErrorCode; }
