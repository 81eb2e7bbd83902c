/*
 * Timers: time base, input capture, clock source and the interrupt path.
 */
#ifndef STM32F4XX_HAL_TIM_H
#define STM32F4XX_HAL_TIM_H

#include "stm32f4xx_hal_def.h"
#include "stm32f4xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes a hardware timer to the driver and to its callers: settings structures, a handle that
   ties them to the register block, and named constants that are mostly register bits already in
   position. A caller fills the handle's Instance and Init, initialises the timer, configures a
   channel or clock source, then starts it. Events come back through the interrupt handler and its
   callbacks, with Channel naming the one being served. The macros work directly on the registers
   or on the state fields in the handle, so the two can drift apart if a register is changed
   without the matching state. */
typedef struct {
  uint32_t Prescaler;         /* counter clock = timer clock / (Prescaler + 1) */
  uint32_t CounterMode;       /* TIM_COUNTERMODE_x */
  uint32_t Period;            /* auto-reload value */
  uint32_t ClockDivision;     /* TIM_CLOCKDIVISION_x: input filter sampling clock */
  uint32_t RepetitionCounter; /* advanced timers: overflows per update event, less one */
  uint32_t AutoReloadPreload; /* TIM_AUTORELOAD_PRELOAD_x */
} TIM_Base_InitTypeDef;

/* The values come from the TIM_OCx and TIM_OCNx constants, which are laid out for channel 1; for
   another channel they have to be shifted to that channel's field. */
typedef struct {
  uint32_t OCMode;
  uint32_t Pulse;
  uint32_t OCPolarity;
  uint32_t OCNPolarity;
  uint32_t OCFastMode;
  uint32_t OCIdleState;
  uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
  uint32_t ICPolarity;  /* TIM_ICPOLARITY_x */
  uint32_t ICSelection; /* TIM_ICSELECTION_x */
  uint32_t ICPrescaler; /* TIM_ICPSC_DIVx */
  uint32_t ICFilter;    /* 0 to 15 */
} TIM_IC_InitTypeDef;

