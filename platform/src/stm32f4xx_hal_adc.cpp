// ADC: regular-group scan set-up, start and the interrupt path.
#include "stm32f4xx_hal.h"

namespace {

// Sample-time field of a channel: 3 bits, SMPR2 for channels 0-9, SMPR1 above.
void set_sampling_time(ADC_TypeDef *adc, uint32_t channel, uint32_t sampling) {
  if (channel > ADC_CHANNEL_9) {
    MODIFY_REG(adc->SMPR1, ADC_SMPR1_SMP10 << (3U * (channel - 10U)),
               sampling << (3U * (channel - 10U)));
  } else {
    MODIFY_REG(adc->SMPR2, ADC_SMPR2_SMP0 << (3U * channel), sampling << (3U * channel));
  }
}

// Sequence slot of a rank: 5 bits, SQR3 for ranks 1-6, SQR2 for 7-12, SQR1 for 13-16.
void set_rank(ADC_TypeDef *adc, uint32_t rank, uint32_t channel) {
  if (rank < 7U) {
    MODIFY_REG(adc->SQR3, ADC_SQR3_SQ1 << (5U * (rank - 1U)), channel << (5U * (rank - 1U)));
  } else if (rank < 13U) {
    MODIFY_REG(adc->SQR2, ADC_SQR2_SQ7 << (5U * (rank - 7U)), channel << (5U * (rank - 7U)));
  } else {
    MODIFY_REG(adc->SQR1, ADC_SQR1_SQ13 << (5U * (rank - 13U)), channel << (5U * (rank - 13U)));
  }
}

// Busy wait counted in loop passes from the core clock: the converter has no
// ready flag for its power-up.
void delay_us(uint32_t microseconds) {
  __IO uint32_t counter = microseconds * (SystemCoreClock / 1000000U);
  while (counter != 0U) {
    counter = counter - 1U;
  }
}

void set_state(ADC_HandleTypeDef *hadc, uint32_t clear, uint32_t set) {
  hadc->State = (hadc->State & ~clear) | set;
}

void program(ADC_HandleTypeDef *hadc) {
  ADC_TypeDef *adc = hadc->Instance;
  const ADC_InitTypeDef &init = hadc->Init;

  MODIFY_REG(ADC123_COMMON->CCR, ADC_CCR_ADCPRE, init.ClockPrescaler);

  uint32_t cr1 = adc->CR1;
  cr1 &= ~(ADC_CR1_SCAN | ADC_CR1_RES | ADC_CR1_DISCEN | ADC_CR1_DISCNUM);
  cr1 |= (init.ScanConvMode << ADC_CR1_SCAN_Pos) & ADC_CR1_SCAN;
  cr1 |= init.Resolution;
  if (init.DiscontinuousConvMode != DISABLE) {
    cr1 |= ADC_CR1_DISCEN |
           (((init.NbrOfDiscConversion - 1U) << ADC_CR1_DISCNUM_Pos) & ADC_CR1_DISCNUM);
  }
  adc->CR1 = cr1;

  uint32_t cr2 = adc->CR2;
  cr2 &= ~(ADC_CR2_ALIGN | ADC_CR2_EXTSEL | ADC_CR2_EXTEN | ADC_CR2_CONT | ADC_CR2_DMA |
           ADC_CR2_DDS | ADC_CR2_EOCS);
  cr2 |= init.DataAlign;
  if (init.ExternalTrigConv != ADC_SOFTWARE_START) {
    cr2 |= init.ExternalTrigConv | init.ExternalTrigConvEdge;
  }
  if (init.ContinuousConvMode != DISABLE) cr2 |= ADC_CR2_CONT;
  if (init.DMAContinuousRequests != DISABLE) cr2 |= ADC_CR2_DDS;
  // EOC after every conversion rather than per sequence; this also arms the
  // overrun detection for every conversion.
  if (init.EOCSelection == ADC_EOC_SINGLE_CONV) cr2 |= ADC_CR2_EOCS;
  adc->CR2 = cr2;

  MODIFY_REG(adc->SQR1, ADC_SQR1_L, ((init.NbrOfConversion - 1U) << ADC_SQR1_L_Pos) & ADC_SQR1_L);
}

bool software_start(const ADC_TypeDef *adc) {
  return (static_cast<uint32_t>(adc->CR2) & ADC_CR2_EXTEN) == 0U;
}

// Powers the converter up if needed and prepares the handle for a regular
// conversion. Returns false when the converter did not come on.
bool power_up_and_mark_busy(ADC_HandleTypeDef *hadc) {
  ADC_TypeDef *adc = hadc->Instance;
  if ((static_cast<uint32_t>(adc->CR2) & ADC_CR2_ADON) == 0U) {
    __HAL_ADC_ENABLE(hadc);
    delay_us(ADC_STAB_DELAY_US);
  }
  if ((static_cast<uint32_t>(adc->CR2) & ADC_CR2_ADON) == 0U) {
    set_state(hadc, 0U, HAL_ADC_STATE_ERROR_INTERNAL);
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_INTERNAL;
    return false;
  }
  set_state(hadc, HAL_ADC_STATE_READY | HAL_ADC_STATE_REG_EOC | HAL_ADC_STATE_REG_OVR,
            HAL_ADC_STATE_REG_BUSY);
  if ((static_cast<uint32_t>(adc->CR1) & ADC_CR1_JAUTO) != 0U) {
    set_state(hadc, HAL_ADC_STATE_INJ_EOC, HAL_ADC_STATE_INJ_BUSY);
  }
  if ((hadc->State & HAL_ADC_STATE_INJ_BUSY) != 0U) {
    hadc->ErrorCode = hadc->ErrorCode & ~(HAL_ADC_ERROR_OVR | HAL_ADC_ERROR_DMA);
  } else {
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
  }
  return true;
}

void start_regular(ADC_HandleTypeDef *hadc) {
  ADC_TypeDef *adc = hadc->Instance;
  // Independent mode, or the master of a multi-ADC group: software starts
  // the regular group unless an external trigger is selected.
  const bool independent = (static_cast<uint32_t>(ADC123_COMMON->CCR) & ADC_CCR_MULTI) == 0U;
  if ((independent || adc == ADC1) && software_start(adc)) {
    SET_BIT(adc->CR2, ADC_CR2_SWSTART);
  }
}

void mark_stopped(ADC_HandleTypeDef *hadc) {
  set_state(hadc, HAL_ADC_STATE_REG_BUSY | HAL_ADC_STATE_INJ_BUSY, HAL_ADC_STATE_READY);
}

} // namespace

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc) {
  if (hadc == nullptr) {
    return HAL_ERROR;
  }
  if (hadc->State == HAL_ADC_STATE_RESET) {
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    hadc->Lock = HAL_UNLOCKED;
    HAL_ADC_MspInit(hadc);
  }
  HAL_StatusTypeDef status = HAL_OK;
  if ((hadc->State & HAL_ADC_STATE_ERROR_INTERNAL) == 0U) {
    set_state(hadc, HAL_ADC_STATE_REG_BUSY | HAL_ADC_STATE_INJ_BUSY, HAL_ADC_STATE_BUSY_INTERNAL);
    program(hadc);
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    set_state(hadc, HAL_ADC_STATE_BUSY_INTERNAL, HAL_ADC_STATE_READY);
  } else {
    status = HAL_ERROR;
  }
  __HAL_UNLOCK(hadc);
  return status;
}

