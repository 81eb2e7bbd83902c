// DAC: two 12-bit channels.
#include "stm32f4xx_hal.h"

namespace {

// A channel constant is the bit offset of its fields in CR (0 or 16).
uint32_t channel_shift(uint32_t channel) { return channel & 0x10U; }

} // namespace

// Works on the handle alone and writes no converter register. HAL_DAC_MspInit runs only from the
// RESET state, so a repeated call does not redo the board set-up.
HAL_StatusTypeDef HAL_DAC_Init(DAC_HandleTypeDef *hdac) {
  if (hdac == nullptr) {
    return HAL_ERROR;
  }
  if (hdac->State == HAL_DAC_STATE_RESET) {
    hdac->Lock = HAL_UNLOCKED;
    HAL_DAC_MspInit(hdac);
  }
  hdac->State = HAL_DAC_STATE_BUSY;
  hdac->ErrorCode = HAL_DAC_ERROR_NONE;
  hdac->State = HAL_DAC_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DAC_DeInit(DAC_HandleTypeDef *hdac) {
  if (hdac == nullptr) {
    return HAL_ERROR;
  }
  // Ending in RESET is what makes the next HAL_DAC_Init run HAL_DAC_MspInit again.
  hdac->State = HAL_DAC_STATE_BUSY;
  HAL_DAC_MspDeInit(hdac);
  hdac->ErrorCode = HAL_DAC_ERROR_NONE;
  hdac->State = HAL_DAC_STATE_RESET;
  __HAL_UNLOCK(hdac);
  return HAL_OK;
}

__attribute__((weak)) void HAL_DAC_MspInit(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DAC_MspDeInit(DAC_HandleTypeDef *) {}

// Trigger and output buffer of one channel; wave generation off. The channel
// itself stays disabled until HAL_DAC_Start.
HAL_StatusTypeDef HAL_DAC_ConfigChannel(DAC_HandleTypeDef *hdac, DAC_ChannelConfTypeDef *sConfig,
                                        uint32_t Channel) {
  // Returns HAL_BUSY from this function if the handle is already locked.
  __HAL_LOCK(hdac);
  hdac->State = HAL_DAC_STATE_BUSY;
  const uint32_t shift = channel_shift(Channel);
  // The new settings are built in a local copy, so the other channel's half is written back as
  // read. For channel 2 the shift is 16, which moves the trigger enable from bit 2 to bit 18. The
  // channel enable bit is outside the mask and keeps its value.
  uint32_t cr = hdac->Instance->CR;
  cr &= ~((DAC_CR_MAMP1 | DAC_CR_WAVE1 | DAC_CR_TSEL1 | DAC_CR_TEN1 | DAC_CR_BOFF1) << shift);
  cr |= (sConfig->DAC_Trigger | sConfig->DAC_OutputBuffer) << shift;
  hdac->Instance->CR = cr;
  CLEAR_BIT(hdac->Instance->CR, DAC_CR_WAVE1 << shift);
  hdac->State = HAL_DAC_STATE_READY;
  __HAL_UNLOCK(hdac);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DAC_Start(DAC_HandleTypeDef *hdac, uint32_t Channel) {
  __HAL_LOCK(hdac);
  hdac->State = HAL_DAC_STATE_BUSY;
  __HAL_DAC_ENABLE(hdac, Channel);
  // With the software trigger selected, the first conversion needs a kick;
  // without a trigger the output follows every data write by itself.
  const uint32_t shift = channel_shift(Channel);
  // Shifting the channel's half down lets both channels be compared with the same unshifted
  // constant: bits 18 to 21 of channel 2 land on bits 2 to 5. The selection bits are compared
  // along with the enable, since a timer trigger sets the enable too.
  const uint32_t trigger =
      (static_cast<uint32_t>(hdac->Instance->CR) >> shift) & (DAC_CR_TEN1 | DAC_CR_TSEL1);
  if (trigger == DAC_TRIGGER_SOFTWARE) {
    SET_BIT(hdac->Instance->SWTRIGR,
            (Channel == DAC_CHANNEL_1) ? DAC_SWTRIGR_SWTRIG1 : DAC_SWTRIGR_SWTRIG2);
  }
  hdac->State = HAL_DAC_STATE_READY;
  __HAL_UNLOCK(hdac);
  return HAL_OK;
}

// Takes no lock, unlike HAL_DAC_Start. Trigger and buffer settings stay in CR, so a later start
// needs no new configuration.
HAL_StatusTypeDef HAL_DAC_Stop(DAC_HandleTypeDef *hdac, uint32_t Channel) {
  __HAL_DAC_DISABLE(hdac, Channel);
  hdac->State = HAL_DAC_STATE_READY;
  return HAL_OK;
}

// The data holding register is picked by channel and alignment (12-bit
// right, 12-bit left, 8-bit right sit side by side per channel).
HAL_StatusTypeDef HAL_DAC_SetValue(DAC_HandleTypeDef *hdac, uint32_t Channel, uint32_t Alignment,
                                   uint32_t Data) {
  // The alignment constant doubles as a byte offset from the channel's first holding register.
  // Channel 2 with 8-bit right alignment gives 0x14 + 0x08 = 0x1C. Data is written as given, so
  // the caller must already have laid it out for that alignment.
  uintptr_t address = reinterpret_cast<uintptr_t>(hdac->Instance);
  if (Channel == DAC_CHANNEL_1) {
    address += DAC_DHR12R1_ALIGNMENT(Alignment);
  } else {
    address += DAC_DHR12R2_ALIGNMENT(Alignment);
  }
  *reinterpret_cast<reg32_t *>(address) = Data;
  return HAL_OK;
}

// Reads the output register, so with a trigger selected it can still show the previous value after
// HAL_DAC_SetValue until the trigger has fired.
uint32_t HAL_DAC_GetValue(DAC_HandleTypeDef *hdac, uint32_t Channel) {
  return (Channel == DAC_CHANNEL_1) ? static_cast<uint32_t>(hdac->Instance->DOR1)
                                    : static_cast<uint32_t>(hdac->Instance->DOR2);
}

// Only the DMA underrun raises the DAC interrupt.
void HAL_DAC_IRQHandler(DAC_HandleTypeDef *hdac) {
  DAC_TypeDef *dac = hdac->Instance;
  if (((dac->CR & DAC_CR_DMAUDRIE1) != 0U) && ((dac->SR & DAC_SR_DMAUDR1) != 0U)) {
    hdac->State = HAL_DAC_STATE_ERROR;
    hdac->ErrorCode = hdac->ErrorCode | HAL_DAC_ERROR_DMAUNDERRUNCH1;
    __HAL_DAC_CLEAR_FLAG(hdac, DAC_FLAG_DMAUDR1);
    // Stops the channel's DMA requests before the callback runs, so a callback that enables them
    // again is not undone here. The state stays ERROR until another call changes it.
    CLEAR_BIT(dac->CR, DAC_CR_DMAEN1);
    HAL_DAC_DMAUnderrunCallbackCh1(hdac);
  }
  // Tested separately from channel 1, so one entry can serve both underruns. CR and SR are read
  // afresh and reflect whatever the first callback changed.
  if (((dac->CR & DAC_CR_DMAUDRIE2) != 0U) && ((dac->SR & DAC_SR_DMAUDR2) != 0U)) {
    hdac->State = HAL_DAC_STATE_ERROR;
    hdac->ErrorCode = hdac->ErrorCode | HAL_DAC_ERROR_DMAUNDERRUNCH2;
    __HAL_DAC_CLEAR_FLAG(hdac, DAC_FLAG_DMAUDR2);
    CLEAR_BIT(dac->CR, DAC_CR_DMAEN2);
    HAL_DACEx_DMAUnderrunCallbackCh2(hdac);
  }
}

// Empty weak defaults, each replaced at link time by a strong definition of the same name. The
// interrupt handler above calls just the two underrun ones.
__attribute__((weak)) void HAL_DAC_ConvCpltCallbackCh1(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DAC_ConvHalfCpltCallbackCh1(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DAC_ErrorCallbackCh1(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DAC_DMAUnderrunCallbackCh1(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DACEx_ConvCpltCallbackCh2(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DACEx_ConvHalfCpltCallbackCh2(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DACEx_ErrorCallbackCh2(DAC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_DACEx_DMAUnderrunCallbackCh2(DAC_HandleTypeDef *) {}

HAL_DAC_StateTypeDef HAL_DAC_GetState(DAC_HandleTypeDef *hdac) { return hdac->State; }

// Underrun bits of both channels accumulate here until HAL_DAC_Init or HAL_DAC_DeInit clears them;
// starting or stopping a channel leaves them set.
uint32_t HAL_DAC_GetError(DAC_HandleTypeDef *hdac) { return hdac->ErrorCode; }
