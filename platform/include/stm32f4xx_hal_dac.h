/*
 * Digital-to-analog converter: two 12-bit channels.
 */
#ifndef STM32F4XX_HAL_DAC_H
#define STM32F4XX_HAL_DAC_H

#include "stm32f4xx_hal_def.h"
#include "stm32f4xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plain values, not bits as in the ADC handle: TIMEOUT (3) would also match a mask of READY |
   BUSY, so compare with ==. */
typedef enum : uint8_t {
  HAL_DAC_STATE_RESET = 0x00U,
  HAL_DAC_STATE_READY = 0x01U,
  HAL_DAC_STATE_BUSY = 0x02U,
  HAL_DAC_STATE_TIMEOUT = 0x03U,
  HAL_DAC_STATE_ERROR = 0x04U
} HAL_DAC_StateTypeDef;

/* Both channels share one State, one Lock and one ErrorCode. While an operation on one channel
   holds the lock, a locked operation on the other returns HAL_BUSY, even though the outputs are
   independent. */
typedef struct __DAC_HandleTypeDef {
  DAC_TypeDef *Instance;
  __IO HAL_DAC_StateTypeDef State;
  HAL_LockTypeDef Lock;
  DMA_HandleTypeDef *DMA_Handle1;
  DMA_HandleTypeDef *DMA_Handle2;
  __IO uint32_t ErrorCode;
} DAC_HandleTypeDef;

/* Both fields hold channel 1 bit patterns, whichever channel is being configured; the Channel
   argument of HAL_DAC_ConfigChannel supplies the shift. A zero-filled structure means no trigger
   and the output buffer on. */
typedef struct {
  uint32_t DAC_Trigger;      /* DAC_TRIGGER_x */
  uint32_t DAC_OutputBuffer; /* DAC_OUTPUTBUFFER_ENABLE or _DISABLE */
} DAC_ChannelConfTypeDef;

/* Bits that add up: underruns on both channels read 0x03. */
#define HAL_DAC_ERROR_NONE 0x00U
#define HAL_DAC_ERROR_DMAUNDERRUNCH1 0x01U
#define HAL_DAC_ERROR_DMAUNDERRUNCH2 0x02U
#define HAL_DAC_ERROR_DMA 0x04U
#define HAL_DAC_ERROR_TIMEOUT 0x08U

/* Triggers, in channel 1 positions; channel 2 uses the same bits 16 higher. */
#define DAC_TRIGGER_NONE                                                                           \
  0x00000000U /* data holding register reaches the output one APB1 clock later */
/* Each of these joins the trigger enable bit with a 3-bit source code: T2_TRGO is code 4, EXT_IT9
   is 6, software is 7. Timer 6 is code 0, so its macro is the enable bit alone. */
#define DAC_TRIGGER_T2_TRGO (DAC_CR_TSEL1_2 | DAC_CR_TEN1)
#define DAC_TRIGGER_T4_TRGO (DAC_CR_TSEL1_2 | DAC_CR_TSEL1_0 | DAC_CR_TEN1)
#define DAC_TRIGGER_T5_TRGO (DAC_CR_TSEL1_1 | DAC_CR_TSEL1_0 | DAC_CR_TEN1)
#define DAC_TRIGGER_T6_TRGO DAC_CR_TEN1
#define DAC_TRIGGER_T7_TRGO (DAC_CR_TSEL1_1 | DAC_CR_TEN1)
#define DAC_TRIGGER_T8_TRGO (DAC_CR_TSEL1_0 | DAC_CR_TEN1)
#define DAC_TRIGGER_EXT_IT9 (DAC_CR_TSEL1_2 | DAC_CR_TSEL1_1 | DAC_CR_TEN1)
#define DAC_TRIGGER_SOFTWARE (DAC_CR_TSEL1 | DAC_CR_TEN1)

/* The hardware bit switches the buffer off, hence enable is zero and disable is the set bit. */
#define DAC_OUTPUTBUFFER_ENABLE 0x00000000U
#define DAC_OUTPUTBUFFER_DISABLE DAC_CR_BOFF1

/* A channel is the bit offset of its fields in CR. */
#define DAC_CHANNEL_1 0x00000000U
/* 16 serves as the channel's name and as its shift: DAC_CR_EN1 is bit 0, and moved up by 16 it
   becomes the enable bit of channel 2. */
#define DAC_CHANNEL_2 0x00000010U

/* Not field codes but byte offsets between holding registers. They are added to the base offsets
   below, so the alignment picks which register is written. */
#define DAC_ALIGN_12B_R 0x00000000U
#define DAC_ALIGN_12B_L 0x00000004U
#define DAC_ALIGN_8B_R 0x00000008U

#define DAC_FLAG_DMAUDR1 DAC_SR_DMAUDR1
#define DAC_FLAG_DMAUDR2 DAC_SR_DMAUDR2
#define DAC_IT_DMAUDR1 DAC_CR_DMAUDRIE1
#define DAC_IT_DMAUDR2 DAC_CR_DMAUDRIE2

#define DAC_WAVE_NONE 0x00000000U
#define DAC_WAVE_NOISE DAC_CR_WAVE1_0
#define DAC_WAVE_TRIANGLE DAC_CR_WAVE1_1

