/*
 * Vehicle controller: start sequence, control pass, sample collector, pulse
 * capture callback, clock tree and peripheral configuration.
 *
 * The control pass is the only thread of control. It reads the accelerator
 * pedal and the steering sensor through ADC1, derives the throttle command,
 * drives both motor commands on the two DAC channels and mirrors five switch
 * inputs onto their output groups. Everything else happens in interrupt
 * handlers, which meet the control pass only through the volatile variables
 * defined here.
 */
#include "main.h"

namespace {

/* Accelerator pedal: a sample of 75 or less means the pedal is released. */
constexpr unsigned short PEDAL_THRESHOLD = 75U;
/* The pedal change of one pass is divided by this to form the ramp step. No
 * 16-bit change comes near it, so the step is always 0 and the throttle moves
 * only through the clamps and the release below. */
constexpr int32_t RAMP_DIVISOR = 10000000;
/* Pause of every pass with the pedal pressed: paces the loop at ~10 Hz. */
constexpr uint32_t RAMP_WAIT_MS = 100U;

/* Steering centre band, in ADC counts, and the gain that turns the deviation
 * beyond it into a lower command on the outer wheel's drive. */
constexpr int STEER_BAND_LOW = 1800;
constexpr int STEER_BAND_HIGH = 2200;
constexpr double STEER_GAIN = 2.008;

/* Ranks of the ADC1 scan. */
constexpr uint8_t ADC_RANKS = 6U;

} // namespace

extern "C" {

/* Peripheral handles: zero (HAL reset state) until their MX_ function runs. */
ADC_HandleTypeDef hadc1;
DAC_HandleTypeDef hdac;
TIM_HandleTypeDef htim1;
UART_HandleTypeDef huart4;
UART_HandleTypeDef huart2;
USART_HandleTypeDef husart3;

/* Sample set filled by the ADC interrupt; convEnd marks a complete set. */
volatile uint16_t adcVal[6];
volatile uint8_t convEnd;
/* Slot of adcVal that the next conversion goes to; owned by the collector. */
uint8_t cnt;

uint16_t direksiyondeger1;
uint16_t direksiyondeger2;
uint16_t direksiyondeger3;
uint16_t gazdeger;
uint16_t okunandeger5;
uint16_t okunandeger6;

unsigned short ADC_value_first;
unsigned short ADC_value_last;
unsigned short throotle;

volatile uint32_t capture_value_TIM1_CH1;
volatile uint32_t capture_value_TIM1_CH2;
volatile uint32_t capture_value_TIM1_CH3;
volatile uint32_t capture_value_TIM1_CH4;

/* Serial frame receiver state; the receiver itself is USART2_IRQHandler. */
uint8_t Rx_Byte[1];
volatile unsigned int BufferIn[RX_BUFFER_SLOTS];
volatile unsigned int BufferIdx;
const volatile unsigned int Rx_Limit = RX_LAST_SLOT;
volatile unsigned int Paket[RX_BUFFER_SLOTS];
volatile unsigned int Rx_CRC;
volatile unsigned int idex;
volatile unsigned int PaketGeldiFlag;
volatile unsigned int TimeOutRxFlag;
volatile unsigned int TimeOutRxTime;

} // extern "C"

namespace {

/* Pass step 1: these two outputs are held high for the whole run. */
void Hold_Outputs_High(void) {
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_11, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_13, GPIO_PIN_SET);
}

/* Pass step 3: take the newest complete sample set, if one has arrived since
 * the last hand-off. The collector keeps writing meanwhile, so the six values
 * may straddle two scans; each still belongs to its own rank. */
void Sample_Handoff(void) {
  if (convEnd != 1U) {
    return;
  }
  direksiyondeger1 = adcVal[0];
  direksiyondeger2 = adcVal[1];
  direksiyondeger3 = adcVal[2];
  gazdeger = adcVal[3];
  okunandeger5 = adcVal[4];
  okunandeger6 = adcVal[5];
  convEnd = 0U;
}

