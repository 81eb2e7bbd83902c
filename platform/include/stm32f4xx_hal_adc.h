/*
 * Analog-to-digital converter: regular-group scan, channel sequence,
 * interrupt-driven conversion.
 */
#ifndef STM32F4XX_HAL_ADC_H
#define STM32F4XX_HAL_ADC_H

#include "stm32f4xx_hal_def.h"
#include "stm32f4xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Settings for a whole converter, filled in before HAL_ADC_Init. Fields whose comment names a
   macro family take those macros rather than plain numbers, because most of the macros are
   register bit patterns already in position. */
typedef struct {
  uint32_t ClockPrescaler; /* ADC_CLOCK_SYNC_PCLK_DIVx, common to all ADCs */
  uint32_t Resolution;     /* ADC_RESOLUTION_xB */
  uint32_t DataAlign;      /* ADC_DATAALIGN_RIGHT or _LEFT */
  uint32_t ScanConvMode;   /* ENABLE: a start converts the whole sequence */
  uint32_t EOCSelection;   /* ADC_EOC_SINGLE_CONV, ADC_EOC_SEQ_CONV, ADC_EOC_SINGLE_SEQ_CONV */
  FunctionalState ContinuousConvMode;
  uint32_t NbrOfConversion; /* regular sequence length, 1 to 16 */
  FunctionalState DiscontinuousConvMode;
  /* Length of one burst in discontinuous mode, so it matters just when DiscontinuousConvMode is
     enabled. The hardware accepts 1 to 8: a sequence of 6 with a burst of 2 needs three triggers
     to complete. */
  uint32_t NbrOfDiscConversion;
  uint32_t ExternalTrigConv;     /* ADC_EXTERNALTRIGCONV_x or ADC_SOFTWARE_START */
  uint32_t ExternalTrigConvEdge; /* ADC_EXTERNALTRIGCONVEDGE_x */
  FunctionalState DMAContinuousRequests;
} ADC_InitTypeDef;

/* Places one channel at one position of the regular sequence, so a sequence of three channels
   takes three HAL_ADC_ConfigChannel calls with ranks 1, 2 and 3. Init.NbrOfConversion has to cover
   the highest rank in use. The hardware keeps the sampling time per channel, not per rank, so a
   channel listed at two ranks has a single time, the last one set. */
typedef struct {
  uint32_t Channel;      /* ADC_CHANNEL_x */
  uint32_t Rank;         /* 1 to 16 */
  uint32_t SamplingTime; /* ADC_SAMPLETIME_xCYCLES */
  uint32_t Offset;       /* unused on this family */
} ADC_ChannelConfTypeDef;

typedef struct {
  uint32_t WatchdogMode;
  uint32_t HighThreshold;
  uint32_t LowThreshold;
  uint32_t Channel;
  FunctionalState ITMode;
  uint32_t WatchdogNumber;
} ADC_AnalogWDGConfTypeDef;

/* Handle states: bit fields, several may be set at once. */
#define HAL_ADC_STATE_RESET 0x00000000U
/* Test these with a mask, not with ==: a converter that is ready and holds a finished regular
   result reads 0x201 (READY | REG_EOC). The reset state is zero and has no bit to mask, so that
   one is compared as a whole. */
#define HAL_ADC_STATE_READY 0x00000001U
#define HAL_ADC_STATE_BUSY_INTERNAL 0x00000002U
#define HAL_ADC_STATE_TIMEOUT 0x00000004U
#define HAL_ADC_STATE_ERROR_INTERNAL 0x00000010U
#define HAL_ADC_STATE_ERROR_CONFIG 0x00000020U
#define HAL_ADC_STATE_ERROR_DMA 0x00000040U
#define HAL_ADC_STATE_REG_BUSY 0x00000100U
#define HAL_ADC_STATE_REG_EOC 0x00000200U
#define HAL_ADC_STATE_REG_OVR 0x00000400U
#define HAL_ADC_STATE_INJ_BUSY 0x00001000U
#define HAL_ADC_STATE_INJ_EOC 0x00002000U
#define HAL_ADC_STATE_AWD1 0x00010000U
#define HAL_ADC_STATE_AWD2 0x00020000U
#define HAL_ADC_STATE_AWD3 0x00040000U
#define HAL_ADC_STATE_MULTIMODE_SLAVE 0x00100000U

/* One handle per converter, shared between the calling code and the interrupt handler, which is
   why State and ErrorCode are volatile. Instance has to point at the register block before use,
   since the macros below go through it. Lock is the field that __HAL_LOCK tests; a caller that
   finds it taken returns HAL_BUSY. */
