/*
 * Exception and interrupt handlers: the stops, the 1 ms tick, the ADC and
 * TIM1 capture entries into the HAL, and the serial frame receiver.
 *
 * Priorities: SysTick, ADC and TIM1 capture at pre-emption level 0, USART2 at
 * level 1. The receiver's blocking read measures its limit with the tick, so
 * USART2 must stay below SysTick or the tick would stand still inside it.
 */
#include "stm32f4xx_it.h"

#include "main.h"

extern "C" {
extern ADC_HandleTypeDef hadc1;
extern TIM_HandleTypeDef htim1;
extern UART_HandleTypeDef huart2;
}

namespace {

/* The byte that raised the interrupt is already waiting, so the read returns
 * at once; the limit only bounds an entry that finds no byte. */
constexpr uint32_t RX_READ_TIMEOUT_MS = 10U;

/* A pause of this long on the line ends any frame in progress: the next byte
 * is byte 0 of a new frame. At 9600 baud a byte takes 1.04 ms, so a peer
 * streaming frames back to back never leaves such a gap, and a receiver that
 * lost step (a corrupt length byte, a lost byte) is back in step at the next
 * pause of the peer. */
constexpr uint32_t RX_IDLE_GAP_MS = 20U;

/* Low 8 bits of the running sum: the checksum byte is the byte sum mod 256. */
constexpr unsigned int RX_CHECKSUM_MASK = 0xFFU;

/*
 * Time record of the receiver. rx_epoch_tick is the tick of the first byte
 * after the last idle gap (the last time the receive-timeout hook fired);
 * TimeOutRxTime is the time of the latest byte in ms counted from that epoch.
 * So the latest byte arrived at rx_epoch_tick + TimeOutRxTime, TimeOutRxTime
 * reads 0 right after the hook has fired (that byte is the epoch), and while
 * a peer streams without pause it simply grows. Both wrap modulo 2^32 with
 * the tick, and the unsigned differences stay right across the wrap.
 */
uint32_t rx_epoch_tick;

/* Abandon the frame being assembled: the next byte goes to slot 0. */
void Rx_Drop_Frame(void) {
  const unsigned int last = BufferIdx;
  for (unsigned int slot = 0U; slot <= last && slot < RX_BUFFER_SLOTS; slot++) {
    BufferIn[slot] = 0U;
  }
  BufferIdx = 0U;
}

/* The frame in slots 0..k is complete (its length byte says k + 1 bytes).
 * Only a frame whose checksum byte matches reaches Paket: a consumer must
 * never find a corrupted frame next to a raised flag. */
void Rx_Close_Frame(unsigned int k) {
  Rx_CRC = 0U;
  idex = 0U;
  while (idex < k) {
    Rx_CRC = Rx_CRC + BufferIn[idex];
    idex = idex + 1U;
  }
  Rx_CRC = Rx_CRC & RX_CHECKSUM_MASK;
  if (BufferIn[k] == Rx_CRC) {
    idex = 0U;
    while (idex <= k) {
      Paket[idex] = BufferIn[idex];
      idex = idex + 1U;
    }
    PaketGeldiFlag = 1U;
  }
  idex = 0U;
  while (idex <= k) {
    BufferIn[idex] = 0U;
    idex = idex + 1U;
  }
  BufferIdx = 0U;
}

/* One good byte, received at tick `now`, into the frame being assembled. */
void Rx_Assemble(uint32_t now) {
  const uint32_t last_byte_tick = rx_epoch_tick + TimeOutRxTime;
  if (now - last_byte_tick >= RX_IDLE_GAP_MS) {
    TimeOutRxFlag = 1U;
  }
  /* Receive-timeout hook: this byte starts a new frame. */
  if (TimeOutRxFlag == 1U) {
    rx_epoch_tick = now;
    TimeOutRxTime = 0U;
    TimeOutRxFlag = 0U;
    Rx_Drop_Frame();
  } else {
    TimeOutRxTime = now - rx_epoch_tick;
  }

  const unsigned int k = BufferIdx;
  BufferIn[k] = Rx_Byte[0];
  if (k >= 2U && BufferIn[1] == k + 1U) {
    Rx_Close_Frame(k);
  } else if (k < Rx_Limit) {
    BufferIdx = k + 1U;
  }
}

/*
 * Leave the port ready for the next byte. The HAL switches the receive
 * interrupt off after a read time-out or an overrun it records; without this
 * the receiver would stay deaf until reset.
 */
void Rx_Rearm(void) {
  huart2.ErrorCode = HAL_UART_ERROR_NONE;
  /* An overrun flag with no byte waiting would raise the interrupt again at
   * once and send the next entry into a 10 ms wait for a byte that is not
   * there. Clear it with the status-then-data read. With a byte waiting the
   * flag stays: the next entry's read takes that byte and clears it. */
  const uint32_t sr = huart2.Instance->SR;
  if ((sr & USART_SR_ORE) != 0U && (sr & USART_SR_RXNE) == 0U) {
    (void)static_cast<uint32_t>(huart2.Instance->DR);
  }
  if ((huart2.Instance->CR1 & USART_CR1_RXNEIE) == 0U) {
    huart2.Instance->CR1 = huart2.Instance->CR1 | USART_CR1_RXNEIE;
  }
}

} // namespace