/* Pass steps 5 and 6: ramp, wait and clamp while the pedal is pressed;
 * release at once when it is not. */
void Throttle_Update(void) {
  if (ADC_value_last > PEDAL_THRESHOLD) {
    if (ADC_value_last >= ADC_value_first) {
      const int32_t rise = static_cast<int32_t>(ADC_value_last) - ADC_value_first;
      throotle = static_cast<unsigned short>(throotle + rise / RAMP_DIVISOR);
      HAL_Delay(RAMP_WAIT_MS);
      if (throotle >= ADC_value_last) {
        throotle = ADC_value_last;
      }
    }
    if (ADC_value_last < ADC_value_first) {
      const int32_t fall = static_cast<int32_t>(ADC_value_first) - ADC_value_last;
      throotle = static_cast<unsigned short>(throotle - fall / RAMP_DIVISOR);
      HAL_Delay(RAMP_WAIT_MS);
      if (throotle <= ADC_value_last) {
        throotle = ADC_value_last;
      }
    }
  }
  if (ADC_value_last <= PEDAL_THRESHOLD) {
    throotle = 0U;
  }
}

/* Pass step 7: both drive commands carry the throttle; steering may then
 * lower one of them. */
void Drive_Outputs_Write(void) {
  if (throotle == 0U) {
    (void)HAL_DAC_SetValue(&hdac, DAC_CHANNEL_1, DAC_ALIGN_12B_R, 0U);
    (void)HAL_DAC_SetValue(&hdac, DAC_CHANNEL_2, DAC_ALIGN_12B_R, 0U);
  }
  if (throotle != 0U) {
    (void)HAL_DAC_SetValue(&hdac, DAC_CHANNEL_1, DAC_ALIGN_12B_R, throotle);
    (void)HAL_DAC_SetValue(&hdac, DAC_CHANNEL_2, DAC_ALIGN_12B_R, throotle);
    (void)hesapla(direksiyondeger2, throotle);
  }
}

/* The input level as it should appear on the outputs that follow it. */
GPIO_PinState Switch_Level(GPIO_TypeDef *port, uint16_t pin) {
  return (HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_SET) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

/* Pass step 8: each switch input is read once and copied to its outputs. */
void Switch_Mirrors(void) {
  GPIO_PinState level = Switch_Level(GPIOB, GPIO_PIN_11);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_6, level);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_12, level);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_7, level);

  level = Switch_Level(GPIOE, GPIO_PIN_6);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_5, level);

  level = Switch_Level(GPIOE, GPIO_PIN_4);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_2, level);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_14, level);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_15, level);

  level = Switch_Level(GPIOE, GPIO_PIN_2);
  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_5, level);

  level = Switch_Level(GPIOB, GPIO_PIN_8);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_7, level);
}

void Control_Pass(void) {
  Hold_Outputs_High();
  ADC_value_first = gazdeger;
  Sample_Handoff();
  ADC_value_last = gazdeger;
  Throttle_Update();
  Drive_Outputs_Write();
  Switch_Mirrors();
}

/* The throttle lowered by the gain times the (negative) distance x beyond
 * the band edge: product and sum in double precision, rounded to float. */
__attribute__((noinline)) float Lowered_Command(int throttle, float x) {
  return static_cast<float>(static_cast<double>(throttle) + static_cast<double>(x) * STEER_GAIN);
}

/* The lowered command, truncated toward zero. A command below 1 (a
 * deviation that eats the whole throttle) is 0, never a wrapped value; the
 * chip's float-to-unsigned conversion saturates the same way. */
uint32_t Dac_Count(float y) { return (y < 1.0F) ? 0U : static_cast<uint32_t>(y); }

} // namespace

