// Timers: time base, input capture, clock source and the interrupt path.
#include "stm32f4xx_hal.h"

namespace {

// Input stage of a channel: source selection, filter and edge. The channel
// is disabled while its mode is changed (CCxS is writable only then).
struct InputStage {
  reg32_t TIM_TypeDef::*ccmr; // CCMR1 or CCMR2
  uint32_t ccmr_shift;        // 0 or 8 within that register
  uint32_t ccer_shift;        // 0, 4, 8, 12
};

InputStage input_stage(uint32_t channel) {
  switch (channel) {
  case TIM_CHANNEL_1:
    return {&TIM_TypeDef::CCMR1, 0U, 0U};
  case TIM_CHANNEL_2:
    return {&TIM_TypeDef::CCMR1, 8U, 4U};
  case TIM_CHANNEL_3:
    return {&TIM_TypeDef::CCMR2, 0U, 8U};
  default:
    return {&TIM_TypeDef::CCMR2, 8U, 12U};
  }
}

void ti_set_config(TIM_TypeDef *tim, uint32_t channel, uint32_t polarity, uint32_t selection,
                   uint32_t filter) {
  const InputStage stage = input_stage(channel);
  CLEAR_BIT(tim->CCER, TIM_CCER_CC1E << stage.ccer_shift);
  reg32_t &ccmr = tim->*stage.ccmr;
  uint32_t mode = ccmr;
  mode &= ~((TIM_CCMR1_CC1S | TIM_CCMR1_IC1F) << stage.ccmr_shift);
  mode |= ((selection & TIM_CCMR1_CC1S) | ((filter << TIM_CCMR1_IC1F_Pos) & TIM_CCMR1_IC1F))
          << stage.ccmr_shift;
  uint32_t ccer = tim->CCER;
  ccer &= ~((TIM_CCER_CC1P | TIM_CCER_CC1NP) << stage.ccer_shift);
  ccer |= (polarity & (TIM_CCER_CC1P | TIM_CCER_CC1NP)) << stage.ccer_shift;
  ccmr = mode;
  tim->CCER = ccer;
}

void set_input_prescaler(TIM_TypeDef *tim, uint32_t channel, uint32_t prescaler) {
  const InputStage stage = input_stage(channel);
  reg32_t &ccmr = tim->*stage.ccmr;
  MODIFY_REG(ccmr, TIM_CCMR1_IC1PSC << stage.ccmr_shift, prescaler << stage.ccmr_shift);
}

// Slave mode "external clock 1" fed by trigger input `source`.
void select_trigger_clock(TIM_TypeDef *tim, uint32_t source) {
  uint32_t smcr = tim->SMCR;
  smcr &= ~TIM_SMCR_TS;
  smcr |= source | TIM_SLAVEMODE_EXTERNAL1;
  tim->SMCR = smcr;
}

void etr_set_config(TIM_TypeDef *tim, uint32_t prescaler, uint32_t polarity, uint32_t filter) {
  uint32_t smcr = tim->SMCR;
  smcr &= ~(TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE | TIM_SMCR_ETP);
  smcr |= prescaler | polarity | ((filter << TIM_SMCR_ETF_Pos) & TIM_SMCR_ETF);
  tim->SMCR = smcr;
}

uint32_t it_of_channel(uint32_t channel) {
  switch (channel) {
  case TIM_CHANNEL_1:
    return TIM_IT_CC1;
  case TIM_CHANNEL_2:
    return TIM_IT_CC2;
  case TIM_CHANNEL_3:
    return TIM_IT_CC3;
  case TIM_CHANNEL_4:
    return TIM_IT_CC4;
  default:
    return 0U;
  }
}

bool channel_valid(uint32_t channel) {
  return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2 || channel == TIM_CHANNEL_3 ||
         channel == TIM_CHANNEL_4;
}

// In trigger mode the slave controller starts the counter, not software.
void start_counter(TIM_HandleTypeDef *htim) {
  if (IS_TIM_SLAVE_INSTANCE(htim->Instance)) {
    const uint32_t sms = static_cast<uint32_t>(htim->Instance->SMCR) & TIM_SMCR_SMS;
    if (sms != TIM_SLAVEMODE_TRIGGER) {
      __HAL_TIM_ENABLE(htim);
    }
  } else {
    __HAL_TIM_ENABLE(htim);
  }
}

void init_states_ready(TIM_HandleTypeDef *htim) {
  htim->DMABurstState = HAL_DMA_BURST_STATE_READY;
  TIM_CHANNEL_STATE_SET_ALL(htim, HAL_TIM_CHANNEL_STATE_READY);
  TIM_CHANNEL_N_STATE_SET_ALL(htim, HAL_TIM_CHANNEL_STATE_READY);
  htim->State = HAL_TIM_STATE_READY;
}

void deinit_states(TIM_HandleTypeDef *htim) {
  htim->DMABurstState = HAL_DMA_BURST_STATE_RESET;
  TIM_CHANNEL_STATE_SET_ALL(htim, HAL_TIM_CHANNEL_STATE_RESET);
  TIM_CHANNEL_N_STATE_SET_ALL(htim, HAL_TIM_CHANNEL_STATE_RESET);
  htim->State = HAL_TIM_STATE_RESET;
}

// A plain event source of the interrupt: flag and enable at the same bit.
bool take_event(TIM_TypeDef *tim, uint32_t flag) {
  if ((static_cast<uint32_t>(tim->SR) & flag) == 0U) return false;
  if ((static_cast<uint32_t>(tim->DIER) & flag) == 0U) return false;
  tim->SR = ~flag;
  return true;
}

// Update, break, trigger and commutation: each on a fresh read of SR.
__attribute__((noinline, cold)) void serve_events(TIM_HandleTypeDef *htim) {
  TIM_TypeDef *tim = htim->Instance;
  if (take_event(tim, TIM_FLAG_UPDATE)) {
    HAL_TIM_PeriodElapsedCallback(htim);
  }
  if (take_event(tim, TIM_FLAG_BREAK)) {
    HAL_TIMEx_BreakCallback(htim);
  }
  if (take_event(tim, TIM_FLAG_TRIGGER)) {
    HAL_TIM_TriggerCallback(htim);
  }
  if (take_event(tim, TIM_FLAG_COM)) {
    HAL_TIMEx_CommutCallback(htim);
  }
}

} // namespace