HAL_StatusTypeDef HAL_ADC_DeInit(ADC_HandleTypeDef *hadc) {
  if (hadc == nullptr) {
    return HAL_ERROR;
  }
  set_state(hadc, 0U, HAL_ADC_STATE_BUSY_INTERNAL);
  __HAL_ADC_DISABLE(hadc);
  HAL_StatusTypeDef status = HAL_ERROR;
  if ((static_cast<uint32_t>(hadc->Instance->CR2) & ADC_CR2_ADON) == 0U) {
    HAL_ADC_MspDeInit(hadc);
    hadc->ErrorCode = HAL_ADC_ERROR_NONE;
    hadc->State = HAL_ADC_STATE_RESET;
    status = HAL_OK;
  }
  __HAL_UNLOCK(hadc);
  return status;
}

__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_ADC_MspDeInit(ADC_HandleTypeDef *) {}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig) {
  __HAL_LOCK(hadc);
  ADC_TypeDef *adc = hadc->Instance;
  set_sampling_time(adc, sConfig->Channel, sConfig->SamplingTime);
  set_rank(adc, sConfig->Rank, sConfig->Channel);

  // The internal channels of ADC1 need their sources switched on.
  if (adc == ADC1 && sConfig->Channel == ADC_CHANNEL_VBAT) {
    SET_BIT(ADC123_COMMON->CCR, ADC_CCR_VBATE);
  }
  if (adc == ADC1 &&
      (sConfig->Channel == ADC_CHANNEL_TEMPSENSOR || sConfig->Channel == ADC_CHANNEL_VREFINT)) {
    SET_BIT(ADC123_COMMON->CCR, ADC_CCR_TSVREFE);
    if (sConfig->Channel == ADC_CHANNEL_TEMPSENSOR) {
      delay_us(ADC_TEMPSENSOR_DELAY_US);
    }
  }
  __HAL_UNLOCK(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc) {
  __HAL_LOCK(hadc);
  if (!power_up_and_mark_busy(hadc)) {
    __HAL_UNLOCK(hadc);
    return HAL_ERROR;
  }
  __HAL_UNLOCK(hadc);
  __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_EOC | ADC_FLAG_OVR);
  start_regular(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef *hadc) {
  __HAL_LOCK(hadc);
  __HAL_ADC_DISABLE(hadc);
  if ((static_cast<uint32_t>(hadc->Instance->CR2) & ADC_CR2_ADON) == 0U) {
    mark_stopped(hadc);
  }
  __HAL_UNLOCK(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout) {
  // A sequence-wide EOC with DMA is never flagged per conversion.
  if (((static_cast<uint32_t>(hadc->Instance->CR2) & ADC_CR2_EOCS) != 0U) &&
      ((static_cast<uint32_t>(hadc->Instance->CR2) & ADC_CR2_DMA) != 0U)) {
    set_state(hadc, 0U, HAL_ADC_STATE_ERROR_CONFIG);
    __HAL_UNLOCK(hadc);
    return HAL_ERROR;
  }
  const uint32_t tickstart = HAL_GetTick();
  while (!__HAL_ADC_GET_FLAG(hadc, ADC_FLAG_EOC)) {
    if (Timeout != HAL_MAX_DELAY) {
      if ((Timeout == 0U) || ((HAL_GetTick() - tickstart) > Timeout)) {
        if (!__HAL_ADC_GET_FLAG(hadc, ADC_FLAG_EOC)) {
          set_state(hadc, 0U, HAL_ADC_STATE_TIMEOUT);
          __HAL_UNLOCK(hadc);
          return HAL_TIMEOUT;
        }
      }
    }
  }
  __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_STRT | ADC_FLAG_EOC);
  set_state(hadc, 0U, HAL_ADC_STATE_REG_EOC);
  if (software_start(hadc->Instance) && hadc->Init.ContinuousConvMode == DISABLE &&
      (((static_cast<uint32_t>(hadc->Instance->SQR1) & ADC_SQR1_L) == 0U) ||
       ((static_cast<uint32_t>(hadc->Instance->CR2) & ADC_CR2_EOCS) == 0U))) {
    set_state(hadc, HAL_ADC_STATE_REG_BUSY, 0U);
    if ((hadc->State & HAL_ADC_STATE_INJ_BUSY) == 0U) {
      set_state(hadc, 0U, HAL_ADC_STATE_READY);
    }
  }
  return HAL_OK;
}

// Also used to restart a scan that an overrun stopped: the converter is
// still on, so no settling wait; EOC and OVR are cleared before the start.
HAL_StatusTypeDef HAL_ADC_Start_IT(ADC_HandleTypeDef *hadc) {
  __HAL_LOCK(hadc);
  if (!power_up_and_mark_busy(hadc)) {
    __HAL_UNLOCK(hadc);
    return HAL_ERROR;
  }
  __HAL_UNLOCK(hadc);
  __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_EOC | ADC_FLAG_OVR);
  __HAL_ADC_ENABLE_IT(hadc, ADC_IT_EOC | ADC_IT_OVR);
  start_regular(hadc);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Stop_IT(ADC_HandleTypeDef *hadc) {
  __HAL_LOCK(hadc);
  __HAL_ADC_DISABLE(hadc);
  if ((static_cast<uint32_t>(hadc->Instance->CR2) & ADC_CR2_ADON) == 0U) {
    __HAL_ADC_DISABLE_IT(hadc, ADC_IT_EOC | ADC_IT_OVR);
    mark_stopped(hadc);
  }
  __HAL_UNLOCK(hadc);
  return HAL_OK;
}

namespace {

// Every source of the ADC interrupt, in the order the routine serves them:
// the end of a regular conversion, of an injected one, the analog watchdog,
// then the overrun. The flags and enables are those read at entry.
//
// After the conversion-complete callback only STRT is cleared, never EOC:
// reading DR in the callback has already cleared the EOC it served, and an
// EOC set now belongs to a conversion that ended during the callback.
// Clearing it would drop that result unread and shift every later result by
// one rank. Left set, it raises the interrupt again and is delivered by the
// next entry.
__attribute__((noinline, cold)) void serve_all(ADC_HandleTypeDef *hadc, uint32_t status,
                                               uint32_t cr1) {
  ADC_TypeDef *adc = hadc->Instance;
  if (((status & ADC_SR_EOC) != 0U) && ((cr1 & ADC_CR1_EOCIE) != 0U)) {
    const uint32_t state = hadc->State;
    if ((state & HAL_ADC_STATE_ERROR_INTERNAL) == 0U) {
      hadc->State = state | HAL_ADC_STATE_REG_EOC;
    }
    // A single software-started conversion (no continuous mode, and one rank
    // or an EOC per sequence) ends here; a continuous scan keeps its interrupt.
    if (hadc->Init.ContinuousConvMode == DISABLE && software_start(adc) &&
        (((static_cast<uint32_t>(adc->SQR1) & ADC_SQR1_L) == 0U) ||
         ((static_cast<uint32_t>(adc->CR2) & ADC_CR2_EOCS) == 0U))) {
      __HAL_ADC_DISABLE_IT(hadc, ADC_IT_EOC);
      set_state(hadc, HAL_ADC_STATE_REG_BUSY, 0U);
      if ((hadc->State & HAL_ADC_STATE_INJ_BUSY) == 0U) {
        set_state(hadc, 0U, HAL_ADC_STATE_READY);
      }
    }
    HAL_ADC_ConvCpltCallback(hadc);
    __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_STRT);
  }

  if (((status & ADC_SR_JEOC) != 0U) && ((cr1 & ADC_CR1_JEOCIE) != 0U)) {
    set_state(hadc, 0U, HAL_ADC_STATE_INJ_EOC);
    HAL_ADCEx_InjectedConvCpltCallback(hadc);
    __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_JSTRT | ADC_FLAG_JEOC);
  }

  if (((status & ADC_SR_AWD) != 0U) && ((cr1 & ADC_CR1_AWDIE) != 0U)) {
    set_state(hadc, 0U, HAL_ADC_STATE_AWD1);
    HAL_ADC_LevelOutOfWindowCallback(hadc);
    __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_AWD);
  }

  // An overrun stops the regular scan; the error callback may restart it.
  if (((status & ADC_SR_OVR) != 0U) && ((cr1 & ADC_CR1_OVRIE) != 0U)) {
    hadc->ErrorCode = hadc->ErrorCode | HAL_ADC_ERROR_OVR;
    __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_OVR);
    HAL_ADC_ErrorCallback(hadc);
    __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_OVR);
  }
}

} // namespace