extern "C" {

int main(void) {
  (void)HAL_Init();
  SystemClock_Config();

  MX_GPIO_Init();
  MX_DAC_Init();
  MX_TIM1_Init();
  MX_UART4_Init();
  MX_USART2_UART_Init();
  MX_USART3_Init();
  MX_ADC1_Init();

  (void)HAL_ADC_Start_IT(&hadc1);
  /* The receiver reads each byte itself inside the interrupt, so only the
   * receive interrupt is switched on, not a HAL reception. */
  huart2.Instance->CR1 = huart2.Instance->CR1 | USART_CR1_RXNEIE;
  (void)HAL_TIM_IC_Start_IT(&htim1, TIM_CHANNEL_1);
  (void)HAL_TIM_IC_Start_IT(&htim1, TIM_CHANNEL_2);
  (void)HAL_TIM_IC_Start_IT(&htim1, TIM_CHANNEL_3);
  (void)HAL_TIM_IC_Start_IT(&htim1, TIM_CHANNEL_4);
  (void)HAL_DAC_Start(&hdac, DAC_CHANNEL_1);
  (void)HAL_DAC_Start(&hdac, DAC_CHANNEL_2);

  while (1) {
    Control_Pass();
  }
}

/*
 * Steering differential. Read_ADC_1 is the steering sample, Read_ADC_2 the
 * throttle command already on both channels. Beyond the centre band the drive
 * on the side of the deviation is lowered by 2.008 counts per count of
 * deviation. The gain is a double, so the product and the sum are formed in
 * double precision (software routines: the FPU is single precision only) and
 * then rounded to float.
 */
float hesapla(int Read_ADC_1, int Read_ADC_2) {
  float x;
  float y;
  float z = 0.0F; /* steering exactly on a band edge writes nothing */
  float q;

  if (Read_ADC_1 > STEER_BAND_HIGH) {
    x = static_cast<float>(STEER_BAND_HIGH - Read_ADC_1);
    y = Lowered_Command(Read_ADC_2, x);
    z = static_cast<float>(HAL_DAC_SetValue(&hdac, DAC_CHANNEL_1, DAC_ALIGN_12B_R, Dac_Count(y)));
  } else if (Read_ADC_1 < STEER_BAND_LOW) {
    x = static_cast<float>(Read_ADC_1 - STEER_BAND_LOW);
    y = Lowered_Command(Read_ADC_2, x);
    z = static_cast<float>(HAL_DAC_SetValue(&hdac, DAC_CHANNEL_2, DAC_ALIGN_12B_R, Dac_Count(y)));
  } else if (Read_ADC_1 > STEER_BAND_LOW && Read_ADC_1 < STEER_BAND_HIGH) {
    const uint32_t both = static_cast<uint32_t>(Read_ADC_2);
    z = static_cast<float>(HAL_DAC_SetValue(&hdac, DAC_CHANNEL_1, DAC_ALIGN_12B_R, both));
    q = static_cast<float>(HAL_DAC_SetValue(&hdac, DAC_CHANNEL_2, DAC_ALIGN_12B_R, both));
    (void)q;
  }
  return z;
}

/*
 * Analog sample collector: one call per ADC1 end of conversion. Slots follow
 * ranks only by counting deliveries from rank 1.
 */
void HAL_ADC_ConvCpltCallback(ADC_HandleTypeDef *hadc) {
  if (hadc != &hadc1) {
    return;
  }
  const uint32_t result = HAL_ADC_GetValue(hadc);
  const uint8_t slot = cnt;
  cnt = static_cast<uint8_t>(slot + 1U);
  adcVal[slot] = static_cast<uint16_t>(result);
  if (cnt == ADC_RANKS) {
    cnt = 0U;
    convEnd = 1U;
  }
}

/*
 * An overrun stops ADC1's regular scan on this chip, and the control pass
 * would then act on a frozen pedal for ever, throttle included. Restart the
 * scan from rank 1 with the slot counter back at 0, so the slots stay aligned
 * with their ranks. A failed restart leaves the scan stopped, as before.
 */
void HAL_ADC_ErrorCallback(ADC_HandleTypeDef *hadc) {
  if (hadc != &hadc1) {
    return;
  }
  if ((hadc->ErrorCode & HAL_ADC_ERROR_OVR) != 0U) {
    cnt = 0U;
    (void)HAL_ADC_Start_IT(&hadc1);
  }
}

/*
 * Pulse-interval capture: each handled edge publishes the microseconds since
 * the shared TIM1 counter last restarted, then restarts it.
 */
void HAL_TIM_IC_CaptureCallback(TIM_HandleTypeDef *htim) {
  if (htim->Instance != TIM1) {
    return;
  }
  if (htim->Channel == HAL_TIM_ACTIVE_CHANNEL_1) {
    capture_value_TIM1_CH1 = HAL_TIM_ReadCapturedValue(&htim1, TIM_CHANNEL_1);
    __HAL_TIM_SET_COUNTER(&htim1, 0U);
  }
  if (htim->Channel == HAL_TIM_ACTIVE_CHANNEL_2) {
    capture_value_TIM1_CH2 = HAL_TIM_ReadCapturedValue(&htim1, TIM_CHANNEL_2);
    __HAL_TIM_SET_COUNTER(&htim1, 0U);
  }
  if (htim->Channel == HAL_TIM_ACTIVE_CHANNEL_3) {
    capture_value_TIM1_CH3 = HAL_TIM_ReadCapturedValue(&htim1, TIM_CHANNEL_3);
    __HAL_TIM_SET_COUNTER(&htim1, 0U);
  }
  if (htim->Channel == HAL_TIM_ACTIVE_CHANNEL_4) {
    capture_value_TIM1_CH4 = HAL_TIM_ReadCapturedValue(&htim1, TIM_CHANNEL_4);
    __HAL_TIM_SET_COUNTER(&htim1, 0U);
  }
}

/*
 * Clock tree: 8 MHz crystal -> PLL (/4, x168, /2) -> 168 MHz system clock;
 * AHB /1 = 168 MHz, APB1 /4 = 42 MHz, APB2 /2 = 84 MHz. 168 MHz needs voltage
 * scale 1 and five flash wait states.
 */
void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_PWR_VOLTAGESCALING_CONFIG(PWR_REGULATOR_VOLTAGE_SCALE1);

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  RCC_OscInitStruct.HSEState = RCC_HSE_ON;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  RCC_OscInitStruct.PLL.PLLM = 4;
  RCC_OscInitStruct.PLL.PLLN = 168;
  RCC_OscInitStruct.PLL.PLLP = RCC_PLLP_DIV2;
  RCC_OscInitStruct.PLL.PLLQ = 4;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV4;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV2;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_5) != HAL_OK) {
    Error_Handler();
  }
}