typedef struct __ADC_HandleTypeDef {
  ADC_TypeDef *Instance;
  ADC_InitTypeDef Init;
  __IO uint32_t NbrOfCurrentConversionRank;
  DMA_HandleTypeDef *DMA_Handle;
  HAL_LockTypeDef Lock;
  __IO uint32_t State;     /* HAL_ADC_STATE_x bits */
  __IO uint32_t ErrorCode; /* HAL_ADC_ERROR_x bits */
} ADC_HandleTypeDef;

/* Error bits add up: an overrun together with a DMA error reads 0x06, so test the single bits. */
#define HAL_ADC_ERROR_NONE 0x00U
#define HAL_ADC_ERROR_INTERNAL 0x01U
#define HAL_ADC_ERROR_OVR 0x02U
#define HAL_ADC_ERROR_DMA 0x04U

/* The two-bit prescaler field n divides PCLK2 by 2 x (n + 1). From an 84 MHz PCLK2, DIV2 would
   give 42 MHz, above the converter's 36 MHz limit, while DIV4 gives 21 MHz. */
#define ADC_CLOCK_SYNC_PCLK_DIV2 0x00000000U
#define ADC_CLOCK_SYNC_PCLK_DIV4 ADC_CCR_ADCPRE_0
#define ADC_CLOCK_SYNC_PCLK_DIV6 ADC_CCR_ADCPRE_1
#define ADC_CLOCK_SYNC_PCLK_DIV8 ADC_CCR_ADCPRE

/* Fewer bits convert faster, at one ADC clock per bit on top of the sampling time. Full scale
   changes too: 4095, 1023, 255 and 63 when right-aligned, so scaling code has to follow this
   choice. */
#define ADC_RESOLUTION_12B 0x00000000U
#define ADC_RESOLUTION_10B ADC_CR1_RES_0
#define ADC_RESOLUTION_8B ADC_CR1_RES_1
#define ADC_RESOLUTION_6B ADC_CR1_RES

/* With NONE the external trigger is off, whatever source is selected below; the other values pick
   the edge, and both field bits together mean either edge. */
#define ADC_EXTERNALTRIGCONVEDGE_NONE 0x00000000U
#define ADC_EXTERNALTRIGCONVEDGE_RISING ADC_CR2_EXTEN_0
#define ADC_EXTERNALTRIGCONVEDGE_FALLING ADC_CR2_EXTEN_1
#define ADC_EXTERNALTRIGCONVEDGE_RISINGFALLING ADC_CR2_EXTEN

/* The source is a 4-bit code in the trigger-select field: T2_TRGO is 0110, T3_TRGO is 1000. Timer
   1 channel 1 is code 0, so a zero-filled init structure names that source and not a software
   start; set ADC_SOFTWARE_START explicitly. */
#define ADC_EXTERNALTRIGCONV_T1_CC1 0x00000000U
#define ADC_EXTERNALTRIGCONV_T1_CC2 ADC_CR2_EXTSEL_0
#define ADC_EXTERNALTRIGCONV_T1_CC3 ADC_CR2_EXTSEL_1
#define ADC_EXTERNALTRIGCONV_T2_CC2 (ADC_CR2_EXTSEL_1 | ADC_CR2_EXTSEL_0)
#define ADC_EXTERNALTRIGCONV_T2_CC3 ADC_CR2_EXTSEL_2
#define ADC_EXTERNALTRIGCONV_T2_CC4 (ADC_CR2_EXTSEL_2 | ADC_CR2_EXTSEL_0)
#define ADC_EXTERNALTRIGCONV_T2_TRGO (ADC_CR2_EXTSEL_2 | ADC_CR2_EXTSEL_1)
#define ADC_EXTERNALTRIGCONV_T3_CC1 (ADC_CR2_EXTSEL_2 | ADC_CR2_EXTSEL_1 | ADC_CR2_EXTSEL_0)
#define ADC_EXTERNALTRIGCONV_T3_TRGO ADC_CR2_EXTSEL_3
#define ADC_EXTERNALTRIGCONV_T4_CC4 (ADC_CR2_EXTSEL_3 | ADC_CR2_EXTSEL_0)
#define ADC_EXTERNALTRIGCONV_T5_CC1 (ADC_CR2_EXTSEL_3 | ADC_CR2_EXTSEL_1)
#define ADC_EXTERNALTRIGCONV_T5_CC2 (ADC_CR2_EXTSEL_3 | ADC_CR2_EXTSEL_1 | ADC_CR2_EXTSEL_0)
#define ADC_EXTERNALTRIGCONV_T5_CC3 (ADC_CR2_EXTSEL_3 | ADC_CR2_EXTSEL_2)
#define ADC_EXTERNALTRIGCONV_T8_CC1 (ADC_CR2_EXTSEL_3 | ADC_CR2_EXTSEL_2 | ADC_CR2_EXTSEL_0)
#define ADC_EXTERNALTRIGCONV_T8_TRGO (ADC_CR2_EXTSEL_3 | ADC_CR2_EXTSEL_2 | ADC_CR2_EXTSEL_1)
#define ADC_EXTERNALTRIGCONV_Ext_IT11 ADC_CR2_EXTSEL
/* Outside the trigger-select field: conversions start only by software. */
#define ADC_SOFTWARE_START (ADC_CR2_EXTSEL + 1U)