typedef struct {
  /* Zero is not a neutral value here: TIM_CLOCKSOURCE_ITR0 is 0, so a zeroed structure selects
     another timer's trigger and not the internal clock. */
  uint32_t ClockSource; /* TIM_CLOCKSOURCE_x */
  /* INVERTED and NONINVERTED describe the external trigger pin (an SMCR bit), while RISING,
     FALLING and BOTHEDGE describe the timer inputs (CCER bits). Pick from the group that matches
     ClockSource. */
  uint32_t ClockPolarity;
  uint32_t ClockPrescaler;
  uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

/* The trigger output lets this timer drive other timers or peripherals; it is set through
   HAL_TIMEx_MasterConfigSynchronization. */
typedef struct {
  uint32_t MasterOutputTrigger; /* TIM_TRGO_x */
  uint32_t MasterSlaveMode;     /* TIM_MASTERSLAVEMODE_x */
} TIM_MasterConfigTypeDef;

/* Describes how the counter reacts to a trigger: SlaveMode takes a TIM_SLAVEMODE_x value and
   InputTrigger a TIM_TS_x value, both of which are fields of SMCR. */
typedef struct {
  uint32_t SlaveMode;
  uint32_t InputTrigger;
  uint32_t TriggerPolarity;
  uint32_t TriggerPrescaler;
  uint32_t TriggerFilter;
} TIM_SlaveConfigTypeDef;

/* The fixed underlying type keeps a state to one byte. RESET is 0, so a handle in zeroed storage
   reads as not yet initialised. */
typedef enum : uint8_t {
  HAL_TIM_STATE_RESET = 0x00U,
  HAL_TIM_STATE_READY = 0x01U,
  HAL_TIM_STATE_BUSY = 0x02U,
  HAL_TIM_STATE_TIMEOUT = 0x03U,
  HAL_TIM_STATE_ERROR = 0x04U
} HAL_TIM_StateTypeDef;

/* Kept per channel, apart from the timer's own state, so that one channel can be busy while
   another is still free to start. */
typedef enum : uint8_t {
  HAL_TIM_CHANNEL_STATE_RESET = 0x00U,
  HAL_TIM_CHANNEL_STATE_READY = 0x01U,
  HAL_TIM_CHANNEL_STATE_BUSY = 0x02U
} HAL_TIM_ChannelStateTypeDef;

typedef enum : uint8_t {
  HAL_DMA_BURST_STATE_RESET = 0x00U,
  HAL_DMA_BURST_STATE_READY = 0x01U,
  HAL_DMA_BURST_STATE_BUSY = 0x02U
} HAL_TIM_DMABurstStateTypeDef;

/* The channel being served while a callback runs. */
typedef enum : uint8_t {
  /* These are one bit per channel and differ from the TIM_CHANNEL_x offsets. Channel 3 is 0x04
     here but TIM_CHANNEL_3 is 0x08, which is the value of HAL_TIM_ACTIVE_CHANNEL_4, so mixing the
     two sets picks the wrong channel. */
  HAL_TIM_ACTIVE_CHANNEL_1 = 0x01U,
  HAL_TIM_ACTIVE_CHANNEL_2 = 0x02U,
  HAL_TIM_ACTIVE_CHANNEL_3 = 0x04U,
  HAL_TIM_ACTIVE_CHANNEL_4 = 0x08U,
  HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00U
} HAL_TIM_ActiveChannel;

/* One handle stands for one timer and is passed to the driver calls by pointer. It has to outlive
   the timer's activity, because the interrupt path works on the same object. */
typedef struct __TIM_HandleTypeDef {
  TIM_TypeDef *Instance;
  /* Holds the requested time base. __HAL_TIM_SET_AUTORELOAD keeps Period in step with ARR, whereas
     __HAL_TIM_SET_PRESCALER writes the register and leaves Prescaler here as it was. */
  TIM_Base_InitTypeDef Init;
  HAL_TIM_ActiveChannel Channel;
  /* One slot for each kind of DMA request a timer can raise: update, four capture/compare,
     commutation and trigger. */
  DMA_HandleTypeDef *hdma[7];
  HAL_LockTypeDef Lock;
  /* The state fields are volatile because interrupt code and the main program may both work with
     them. */
  __IO HAL_TIM_StateTypeDef State;
  __IO HAL_TIM_ChannelStateTypeDef ChannelState[4];
  /* Has four entries so that the same channel index works as for ChannelState, although
     complementary enable bits exist for channels 1 to 3 alone. */
  __IO HAL_TIM_ChannelStateTypeDef ChannelNState[4];
  __IO HAL_TIM_DMABurstStateTypeDef DMABurstState;
} TIM_HandleTypeDef;

/* Up and down counting use the direction bit, the centre-aligned modes the CMS field. The three
   centre-aligned modes count alike and differ in whether compare flags are set while counting
   down, up or both ways. */
#define TIM_COUNTERMODE_UP 0x00000000U
#define TIM_COUNTERMODE_DOWN TIM_CR1_DIR
#define TIM_COUNTERMODE_CENTERALIGNED1 TIM_CR1_CMS_0
#define TIM_COUNTERMODE_CENTERALIGNED2 TIM_CR1_CMS_1
#define TIM_COUNTERMODE_CENTERALIGNED3 TIM_CR1_CMS

#define TIM_CLOCKDIVISION_DIV1 0x00000000U
#define TIM_CLOCKDIVISION_DIV2 TIM_CR1_CKD_0
#define TIM_CLOCKDIVISION_DIV4 TIM_CR1_CKD_1

/* With preload enabled a new ARR value waits for the next update event. Without it the value acts
   at once, so an up-counter at 500 whose period drops to 100 has already passed the limit and runs
   on to its full range before it wraps. */
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE

#define TIM_TS_ITR0 0x00000000U
#define TIM_TS_ITR1 TIM_SMCR_TS_0
#define TIM_TS_ITR2 TIM_SMCR_TS_1
#define TIM_TS_ITR3 (TIM_SMCR_TS_0 | TIM_SMCR_TS_1)
#define TIM_TS_TI1F_ED TIM_SMCR_TS_2
#define TIM_TS_TI1FP1 (TIM_SMCR_TS_0 | TIM_SMCR_TS_2)
#define TIM_TS_TI2FP2 (TIM_SMCR_TS_1 | TIM_SMCR_TS_2)
#define TIM_TS_ETRF TIM_SMCR_TS
/* A marker outside the TS field. Zero could not serve as "no trigger", since it already means
   TIM_TS_ITR0. */
#define TIM_TS_NONE 0x0000FFFFU

/* The list mixes two encodings. INTERNAL and ETRMODE2 borrow prescaler bits as distinct tags,
   while the other sources are TIM_TS_x values that can go straight into the trigger selection
   field. */
#define TIM_CLOCKSOURCE_INTERNAL TIM_SMCR_ETPS_0
#define TIM_CLOCKSOURCE_ETRMODE1 TIM_TS_ETRF
#define TIM_CLOCKSOURCE_ETRMODE2 TIM_SMCR_ETPS_1
#define TIM_CLOCKSOURCE_TI1ED TIM_TS_TI1F_ED
#define TIM_CLOCKSOURCE_TI1 TIM_TS_TI1FP1
#define TIM_CLOCKSOURCE_TI2 TIM_TS_TI2FP2
#define TIM_CLOCKSOURCE_ITR0 TIM_TS_ITR0
#define TIM_CLOCKSOURCE_ITR1 TIM_TS_ITR1
#define TIM_CLOCKSOURCE_ITR2 TIM_TS_ITR2
#define TIM_CLOCKSOURCE_ITR3 TIM_TS_ITR3

#define TIM_CLOCKPOLARITY_INVERTED TIM_SMCR_ETP
#define TIM_CLOCKPOLARITY_NONINVERTED 0x00000000U
#define TIM_CLOCKPOLARITY_RISING 0x00000000U
#define TIM_CLOCKPOLARITY_FALLING TIM_CCER_CC1P
#define TIM_CLOCKPOLARITY_BOTHEDGE (TIM_CCER_CC1P | TIM_CCER_CC1NP)
/* Divides the external trigger signal before it reaches the counter. DIV2 has the same number as
   TIM_CLOCKSOURCE_INTERNAL, so the meaning depends on which structure field holds it. */
#define TIM_CLOCKPRESCALER_DIV1 0x00000000U
#define TIM_CLOCKPRESCALER_DIV2 TIM_SMCR_ETPS_0
#define TIM_CLOCKPRESCALER_DIV4 TIM_SMCR_ETPS_1
#define TIM_CLOCKPRESCALER_DIV8 TIM_SMCR_ETPS

/* RESET restarts the counter on a trigger, GATED counts while the trigger is high, TRIGGER starts
   the counter without stopping it again, and EXTERNAL1 counts the trigger's rising edges. */
#define TIM_SLAVEMODE_DISABLE 0x00000000U
#define TIM_SLAVEMODE_RESET TIM_SMCR_SMS_2
#define TIM_SLAVEMODE_GATED (TIM_SMCR_SMS_2 | TIM_SMCR_SMS_0)
#define TIM_SLAVEMODE_TRIGGER (TIM_SMCR_SMS_2 | TIM_SMCR_SMS_1)
#define TIM_SLAVEMODE_EXTERNAL1 (TIM_SMCR_SMS_2 | TIM_SMCR_SMS_1 | TIM_SMCR_SMS_0)

/* Selects what appears on the trigger output. With UPDATE, a slave timer clocked from it counts
   this timer's overflows and so works as a longer counter. */
#define TIM_TRGO_RESET 0x00000000U
#define TIM_TRGO_ENABLE TIM_CR2_MMS_0
#define TIM_TRGO_UPDATE TIM_CR2_MMS_1
#define TIM_TRGO_OC1 (TIM_CR2_MMS_1 | TIM_CR2_MMS_0)
#define TIM_TRGO_OC1REF TIM_CR2_MMS_2
#define TIM_TRGO_OC2REF (TIM_CR2_MMS_2 | TIM_CR2_MMS_0)
#define TIM_TRGO_OC3REF (TIM_CR2_MMS_2 | TIM_CR2_MMS_1)
#define TIM_TRGO_OC4REF (TIM_CR2_MMS_2 | TIM_CR2_MMS_1 | TIM_CR2_MMS_0)

/* Delays this timer's reaction to its own trigger input so that it and the timers it drives start
   together. */
#define TIM_MASTERSLAVEMODE_ENABLE TIM_SMCR_MSM
#define TIM_MASTERSLAVEMODE_DISABLE 0x00000000U

/* The bits are those of channel 1. Shifting by the channel constant moves them: CC1P is bit 1, and
   shifted by TIM_CHANNEL_3 (8) it becomes bit 9, which is CC3P. */
#define TIM_INPUTCHANNELPOLARITY_RISING 0x00000000U
#define TIM_INPUTCHANNELPOLARITY_FALLING TIM_CCER_CC1P
#define TIM_INPUTCHANNELPOLARITY_BOTHEDGE (TIM_CCER_CC1P | TIM_CCER_CC1NP)
#define TIM_ICPOLARITY_RISING TIM_INPUTCHANNELPOLARITY_RISING
#define TIM_ICPOLARITY_FALLING TIM_INPUTCHANNELPOLARITY_FALLING
#define TIM_ICPOLARITY_BOTHEDGE TIM_INPUTCHANNELPOLARITY_BOTHEDGE

/* None of the input selections is 0, because a zero in this field makes the channel an output. */
#define TIM_ICSELECTION_DIRECTTI TIM_CCMR1_CC1S_0   /* TIx to ICx */
#define TIM_ICSELECTION_INDIRECTTI TIM_CCMR1_CC1S_1 /* the neighbour's TI */
#define TIM_ICSELECTION_TRC TIM_CCMR1_CC1S

/* Captures once per 1, 2, 4 or 8 detected edges. With DIV8 the difference between two successive
   captures spans eight signal periods, so the divisor must be included when a frequency is
   computed. */
#define TIM_ICPSC_DIV1 0x00000000U
#define TIM_ICPSC_DIV2 TIM_CCMR1_IC1PSC_0
#define TIM_ICPSC_DIV4 TIM_CCMR1_IC1PSC_1
#define TIM_ICPSC_DIV8 TIM_CCMR1_IC1PSC

/* Values of the three-bit output mode field at channel 1's position. PWM1 is active while an
   up-counter is below the compare value, and PWM2 is the inverse. */
#define TIM_OCMODE_TIMING 0x00000000U
#define TIM_OCMODE_ACTIVE TIM_CCMR1_OC1M_0
#define TIM_OCMODE_INACTIVE TIM_CCMR1_OC1M_1
#define TIM_OCMODE_TOGGLE (TIM_CCMR1_OC1M_1 | TIM_CCMR1_OC1M_0)
#define TIM_OCMODE_PWM1 (TIM_CCMR1_OC1M_2 | TIM_CCMR1_OC1M_1)
#define TIM_OCMODE_PWM2 (TIM_CCMR1_OC1M_2 | TIM_CCMR1_OC1M_1 | TIM_CCMR1_OC1M_0)
#define TIM_OCMODE_FORCED_ACTIVE (TIM_CCMR1_OC1M_2 | TIM_CCMR1_OC1M_0)
#define TIM_OCMODE_FORCED_INACTIVE TIM_CCMR1_OC1M_2
#define TIM_OCPOLARITY_HIGH 0x00000000U
#define TIM_OCPOLARITY_LOW TIM_CCER_CC1P
#define TIM_OCNPOLARITY_HIGH 0x00000000U
#define TIM_OCNPOLARITY_LOW TIM_CCER_CC1NP
#define TIM_OCFAST_DISABLE 0x00000000U
#define TIM_OCFAST_ENABLE TIM_CCMR1_OC1FE
#define TIM_OCIDLESTATE_SET TIM_CR2_OIS1
#define TIM_OCIDLESTATE_RESET 0x00000000U
#define TIM_OCNIDLESTATE_SET TIM_CR2_OIS1N
#define TIM_OCNIDLESTATE_RESET 0x00000000U

/* A channel is the bit offset of its fields in CCER. */
#define TIM_CHANNEL_1 0x00000000U
#define TIM_CHANNEL_2 0x00000004U
#define TIM_CHANNEL_3 0x00000008U
#define TIM_CHANNEL_4 0x0000000CU
/* Not a bit offset like the others. The state macros would turn it into index (0x3C >> 2) & 3 = 3,
   which is channel 4, so use the SET_ALL macros to reach the whole set. */
#define TIM_CHANNEL_ALL 0x0000003CU

/* Enable bits for channel 1, to be shifted by the channel constant: TIM_CCxN_ENABLE shifted by
   TIM_CHANNEL_2 is 4 << 4 = 0x40, the complementary enable of channel 2. */
#define TIM_CCx_ENABLE 0x00000001U
#define TIM_CCx_DISABLE 0x00000000U
#define TIM_CCxN_ENABLE 0x00000004U
#define TIM_CCxN_DISABLE 0x00000000U

/* An interrupt's enable bit in DIER sits at the same position as its flag in SR.
   __HAL_TIM_CLEAR_IT depends on this when it applies these masks to SR. */
#define TIM_IT_UPDATE TIM_DIER_UIE
#define TIM_IT_CC1 TIM_DIER_CC1IE
#define TIM_IT_CC2 TIM_DIER_CC2IE
#define TIM_IT_CC3 TIM_DIER_CC3IE
#define TIM_IT_CC4 TIM_DIER_CC4IE
#define TIM_IT_COM TIM_DIER_COMIE
#define TIM_IT_TRIGGER TIM_DIER_TIE
#define TIM_IT_BREAK TIM_DIER_BIE

#define TIM_FLAG_UPDATE TIM_SR_UIF
#define TIM_FLAG_CC1 TIM_SR_CC1IF
#define TIM_FLAG_CC2 TIM_SR_CC2IF
#define TIM_FLAG_CC3 TIM_SR_CC3IF
#define TIM_FLAG_CC4 TIM_SR_CC4IF
#define TIM_FLAG_COM TIM_SR_COMIF
#define TIM_FLAG_TRIGGER TIM_SR_TIF
#define TIM_FLAG_BREAK TIM_SR_BIF
/* Overcapture: a new capture arrived while the previous one was still flagged, so the earlier
   value has been overwritten. These flags have no interrupt enable of their own. */
#define TIM_FLAG_CC1OF TIM_SR_CC1OF
#define TIM_FLAG_CC2OF TIM_SR_CC2OF
#define TIM_FLAG_CC3OF TIM_SR_CC3OF
#define TIM_FLAG_CC4OF TIM_SR_CC4OF

/* Bits for the event generation register, which raise an event by software. UPDATE also restarts
   the counter and loads the buffered prescaler. */
#define TIM_EVENTSOURCE_UPDATE TIM_EGR_UG
#define TIM_EVENTSOURCE_CC1 TIM_EGR_CC1G
#define TIM_EVENTSOURCE_CC2 TIM_EGR_CC2G
#define TIM_EVENTSOURCE_CC3 TIM_EGR_CC3G
#define TIM_EVENTSOURCE_CC4 TIM_EGR_CC4G
#define TIM_EVENTSOURCE_COM TIM_EGR_COMG
#define TIM_EVENTSOURCE_TRIGGER TIM_EGR_TG
#define TIM_EVENTSOURCE_BREAK TIM_EGR_BG

/* Marks the handle as uninitialised without touching the hardware, the lock or the active channel.
   The do/while form makes the expansion one statement, so it can stand in an unbraced if. */
#define __HAL_TIM_RESET_HANDLE_STATE(__HANDLE__)                                                   \
  do {                                                                                             \
    (__HANDLE__)->State = HAL_TIM_STATE_RESET;                                                     \
    for (uint32_t ch_ = 0U; ch_ < 4U; ch_++) {                                                     \
      (__HANDLE__)->ChannelState[ch_] = HAL_TIM_CHANNEL_STATE_RESET;                               \
      (__HANDLE__)->ChannelNState[ch_] = HAL_TIM_CHANNEL_STATE_RESET;                              \
    }                                                                                              \
    (__HANDLE__)->DMABurstState = HAL_DMA_BURST_STATE_RESET;                                       \
  } while (0U)

#define __HAL_TIM_ENABLE(__HANDLE__) SET_BIT((__HANDLE__)->Instance->CR1, TIM_CR1_CEN)
/* The counter is stopped only once no channel, normal or complementary, is enabled. */
#define __HAL_TIM_DISABLE(__HANDLE__)                                                              \
  do {                                                                                             \
    if (((__HANDLE__)->Instance->CCER &                                                            \
         (TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC3E | TIM_CCER_CC4E)) == 0U) {                 \
      if (((__HANDLE__)->Instance->CCER & (TIM_CCER_CC1NE | TIM_CCER_CC2NE | TIM_CCER_CC3NE)) ==   \
          0U) {                                                                                    \
        CLEAR_BIT((__HANDLE__)->Instance->CR1, TIM_CR1_CEN);                                       \
      }                                                                                            \
    }                                                                                              \
  } while (0U)
#define __HAL_TIM_ENABLE_IT(__HANDLE__, __INTERRUPT__)                                             \
  SET_BIT((__HANDLE__)->Instance->DIER, (__INTERRUPT__))
/* The flag in SR is still set by the hardware while its interrupt is disabled. Clear it before
   enabling the interrupt again, or an old event is served at once. */
#define __HAL_TIM_DISABLE_IT(__HANDLE__, __INTERRUPT__)                                            \
  CLEAR_BIT((__HANDLE__)->Instance->DIER, (__INTERRUPT__))
/* True when all the given bits are set, so a combined mask does not test for any one of them. */
#define __HAL_TIM_GET_FLAG(__HANDLE__, __FLAG__)                                                   \
  (((__HANDLE__)->Instance->SR & (__FLAG__)) == (__FLAG__))
/* Status flags are cleared by writing 0; the bits written as 1 are untouched. */
#define __HAL_TIM_CLEAR_FLAG(__HANDLE__, __FLAG__) ((__HANDLE__)->Instance->SR = ~(__FLAG__))
/* Reports whether the interrupt is enabled, not whether it has occurred. A handler needs this
   together with the flag, because flags are also raised for disabled sources. */
#define __HAL_TIM_GET_IT_SOURCE(__HANDLE__, __INTERRUPT__)                                         \
  ((((__HANDLE__)->Instance->DIER & (__INTERRUPT__)) == (__INTERRUPT__)) ? SET : RESET)
/* A plain write is used because a read-modify-write could wipe out a flag the hardware raised in
   between. For TIM_IT_CC2, bit 2, the value written is 0xFFFFFFFB. */
#define __HAL_TIM_CLEAR_IT(__HANDLE__, __INTERRUPT__)                                              \
  ((__HANDLE__)->Instance->SR = ~(__INTERRUPT__))
#define __HAL_TIM_SET_COUNTER(__HANDLE__, __COUNTER__) ((__HANDLE__)->Instance->CNT = (__COUNTER__))
#define __HAL_TIM_GET_COUNTER(__HANDLE__) ((__HANDLE__)->Instance->CNT)
/* The prescaler register is buffered, so the counter keeps its old rate until the next update
   event. */
#define __HAL_TIM_SET_PRESCALER(__HANDLE__, __PRESC__) ((__HANDLE__)->Instance->PSC = (__PRESC__))
/* Updates the copy in Init as well, so that later period arithmetic sees the value in use. The
   argument is evaluated twice and must have no side effects. */
#define __HAL_TIM_SET_AUTORELOAD(__HANDLE__, __AUTORELOAD__)                                       \
  do {                                                                                             \
    (__HANDLE__)->Instance->ARR = (__AUTORELOAD__);                                                \
    (__HANDLE__)->Init.Period = (__AUTORELOAD__);                                                  \
  } while (0U)
#define __HAL_TIM_GET_AUTORELOAD(__HANDLE__) ((__HANDLE__)->Instance->ARR)
#define __HAL_TIM_SET_COMPARE(__HANDLE__, __CHANNEL__, __COMPARE__)                                \
  (*TIM_CCRx_(__HANDLE__, __CHANNEL__) = (__COMPARE__))
#define __HAL_TIM_GET_COMPARE(__HANDLE__, __CHANNEL__) (*TIM_CCRx_(__HANDLE__, __CHANNEL__))

/* The capture/compare register of a channel. */
static inline reg32_t *TIM_CCRx_(TIM_HandleTypeDef *htim, uint32_t channel) {
  /* Returns the register's address so that one helper serves both the read and the write macro. */
  switch (channel) {
  case TIM_CHANNEL_1:
    return &htim->Instance->CCR1;
  case TIM_CHANNEL_2:
    return &htim->Instance->CCR2;
  case TIM_CHANNEL_3:
    return &htim->Instance->CCR3;
  /* Channel 4 shares this branch with unknown values, so a wrong channel number reaches CCR4.
     HAL_TIM_ReadCapturedValue returns 0 in that case instead. */
  default:
    return &htim->Instance->CCR4;
  }
}

/* Channel state per channel constant (channel / 4 is the index). */
#define TIM_CHANNEL_STATE_GET(__HANDLE__, __CHANNEL__)                                             \
  ((__HANDLE__)->ChannelState[((__CHANNEL__) >> 2U) & 3U])
/* Channel constants are multiples of four, so TIM_CHANNEL_3, 0x08, shifts down to index 2. The
   mask keeps the index within the array for other values too. */
#define TIM_CHANNEL_STATE_SET(__HANDLE__, __CHANNEL__, __CHANNEL_STATE__)                          \
  ((__HANDLE__)->ChannelState[((__CHANNEL__) >> 2U) & 3U] = (__CHANNEL_STATE__))
/* Covers the normal outputs and inputs; the complementary channels have their own macro and are
   not changed here. */
#define TIM_CHANNEL_STATE_SET_ALL(__HANDLE__, __CHANNEL_STATE__)                                   \
  do {                                                                                             \
    for (uint32_t ch_ = 0U; ch_ < 4U; ch_++) {                                                     \
      (__HANDLE__)->ChannelState[ch_] = (__CHANNEL_STATE__);                                       \
    }                                                                                              \
  } while (0U)
#define TIM_CHANNEL_N_STATE_GET(__HANDLE__, __CHANNEL__)                                           \
  ((__HANDLE__)->ChannelNState[((__CHANNEL__) >> 2U) & 3U])
#define TIM_CHANNEL_N_STATE_SET(__HANDLE__, __CHANNEL__, __CHANNEL_STATE__)                        \
  ((__HANDLE__)->ChannelNState[((__CHANNEL__) >> 2U) & 3U] = (__CHANNEL_STATE__))
#define TIM_CHANNEL_N_STATE_SET_ALL(__HANDLE__, __CHANNEL_STATE__)                                 \
  do {                                                                                             \
    for (uint32_t ch_ = 0U; ch_ < 4U; ch_++) {                                                     \
      (__HANDLE__)->ChannelNState[ch_] = (__CHANNEL_STATE__);                                      \
    }                                                                                              \
  } while (0U)

/* Time base */
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_DeInit(TIM_HandleTypeDef *htim);
/* By HAL convention this hook does the board's part of initialisation, such as clocks, pins and
   interrupt priority, with the DeInit hook undoing it. */
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspDeInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim);