/*
 * ADC1: endless six-rank scan at 21 MHz, 56 + 12 cycles per conversion, an
 * end of conversion (and interrupt) after every single conversion.
 */
void MX_ADC1_Init(void) {
  ADC_ChannelConfTypeDef sConfig = {};

  hadc1.Instance = ADC1;
  hadc1.Init.ClockPrescaler = ADC_CLOCK_SYNC_PCLK_DIV4;
  hadc1.Init.Resolution = ADC_RESOLUTION_12B;
  hadc1.Init.ScanConvMode = ENABLE;
  hadc1.Init.ContinuousConvMode = ENABLE;
  hadc1.Init.DiscontinuousConvMode = DISABLE;
  hadc1.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
  hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
  hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
  hadc1.Init.NbrOfConversion = ADC_RANKS;
  hadc1.Init.DMAContinuousRequests = DISABLE;
  hadc1.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
  if (HAL_ADC_Init(&hadc1) != HAL_OK) {
    Error_Handler();
  }

  /* Rank order fixes the slot of each input in adcVal. */
  sConfig.Channel = ADC_CHANNEL_12; /* PC2 */
  sConfig.Rank = 1;
  sConfig.SamplingTime = ADC_SAMPLETIME_56CYCLES;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfig.Channel = ADC_CHANNEL_14; /* PC4, steering */
  sConfig.Rank = 2;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfig.Channel = ADC_CHANNEL_8; /* PB0 */
  sConfig.Rank = 3;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfig.Channel = ADC_CHANNEL_11; /* PC1, accelerator pedal */
  sConfig.Rank = 4;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfig.Channel = ADC_CHANNEL_9; /* PB1 */
  sConfig.Rank = 5;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfig.Channel = ADC_CHANNEL_15; /* PC5 */
  sConfig.Rank = 6;
  if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
    Error_Handler();
  }
}