/* Offsets of the data holding registers from the DAC base, per alignment. */
#define DAC_DHR12R1_ALIGNMENT(__ALIGNMENT__) (0x00000008U + (__ALIGNMENT__))
/* Channel 2 registers follow those of channel 1: 12-bit right at 0x14, 12-bit left at 0x18, 8-bit
   at 0x1C. */
#define DAC_DHR12R2_ALIGNMENT(__ALIGNMENT__) (0x00000014U + (__ALIGNMENT__))
/* The dual registers take both channels in one write, so the two outputs can change together. */
#define DAC_DHR12RD_ALIGNMENT(__ALIGNMENT__) (0x00000020U + (__ALIGNMENT__))

#define __HAL_DAC_RESET_HANDLE_STATE(__HANDLE__) ((__HANDLE__)->State = HAL_DAC_STATE_RESET)
/* Masking with 0x10 limits the shift to 0 or 16, so the result is the enable bit of channel 1 or
   channel 2 and the other channel keeps running. */
#define __HAL_DAC_ENABLE(__HANDLE__, __DAC_Channel__)                                              \
  SET_BIT((__HANDLE__)->Instance->CR, (DAC_CR_EN1 << ((__DAC_Channel__)&0x10U)))
#define __HAL_DAC_DISABLE(__HANDLE__, __DAC_Channel__)                                             \
  CLEAR_BIT((__HANDLE__)->Instance->CR, (DAC_CR_EN1 << ((__DAC_Channel__)&0x10U)))
#define __HAL_DAC_ENABLE_IT(__HANDLE__, __INTERRUPT__)                                             \
  SET_BIT((__HANDLE__)->Instance->CR, (__INTERRUPT__))
#define __HAL_DAC_DISABLE_IT(__HANDLE__, __INTERRUPT__)                                            \
  CLEAR_BIT((__HANDLE__)->Instance->CR, (__INTERRUPT__))
#define __HAL_DAC_GET_IT_SOURCE(__HANDLE__, __INTERRUPT__)                                         \
  (((__HANDLE__)->Instance->CR & (__INTERRUPT__)) == (__INTERRUPT__))
#define __HAL_DAC_GET_FLAG(__HANDLE__, __FLAG__)                                                   \
  ((((__HANDLE__)->Instance->SR) & (__FLAG__)) == (__FLAG__))
/* Underrun flags are cleared by writing 1. */
#define __HAL_DAC_CLEAR_FLAG(__HANDLE__, __FLAG__) ((__HANDLE__)->Instance->SR = (__FLAG__))

HAL_StatusTypeDef HAL_DAC_Init(DAC_HandleTypeDef *hdac);
HAL_StatusTypeDef HAL_DAC_DeInit(DAC_HandleTypeDef *hdac);
void HAL_DAC_MspInit(DAC_HandleTypeDef *hdac);
void HAL_DAC_MspDeInit(DAC_HandleTypeDef *hdac);

HAL_StatusTypeDef HAL_DAC_Start(DAC_HandleTypeDef *hdac, uint32_t Channel);
HAL_StatusTypeDef HAL_DAC_Stop(DAC_HandleTypeDef *hdac, uint32_t Channel);
void HAL_DAC_IRQHandler(DAC_HandleTypeDef *hdac);
/* Data must suit the alignment: full scale is 0xFFF for 12-bit right, 0xFFF0 for 12-bit left and
   0xFF for 8-bit. If the channel has a trigger, the value waits in the holding register until that
   trigger arrives. */
HAL_StatusTypeDef HAL_DAC_SetValue(DAC_HandleTypeDef *hdac, uint32_t Channel, uint32_t Alignment,
                                   uint32_t Data);
uint32_t HAL_DAC_GetValue(DAC_HandleTypeDef *hdac, uint32_t Channel);
HAL_StatusTypeDef HAL_DAC_ConfigChannel(DAC_HandleTypeDef *hdac, DAC_ChannelConfTypeDef *sConfig,
                                        uint32_t Channel);

/* Channel 1 and channel 2 events have separate callbacks, and those for channel 2 carry the DACEx
   prefix. */
void HAL_DAC_ConvCpltCallbackCh1(DAC_HandleTypeDef *hdac);
void HAL_DAC_ConvHalfCpltCallbackCh1(DAC_HandleTypeDef *hdac);
void HAL_DAC_ErrorCallbackCh1(DAC_HandleTypeDef *hdac);
void HAL_DAC_DMAUnderrunCallbackCh1(DAC_HandleTypeDef *hdac);
void HAL_DACEx_ConvCpltCallbackCh2(DAC_HandleTypeDef *hdac);
void HAL_DACEx_ConvHalfCpltCallbackCh2(DAC_HandleTypeDef *hdac);
void HAL_DACEx_ErrorCallbackCh2(DAC_HandleTypeDef *hdac);
void HAL_DACEx_DMAUnderrunCallbackCh2(DAC_HandleTypeDef *hdac);

HAL_DAC_StateTypeDef HAL_DAC_GetState(DAC_HandleTypeDef *hdac);
uint32_t HAL_DAC_GetError(DAC_HandleTypeDef *hdac);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_DAC_H */