// Hot path: with a continuous scan this runs once per conversion, about
// every 544 core cycles, and the result must be read before the next
// conversion ends. SR and CR1 are read once each. The common entry (an end
// of conversion of a continuous scan, nothing else flagged) is served here
// with the fewest instructions before the callback reads DR; anything else
// goes to serve_all, which has the same effects in the same order.
__attribute__((hot)) void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc) {
  ADC_TypeDef *adc = hadc->Instance;
  const uint32_t sr = adc->SR;
  const uint32_t cr1 = adc->CR1;
  constexpr uint32_t kSources = ADC_SR_EOC | ADC_SR_JEOC | ADC_SR_AWD | ADC_SR_OVR;

  if (((sr & kSources) != ADC_SR_EOC) || ((cr1 & ADC_CR1_EOCIE) == 0U) ||
      (hadc->Init.ContinuousConvMode == DISABLE)) [[unlikely]] {
    serve_all(hadc, sr, cr1);
    return;
  }
  // REG_EOC stays set through a continuous scan: the handle is written only
  // the first time (and never while ERROR_INTERNAL is set).
  const uint32_t state = hadc->State;
  if ((state & (HAL_ADC_STATE_ERROR_INTERNAL | HAL_ADC_STATE_REG_EOC)) == 0U) [[unlikely]] {
    hadc->State = state | HAL_ADC_STATE_REG_EOC;
  }
  HAL_ADC_ConvCpltCallback(hadc);
  __HAL_ADC_CLEAR_FLAG(hadc, ADC_FLAG_STRT);
}

__attribute__((weak)) void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_ADC_LevelOutOfWindowCallback(ADC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *) {}
__attribute__((weak)) void HAL_ADCEx_InjectedConvCpltCallback(ADC_HandleTypeDef *) {}

uint32_t HAL_ADC_GetState(ADC_HandleTypeDef *hadc) { return hadc->State; }

uint32_t HAL_ADC_GetError(ADC_HandleTypeDef *hadc) { return hadc->ErrorCode; }