/* DAC: both drive outputs buffered, no trigger, so a data write reaches the
 * pin one APB1 cycle later. */
void MX_DAC_Init(void) {
  DAC_ChannelConfTypeDef sConfig = {};

  hdac.Instance = DAC;
  if (HAL_DAC_Init(&hdac) != HAL_OK) {
    Error_Handler();
  }

  sConfig.DAC_Trigger = DAC_TRIGGER_NONE;
  sConfig.DAC_OutputBuffer = DAC_OUTPUTBUFFER_ENABLE;
  if (HAL_DAC_ConfigChannel(&hdac, &sConfig, DAC_CHANNEL_1) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_DAC_ConfigChannel(&hdac, &sConfig, DAC_CHANNEL_2) != HAL_OK) {
    Error_Handler();
  }
}

/*
 * TIM1: 168 MHz / (167 + 1) = one count per microsecond over the full 16-bit
 * range; four rising-edge captures. Channel 1 is unfiltered; channels 2 to 4
 * need 8 equal samples at 5.25 MHz before an edge counts.
 */
void MX_TIM1_Init(void) {
  TIM_ClockConfigTypeDef sClockSourceConfig = {};
  TIM_MasterConfigTypeDef sMasterConfig = {};
  TIM_IC_InitTypeDef sConfigIC = {};

  htim1.Instance = TIM1;
  htim1.Init.Prescaler = 167;
  htim1.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim1.Init.Period = 65535;
  htim1.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim1.Init.RepetitionCounter = 0;
  htim1.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim1) != HAL_OK) {
    Error_Handler();
  }
  sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(&htim1, &sClockSourceConfig) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_IC_Init(&htim1) != HAL_OK) {
    Error_Handler();
  }
  sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
  sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(&htim1, &sMasterConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfigIC.ICPolarity = TIM_ICPOLARITY_RISING;
  sConfigIC.ICSelection = TIM_ICSELECTION_DIRECTTI;
  sConfigIC.ICPrescaler = TIM_ICPSC_DIV1;
  sConfigIC.ICFilter = 0;
  if (HAL_TIM_IC_ConfigChannel(&htim1, &sConfigIC, TIM_CHANNEL_1) != HAL_OK) {
    Error_Handler();
  }
  sConfigIC.ICFilter = 15;
  if (HAL_TIM_IC_ConfigChannel(&htim1, &sConfigIC, TIM_CHANNEL_2) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_IC_ConfigChannel(&htim1, &sConfigIC, TIM_CHANNEL_3) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_IC_ConfigChannel(&htim1, &sConfigIC, TIM_CHANNEL_4) != HAL_OK) {
    Error_Handler();
  }
}

/* UART4: 9600 8N1; configured, carries no traffic. */
void MX_UART4_Init(void) {
  huart4.Instance = UART4;
  huart4.Init.BaudRate = 9600;
  huart4.Init.WordLength = UART_WORDLENGTH_8B;
  huart4.Init.StopBits = UART_STOPBITS_1;
  huart4.Init.Parity = UART_PARITY_NONE;
  huart4.Init.Mode = UART_MODE_TX_RX;
  huart4.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart4.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart4) != HAL_OK) {
    Error_Handler();
  }
}

/* USART2: 9600 8N1, the frame input on PA3. */
void MX_USART2_UART_Init(void) {
  huart2.Instance = USART2;
  huart2.Init.BaudRate = 9600;
  huart2.Init.WordLength = UART_WORDLENGTH_8B;
  huart2.Init.StopBits = UART_STOPBITS_1;
  huart2.Init.Parity = UART_PARITY_NONE;
  huart2.Init.Mode = UART_MODE_TX_RX;
  huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart2.Init.OverSampling = UART_OVERSAMPLING_16;
  if (HAL_UART_Init(&huart2) != HAL_OK) {
    Error_Handler();
  }
}