/* Left alignment moves a 12-bit result to bits 15 to 4, so 0xABC is read as 0xABC0; code that uses
   the value as a count has to shift it back. */
#define ADC_DATAALIGN_RIGHT 0x00000000U
#define ADC_DATAALIGN_LEFT ADC_CR2_ALIGN

#define ADC_CHANNEL_0 0x00000000U
#define ADC_CHANNEL_1 0x00000001U
#define ADC_CHANNEL_2 0x00000002U
#define ADC_CHANNEL_3 0x00000003U
#define ADC_CHANNEL_4 0x00000004U
#define ADC_CHANNEL_5 0x00000005U
#define ADC_CHANNEL_6 0x00000006U
#define ADC_CHANNEL_7 0x00000007U
#define ADC_CHANNEL_8 0x00000008U
#define ADC_CHANNEL_9 0x00000009U
#define ADC_CHANNEL_10 0x0000000AU
#define ADC_CHANNEL_11 0x0000000BU
#define ADC_CHANNEL_12 0x0000000CU
#define ADC_CHANNEL_13 0x0000000DU
#define ADC_CHANNEL_14 0x0000000EU
#define ADC_CHANNEL_15 0x0000000FU
#define ADC_CHANNEL_16 0x00000010U
#define ADC_CHANNEL_17 0x00000011U
#define ADC_CHANNEL_18 0x00000012U
/* Internal sources, wired to ADC1 on the STM32F405/407, so they can't be read through ADC2 or
   ADC3. */
#define ADC_CHANNEL_TEMPSENSOR ADC_CHANNEL_16
#define ADC_CHANNEL_VREFINT ADC_CHANNEL_17
#define ADC_CHANNEL_VBAT ADC_CHANNEL_18

/* These are 3-bit field codes, not cycle counts. A 12-bit conversion takes the sampling time plus
   12 clocks: 15 clocks at the shortest setting, 492 at the longest. The temperature sensor needs
   about 10 us of sampling; at a 21 MHz ADC clock that is 210 clocks, which just the 480-cycle
   setting reaches. */
#define ADC_SAMPLETIME_3CYCLES 0x00000000U
#define ADC_SAMPLETIME_15CYCLES 0x00000001U
#define ADC_SAMPLETIME_28CYCLES 0x00000002U
#define ADC_SAMPLETIME_56CYCLES 0x00000003U
#define ADC_SAMPLETIME_84CYCLES 0x00000004U
#define ADC_SAMPLETIME_112CYCLES 0x00000005U
#define ADC_SAMPLETIME_144CYCLES 0x00000006U
#define ADC_SAMPLETIME_480CYCLES 0x00000007U

/* Decides when the end-of-conversion flag rises. In a scan without DMA the results share one data
   register, so the flag has to rise after each conversion (SINGLE_CONV); with SEQ_CONV the earlier
   ranks are overwritten before the flag shows. */
#define ADC_EOC_SEQ_CONV 0x00000000U
#define ADC_EOC_SINGLE_CONV 0x00000001U
#define ADC_EOC_SINGLE_SEQ_CONV 0x00000002U

#define ADC_AWD_EVENT 0x00000001U
#define ADC_OVR_EVENT 0x00000002U

#define ADC_FLAG_AWD ADC_SR_AWD
#define ADC_FLAG_EOC ADC_SR_EOC
#define ADC_FLAG_JEOC ADC_SR_JEOC
#define ADC_FLAG_JSTRT ADC_SR_JSTRT
#define ADC_FLAG_STRT ADC_SR_STRT
#define ADC_FLAG_OVR ADC_SR_OVR