/* Input capture */
HAL_StatusTypeDef HAL_TIM_IC_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_IC_DeInit(TIM_HandleTypeDef *htim);
void HAL_TIM_IC_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_IC_MspDeInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_IC_Start(TIM_HandleTypeDef *htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_IC_Stop(TIM_HandleTypeDef *htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_IC_Start_IT(TIM_HandleTypeDef *htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_IC_Stop_IT(TIM_HandleTypeDef *htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_IC_ConfigChannel(TIM_HandleTypeDef *htim, TIM_IC_InitTypeDef *sConfig,
                                           uint32_t Channel);

/* Output compare and PWM: low-level callbacks only; this system has no outputs on a timer. */
void HAL_TIM_OC_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_OC_MspDeInit(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_MspDeInit(TIM_HandleTypeDef *htim);

/* Control */
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                                            TIM_ClockConfigTypeDef *sClockSourceConfig);
/* Inline: the capture callback calls it with a constant channel on the
   interrupt path, which then comes down to one register read. */
static inline uint32_t HAL_TIM_ReadCapturedValue(TIM_HandleTypeDef *htim, uint32_t Channel) {
  /* Reading the register in capture mode also clears that channel's capture flag, so test the flag
     before taking the value. */
  switch (Channel) {
  case TIM_CHANNEL_1:
    return htim->Instance->CCR1;
  case TIM_CHANNEL_2:
    return htim->Instance->CCR2;
  case TIM_CHANNEL_3:
    return htim->Instance->CCR3;
  case TIM_CHANNEL_4:
    return htim->Instance->CCR4;
  /* A wrong channel gives 0, which a caller cannot tell from a genuine capture at count 0. */
  default:
    return 0U;
  }
}
HAL_StatusTypeDef HAL_TIM_GenerateEvent(TIM_HandleTypeDef *htim, uint32_t EventSource);

/* Interrupt path */
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef *htim);
/* Shared by the timers and their channels, and run in interrupt context. Check Instance and
   Channel to find the source, and keep the work short. */
void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_PulseFinishedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_TriggerCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_ErrorCallback(TIM_HandleTypeDef *htim);

/* State */
HAL_TIM_StateTypeDef HAL_TIM_Base_GetState(TIM_HandleTypeDef *htim);
HAL_TIM_StateTypeDef HAL_TIM_IC_GetState(TIM_HandleTypeDef *htim);
HAL_TIM_ActiveChannel HAL_TIM_GetActiveChannel(TIM_HandleTypeDef *htim);
HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef *htim, uint32_t Channel);

/* Shared by the extended module. */
void TIM_Base_SetConfig(TIM_TypeDef *TIMx, TIM_Base_InitTypeDef *Structure);
/* ChannelState takes TIM_CCx_ENABLE or TIM_CCx_DISABLE, not the similarly named
   HAL_TIM_ChannelStateTypeDef values, in which 1 means READY. */
void TIM_CCxChannelCmd(TIM_TypeDef *TIMx, uint32_t Channel, uint32_t ChannelState);

#ifdef __cplusplus
}
#endif

#include "stm32f4xx_hal_tim_ex.h"

#endif /* STM32F4XX_HAL_TIM_H */