/* USART3: synchronous 9600 8N1, clock master on PC12 resting low, no pulse
 * for the last data bit; configured, carries no traffic. */
void MX_USART3_Init(void) {
  husart3.Instance = USART3;
  husart3.Init.BaudRate = 9600;
  husart3.Init.WordLength = USART_WORDLENGTH_8B;
  husart3.Init.StopBits = USART_STOPBITS_1;
  husart3.Init.Parity = USART_PARITY_NONE;
  husart3.Init.Mode = USART_MODE_TX_RX;
  husart3.Init.CLKPolarity = USART_POLARITY_LOW;
  husart3.Init.CLKPhase = USART_PHASE_1EDGE;
  husart3.Init.CLKLastBit = USART_LASTBIT_DISABLE;
  if (HAL_USART_Init(&husart3) != HAL_OK) {
    Error_Handler();
  }
}

/*
 * Plain digital pins. Every output group gets its low level written before
 * its pins become outputs, so no output ever shows a high pulse at start.
 */
void MX_GPIO_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct = {};

  __HAL_RCC_GPIOE_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOH_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();

  HAL_GPIO_WritePin(GPIOE, GPIO_PIN_5 | GPIO_PIN_7 | GPIO_PIN_12, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_9 | GPIO_PIN_11 | GPIO_PIN_13, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_7 | GPIO_PIN_15, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB,
                    GPIO_PIN_5 | GPIO_PIN_7 | GPIO_PIN_12 | GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15,
                    GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOD, GPIO_PIN_0 | GPIO_PIN_2 | GPIO_PIN_6 | GPIO_PIN_10 | GPIO_PIN_11,
                    GPIO_PIN_RESET);

  /* PE2, PE4, PE6: switches; PE8, PE10, PE15: spare. No pull: the switch
   * circuit sets the level. */
  GPIO_InitStruct.Pin =
      GPIO_PIN_2 | GPIO_PIN_4 | GPIO_PIN_6 | GPIO_PIN_8 | GPIO_PIN_10 | GPIO_PIN_15;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOE, &GPIO_InitStruct);

  /* PE5 follows PE2; PE7, PE12 spare. */
  GPIO_InitStruct.Pin = GPIO_PIN_5 | GPIO_PIN_7 | GPIO_PIN_12;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOE, &GPIO_InitStruct);

  /* PC9, PC11, PC13 spare. */
  GPIO_InitStruct.Pin = GPIO_PIN_9 | GPIO_PIN_11 | GPIO_PIN_13;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOC, &GPIO_InitStruct);

  /* PA7 follows PB11; PA15 spare (its JTAG role ends here; SWD stays). */
  GPIO_InitStruct.Pin = GPIO_PIN_7 | GPIO_PIN_15;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  /* PB8, PB11: switches. */
  GPIO_InitStruct.Pin = GPIO_PIN_8 | GPIO_PIN_11;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  /* PB5, PB7, PB12, PB14, PB15 follow switches; PB13 held high. */
  GPIO_InitStruct.Pin =
      GPIO_PIN_5 | GPIO_PIN_7 | GPIO_PIN_12 | GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  /* PD2, PD6 follow switches; PD11 held high; PD0, PD10 spare. */
  GPIO_InitStruct.Pin = GPIO_PIN_0 | GPIO_PIN_2 | GPIO_PIN_6 | GPIO_PIN_10 | GPIO_PIN_11;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOD, &GPIO_InitStruct);
}

/*
 * The stop for a failed configuration call. Interrupts are masked first, so
 * nothing runs between the decision to stop and the stop itself; then both
 * drive commands go to 0; then the core waits for an external reset.
 */
__attribute__((noinline)) void Error_Handler(void) {
  __disable_irq();
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

} // extern "C"