extern "C" {

/*
 * The stops. Each drops both drive commands to 0 first (see
 * Drive_Outputs_Off), then spins until an external reset. The faults arrive
 * here with the core in an unknown state, so nothing else is touched.
 * noinline: the stop is named by its own function.
 */
__attribute__((noinline)) void NMI_Handler(void) {
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

/* Every fault ends here: MemManage, BusFault and UsageFault are left
 * disabled and escalate. Priority -1 holds off every interrupt. */
__attribute__((noinline)) void HardFault_Handler(void) {
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

__attribute__((noinline)) void MemManage_Handler(void) {
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

__attribute__((noinline)) void BusFault_Handler(void) {
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

__attribute__((noinline)) void UsageFault_Handler(void) {
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

/* Nothing in the system raises these three. */
void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

/* The 1 ms tick behind HAL_GetTick and HAL_Delay. */
void SysTick_Handler(void) { HAL_IncTick(); }

/* Analog sample collector: HAL_ADC_ConvCpltCallback (main.cpp). */
void ADC_IRQHandler(void) { HAL_ADC_IRQHandler(&hadc1); }

/* Pulse-interval capture: HAL_TIM_IC_CaptureCallback (main.cpp). */
void TIM1_CC_IRQHandler(void) { HAL_TIM_IRQHandler(&htim1); }

/*
 * Serial frame receiver, one entry per received byte (or overrun). Frames
 * are byte 0, a length byte L counting the whole frame, L - 3 payload bytes
 * and a checksum byte (sum of the others mod 256); the length byte alone
 * closes a frame.
 *
 * A byte is lost when the read times out, when the port flags an overrun
 * before the read (the HAL's read clears that flag silently, so it is looked
 * at first) or when the HAL's interrupt routine records one afterwards. A
 * frame that lost a byte can only fail or mislead, so it is dropped and the
 * next byte starts a new frame. A read that fails assembles nothing: Rx_Byte
 * then holds a stale byte.
 */
void USART2_IRQHandler(void) {
  bool lost = (huart2.Instance->SR & USART_SR_ORE) != 0U;
  const HAL_StatusTypeDef status = HAL_UART_Receive(&huart2, Rx_Byte, 1U, RX_READ_TIMEOUT_MS);
  const uint32_t now = HAL_GetTick();
  HAL_UART_IRQHandler(&huart2);
  if ((huart2.ErrorCode & HAL_UART_ERROR_ORE) != 0U) {
    lost = true;
  }

  if (status == HAL_OK) {
    Rx_Assemble(now);
  } else {
    lost = true;
  }
  if (lost) {
    Rx_Drop_Frame();
  }
  Rx_Rearm();
}

} // extern "C"