/* Enable bits in CR1, at other positions than the matching status flags in SR. Use these with the
   _IT macros and ADC_FLAG_x with the _FLAG macros; mixing them tests the wrong bit. */
#define ADC_IT_EOC ADC_CR1_EOCIE
#define ADC_IT_AWD ADC_CR1_AWDIE
#define ADC_IT_JEOC ADC_CR1_JEOCIE
#define ADC_IT_OVR ADC_CR1_OVRIE

#define ADC_ALL_CHANNELS 0x00000001U
#define ADC_REGULAR_CHANNELS 0x00000002U
#define ADC_INJECTED_CHANNELS 0x00000003U

/* Power-up settling time of the converter, and of the temperature sensor. */
#define ADC_STAB_DELAY_US 3U
#define ADC_TEMPSENSOR_DELAY_US 10U

#define __HAL_ADC_RESET_HANDLE_STATE(__HANDLE__) ((__HANDLE__)->State = HAL_ADC_STATE_RESET)
/* Powers the converter up. Wait ADC_STAB_DELAY_US before starting a conversion, or the first
   result is unreliable. This is a read-modify-write of CR2, so an interrupt that changes CR2 in
   between would lose its change. */
#define __HAL_ADC_ENABLE(__HANDLE__) SET_BIT((__HANDLE__)->Instance->CR2, ADC_CR2_ADON)
#define __HAL_ADC_DISABLE(__HANDLE__) CLEAR_BIT((__HANDLE__)->Instance->CR2, ADC_CR2_ADON)
#define __HAL_ADC_ENABLE_IT(__HANDLE__, __INTERRUPT__)                                             \
  SET_BIT((__HANDLE__)->Instance->CR1, (__INTERRUPT__))
#define __HAL_ADC_DISABLE_IT(__HANDLE__, __INTERRUPT__)                                            \
  CLEAR_BIT((__HANDLE__)->Instance->CR1, (__INTERRUPT__))
/* True when all the bits passed are set: for ADC_IT_EOC | ADC_IT_OVR both interrupts must be
   enabled. Ask for one at a time to learn which is on. */
#define __HAL_ADC_GET_IT_SOURCE(__HANDLE__, __INTERRUPT__)                                         \
  (((__HANDLE__)->Instance->CR1 & (__INTERRUPT__)) == (__INTERRUPT__))
/* Status flags are cleared by writing 0; the bits written as 1 are untouched. */
#define __HAL_ADC_CLEAR_FLAG(__HANDLE__, __FLAG__) ((__HANDLE__)->Instance->SR = ~(__FLAG__))
/* Reading the data register clears the end-of-conversion flag in hardware, so test that flag
   before fetching the result. */
#define __HAL_ADC_GET_FLAG(__HANDLE__, __FLAG__)                                                   \
  ((((__HANDLE__)->Instance->SR) & (__FLAG__)) == (__FLAG__))

/* The converter is set up first, then HAL_ADC_ConfigChannel fills the ranks, and a start comes
   last. The Msp callbacks are the place for board-specific clocks, pins and interrupt enables. */
HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_DeInit(ADC_HandleTypeDef *hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);
void HAL_ADC_MspDeInit(ADC_HandleTypeDef *hadc);

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout);
HAL_StatusTypeDef HAL_ADC_Start_IT(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_Stop_IT(ADC_HandleTypeDef *hadc);
/* Call this from the ADC interrupt vector. ADC1, ADC2 and ADC3 share that vector, so with several
   converters in use it has to run once for each handle. */
void HAL_ADC_IRQHandler(ADC_HandleTypeDef *hadc);
/* Inline: the conversion-complete callback reads the result with it on the
   interrupt's hot path, once per conversion. */
static inline uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc) { return hadc->Instance->DR; }

/* These callbacks run in interrupt context, so keep them short and don't wait in them. With one
   function serving several converters, compare hadc->Instance to tell them apart. */
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_ConvHalfCpltCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_LevelOutOfWindowCallback(ADC_HandleTypeDef *hadc);
void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc);
void HAL_ADCEx_InjectedConvCpltCallback(ADC_HandleTypeDef *hadc);

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig);

uint32_t HAL_ADC_GetState(ADC_HandleTypeDef *hadc);
uint32_t HAL_ADC_GetError(ADC_HandleTypeDef *hadc);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_ADC_H */