// Counter direction and alignment, clock division, auto-reload preload,
// period, prescaler and repetition counter; the update event then loads the
// preloaded prescaler and clears the counter.
void TIM_Base_SetConfig(TIM_TypeDef *TIMx, TIM_Base_InitTypeDef *Structure) {
  uint32_t cr1 = TIMx->CR1;
  if (IS_TIM_COUNTER_MODE_SELECT_INSTANCE(TIMx)) {
    cr1 &= ~(TIM_CR1_DIR | TIM_CR1_CMS);
    cr1 |= Structure->CounterMode;
  }
  if (IS_TIM_CLOCK_DIVISION_INSTANCE(TIMx)) {
    cr1 &= ~TIM_CR1_CKD;
    cr1 |= Structure->ClockDivision;
  }
  cr1 &= ~TIM_CR1_ARPE;
  cr1 |= Structure->AutoReloadPreload;
  TIMx->CR1 = cr1;
  TIMx->ARR = Structure->Period;
  TIMx->PSC = Structure->Prescaler;
  if (IS_TIM_REPETITION_COUNTER_INSTANCE(TIMx)) {
    TIMx->RCR = Structure->RepetitionCounter;
  }
  TIMx->EGR = TIM_EGR_UG;
}

void TIM_CCxChannelCmd(TIM_TypeDef *TIMx, uint32_t Channel, uint32_t ChannelState) {
  const uint32_t shift = Channel & 0x1FU;
  uint32_t ccer = TIMx->CCER;
  ccer &= ~(TIM_CCER_CC1E << shift);
  ccer |= ChannelState << shift;
  TIMx->CCER = ccer;
}

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_Base_MspInit(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_Base_SetConfig(htim->Instance, &htim->Init);
  init_states_ready(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_DeInit(TIM_HandleTypeDef *htim) {
  htim->State = HAL_TIM_STATE_BUSY;
  __HAL_TIM_DISABLE(htim);
  HAL_TIM_Base_MspDeInit(htim);
  deinit_states(htim);
  __HAL_UNLOCK(htim);
  return HAL_OK;
}

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_Base_MspDeInit(TIM_HandleTypeDef *) {}

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim) {
  if (htim->State != HAL_TIM_STATE_READY) {
    return HAL_ERROR;
  }
  htim->State = HAL_TIM_STATE_BUSY;
  start_counter(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim) {
  __HAL_TIM_DISABLE(htim);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim) {
  if (htim->State != HAL_TIM_STATE_READY) {
    return HAL_ERROR;
  }
  htim->State = HAL_TIM_STATE_BUSY;
  __HAL_TIM_ENABLE_IT(htim, TIM_IT_UPDATE);
  start_counter(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim) {
  __HAL_TIM_DISABLE_IT(htim, TIM_IT_UPDATE);
  __HAL_TIM_DISABLE(htim);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

// Programs the time base again; the low-level callback runs only from the
// reset state, so a handle already set up by HAL_TIM_Base_Init gets none.
HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef *htim) {
  if (htim == nullptr) {
    return HAL_ERROR;
  }
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    HAL_TIM_IC_MspInit(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_Base_SetConfig(htim->Instance, &htim->Init);
  init_states_ready(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_IC_DeInit(TIM_HandleTypeDef *htim) {
  htim->State = HAL_TIM_STATE_BUSY;
  __HAL_TIM_DISABLE(htim);
  HAL_TIM_IC_MspDeInit(htim);
  deinit_states(htim);
  __HAL_UNLOCK(htim);
  return HAL_OK;
}

__attribute__((weak)) void HAL_TIM_IC_MspInit(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_IC_MspDeInit(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_OC_MspInit(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_OC_MspDeInit(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_PWM_MspDeInit(TIM_HandleTypeDef *) {}

namespace {

HAL_StatusTypeDef ic_start(TIM_HandleTypeDef *htim, uint32_t Channel, bool with_interrupt) {
  if (!channel_valid(Channel)) {
    return HAL_ERROR;
  }
  if (TIM_CHANNEL_STATE_GET(htim, Channel) != HAL_TIM_CHANNEL_STATE_READY ||
      TIM_CHANNEL_N_STATE_GET(htim, Channel) != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  TIM_CHANNEL_STATE_SET(htim, Channel, HAL_TIM_CHANNEL_STATE_BUSY);
  TIM_CHANNEL_N_STATE_SET(htim, Channel, HAL_TIM_CHANNEL_STATE_BUSY);
  if (with_interrupt) {
    __HAL_TIM_ENABLE_IT(htim, it_of_channel(Channel));
  }
  TIM_CCxChannelCmd(htim->Instance, Channel, TIM_CCx_ENABLE);
  start_counter(htim);
  return HAL_OK;
}

HAL_StatusTypeDef ic_stop(TIM_HandleTypeDef *htim, uint32_t Channel, bool with_interrupt) {
  if (!channel_valid(Channel)) {
    return HAL_ERROR;
  }
  if (with_interrupt) {
    __HAL_TIM_DISABLE_IT(htim, it_of_channel(Channel));
  }
  TIM_CCxChannelCmd(htim->Instance, Channel, TIM_CCx_DISABLE);
  __HAL_TIM_DISABLE(htim);
  TIM_CHANNEL_STATE_SET(htim, Channel, HAL_TIM_CHANNEL_STATE_READY);
  TIM_CHANNEL_N_STATE_SET(htim, Channel, HAL_TIM_CHANNEL_STATE_READY);
  return HAL_OK;
}

} // namespace

HAL_StatusTypeDef HAL_TIM_IC_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
  return ic_start(htim, Channel, false);
}

HAL_StatusTypeDef HAL_TIM_IC_Stop(TIM_HandleTypeDef *htim, uint32_t Channel) {
  return ic_stop(htim, Channel, false);
}

// Capture interrupt, capture enable, then the counter (the first start runs
// it, later ones find it running).
HAL_StatusTypeDef HAL_TIM_IC_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel) {
  return ic_start(htim, Channel, true);
}

HAL_StatusTypeDef HAL_TIM_IC_Stop_IT(TIM_HandleTypeDef *htim, uint32_t Channel) {
  return ic_stop(htim, Channel, true);
}

HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef *htim, TIM_IC_InitTypeDef *sConfig,
                                           uint32_t Channel) {
  __HAL_LOCK(htim);
  HAL_StatusTypeDef status = HAL_OK;
  if (channel_valid(Channel)) {
    ti_set_config(htim->Instance, Channel, sConfig->ICPolarity, sConfig->ICSelection,
                  sConfig->ICFilter);
    set_input_prescaler(htim->Instance, Channel, sConfig->ICPrescaler);
  } else {
    status = HAL_ERROR;
  }
  __HAL_UNLOCK(htim);
  return status;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                                            TIM_ClockConfigTypeDef *sClockSourceConfig) {
  __HAL_LOCK(htim);
  htim->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef *tim = htim->Instance;

  // Slave mode and external trigger off: the internal clock unless a source
  // below says otherwise.
  uint32_t smcr = tim->SMCR;
  smcr &= ~(TIM_SMCR_SMS | TIM_SMCR_TS);
  smcr &= ~(TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE | TIM_SMCR_ETP);
  tim->SMCR = smcr;

  HAL_StatusTypeDef status = HAL_OK;
  switch (sClockSourceConfig->ClockSource) {
  case TIM_CLOCKSOURCE_INTERNAL:
    break;
  case TIM_CLOCKSOURCE_ETRMODE1:
    etr_set_config(tim, sClockSourceConfig->ClockPrescaler, sClockSourceConfig->ClockPolarity,
                   sClockSourceConfig->ClockFilter);
    select_trigger_clock(tim, TIM_TS_ETRF);
    break;
  case TIM_CLOCKSOURCE_ETRMODE2:
    etr_set_config(tim, sClockSourceConfig->ClockPrescaler, sClockSourceConfig->ClockPolarity,
                   sClockSourceConfig->ClockFilter);
    SET_BIT(tim->SMCR, TIM_SMCR_ECE);
    break;
  case TIM_CLOCKSOURCE_TI1:
  case TIM_CLOCKSOURCE_TI1ED:
    ti_set_config(tim, TIM_CHANNEL_1, sClockSourceConfig->ClockPolarity, TIM_ICSELECTION_DIRECTTI,
                  sClockSourceConfig->ClockFilter);
    select_trigger_clock(tim, sClockSourceConfig->ClockSource);
    break;
  case TIM_CLOCKSOURCE_TI2:
    ti_set_config(tim, TIM_CHANNEL_2, sClockSourceConfig->ClockPolarity, TIM_ICSELECTION_DIRECTTI,
                  sClockSourceConfig->ClockFilter);
    select_trigger_clock(tim, TIM_TS_TI2FP2);
    break;
  case TIM_CLOCKSOURCE_ITR0:
  case TIM_CLOCKSOURCE_ITR1:
  case TIM_CLOCKSOURCE_ITR2:
  case TIM_CLOCKSOURCE_ITR3:
    select_trigger_clock(tim, sClockSourceConfig->ClockSource);
    break;
  default:
    status = HAL_ERROR;
    break;
  }
  htim->State = HAL_TIM_STATE_READY;
  __HAL_UNLOCK(htim);
  return status;
}

HAL_StatusTypeDef HAL_TIM_GenerateEvent(TIM_HandleTypeDef *htim, uint32_t EventSource) {
  __HAL_LOCK(htim);
  htim->State = HAL_TIM_STATE_BUSY;
  htim->Instance->EGR = EventSource;
  htim->State = HAL_TIM_STATE_READY;
  __HAL_UNLOCK(htim);
  return HAL_OK;
}

// Channels 1 to 4 in order. SR is read at entry and again after every
// channel served, so an edge captured while an earlier channel's callback ran
// is served in the same entry; a channel whose flag is clear in the latest
// read costs one bit test. The callback sees exactly one channel in
// htim->Channel. The channel's selection bits tell an input (capture) from an
// output. The remaining sources, never enabled on the capture timer, are
// looked at one by one only when one of them is flagged and enabled.
__attribute__((hot)) void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim) {
  TIM_TypeDef *tim = htim->Instance;
  constexpr uint32_t kChannels = TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF;
  constexpr uint32_t kEvents = TIM_SR_UIF | TIM_SR_BIF | TIM_SR_TIF | TIM_SR_COMIF;
  uint32_t sr = tim->SR;
  uint32_t next = TIM_SR_CC1IF; // the first channel not yet looked at
  for (;;) {
    const uint32_t flagged = sr & kChannels & ~(next - 1U);
    if (flagged == 0U) break;
    const uint32_t flag = flagged & (0U - flagged); // the lowest channel still flagged
    next = flag << 1U;
    if ((static_cast<uint32_t>(tim->DIER) & flag) == 0U) continue; // CCxIE sits at CCxIF
    tim->SR = ~flag;
    // CCxIF is bit x; HAL_TIM_ACTIVE_CHANNEL_x is bit x - 1.
    htim->Channel = static_cast<HAL_TIM_ActiveChannel>(flag >> 1U);
    const uint32_t ccmr = (flag < TIM_SR_CC3IF) ? static_cast<uint32_t>(tim->CCMR1)
                                                : static_cast<uint32_t>(tim->CCMR2);
    const uint32_t selection =
        ((flag & (TIM_SR_CC2IF | TIM_SR_CC4IF)) != 0U) ? TIM_CCMR1_CC2S : TIM_CCMR1_CC1S;
    if ((ccmr & selection) != 0U) {
      HAL_TIM_IC_CaptureCallback(htim);
    } else {
      HAL_TIM_OC_DelayElapsedCallback(htim);
      HAL_TIM_PWM_PulseFinishedCallback(htim);
    }
    htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
    sr = tim->SR;
  }
  // UIF rises at every counter wrap and stays up when its interrupt is off:
  // the flags alone do not tell a source to serve.
  if (((sr & kEvents) != 0U) && ((sr & kEvents & static_cast<uint32_t>(tim->DIER)) != 0U))
      [[unlikely]] {
    serve_events(htim);
  }
}

__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_TriggerCallback(TIM_HandleTypeDef *) {}
__attribute__((weak)) void HAL_TIM_ErrorCallback(TIM_HandleTypeDef *) {}

HAL_TIM_StateTypeDef HAL_TIM_Base_GetState(TIM_HandleTypeDef *htim) { return htim->State; }

HAL_TIM_StateTypeDef HAL_TIM_IC_GetState(TIM_HandleTypeDef *htim) { return htim->State; }

HAL_TIM_ActiveChannel HAL_TIM_GetActiveChannel(TIM_HandleTypeDef *htim) { return htim->Channel; }

HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef *htim, uint32_t Channel) {
  return TIM_CHANNEL_STATE_GET(htim, Channel);
}
