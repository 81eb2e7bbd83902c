// Oscillators, main PLL, system clock switch and bus prescalers.
#include "stm32f4xx_hal.h"

namespace {

bool rcc_flag(uint32_t flag) { return __HAL_RCC_GET_FLAG(flag) != 0U; }

// Polls a ready flag until it reads `wanted`; gives up once more than
// `timeout` ticks have passed since `tickstart`.
HAL_StatusTypeDef wait_flag(uint32_t flag, bool wanted, uint32_t tickstart, uint32_t timeout) {
  while (rcc_flag(flag) != wanted) {
    if ((HAL_GetTick() - tickstart) > timeout) {
      return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

uint32_t sysclk_source() { return __HAL_RCC_GET_SYSCLK_SOURCE(); }

bool pll_runs_from_hse() {
  return (static_cast<uint32_t>(RCC->PLLCFGR) & RCC_PLLCFGR_PLLSRC) == RCC_PLLCFGR_PLLSRC_HSE;
}

bool hse_clocks_system() {
  return (sysclk_source() == RCC_CFGR_SWS_HSE) ||
         ((sysclk_source() == RCC_CFGR_SWS_PLL) && pll_runs_from_hse());
}

bool hsi_clocks_system() {
  return (sysclk_source() == RCC_CFGR_SWS_HSI) ||
         ((sysclk_source() == RCC_CFGR_SWS_PLL) && !pll_runs_from_hse());
}

HAL_StatusTypeDef config_hse(uint32_t state) {
  // The crystal is left alone while it clocks the system, directly or
  // through the PLL: switching it off then would stop the core.
  if (hse_clocks_system()) {
    if (rcc_flag(RCC_FLAG_HSERDY) && (state == RCC_HSE_OFF)) {
      return HAL_ERROR;
    }
    return HAL_OK;
  }
  if (state == RCC_HSE_ON) {
    SET_BIT(RCC->CR, RCC_CR_HSEON);
  } else if (state == RCC_HSE_BYPASS) {
    SET_BIT(RCC->CR, RCC_CR_HSEBYP);
    SET_BIT(RCC->CR, RCC_CR_HSEON);
  } else {
    CLEAR_BIT(RCC->CR, RCC_CR_HSEON);
    CLEAR_BIT(RCC->CR, RCC_CR_HSEBYP);
  }
  const uint32_t tickstart = HAL_GetTick();
  return wait_flag(RCC_FLAG_HSERDY, state != RCC_HSE_OFF, tickstart, HSE_TIMEOUT_VALUE);
}

HAL_StatusTypeDef config_hsi(uint32_t state, uint32_t calibration) {
  if (hsi_clocks_system()) {
    if (rcc_flag(RCC_FLAG_HSIRDY) && (state != RCC_HSI_ON)) {
      return HAL_ERROR;
    }
    MODIFY_REG(RCC->CR, RCC_CR_HSITRIM, calibration << RCC_CR_HSITRIM_Pos);
    return HAL_OK;
  }
  if (state != RCC_HSI_OFF) {
    SET_BIT(RCC->CR, RCC_CR_HSION);
    const HAL_StatusTypeDef status =
        wait_flag(RCC_FLAG_HSIRDY, true, HAL_GetTick(), HSI_TIMEOUT_VALUE);
    if (status != HAL_OK) {
      return status;
    }
    MODIFY_REG(RCC->CR, RCC_CR_HSITRIM, calibration << RCC_CR_HSITRIM_Pos);
    return HAL_OK;
  }
  CLEAR_BIT(RCC->CR, RCC_CR_HSION);
  return wait_flag(RCC_FLAG_HSIRDY, false, HAL_GetTick(), HSI_TIMEOUT_VALUE);
}

HAL_StatusTypeDef config_lsi(uint32_t state) {
  if (state != RCC_LSI_OFF) {
    SET_BIT(RCC->CSR, 1U); // LSION
    return wait_flag(RCC_FLAG_LSIRDY, true, HAL_GetTick(), LSI_TIMEOUT_VALUE);
  }
  CLEAR_BIT(RCC->CSR, 1U);
  return wait_flag(RCC_FLAG_LSIRDY, false, HAL_GetTick(), LSI_TIMEOUT_VALUE);
}

constexpr uint32_t kBdcrLseOn = 1U << 0;
constexpr uint32_t kBdcrLseByp = 1U << 2;

HAL_StatusTypeDef config_lse(uint32_t state) {
  // The LSE sits in the backup domain: its register is write-protected
  // until backup access is granted.
  bool clock_was_off = false;
  if ((static_cast<uint32_t>(RCC->APB1ENR) & RCC_APB1ENR_PWREN) == 0U) {
    __HAL_RCC_PWR_CLK_ENABLE();
    clock_was_off = true;
  }
  if ((static_cast<uint32_t>(PWR->CR) & PWR_CR_DBP) == 0U) {
    SET_BIT(PWR->CR, PWR_CR_DBP);
    const uint32_t tickstart = HAL_GetTick();
    while ((static_cast<uint32_t>(PWR->CR) & PWR_CR_DBP) == 0U) {
      if ((HAL_GetTick() - tickstart) > RCC_DBP_TIMEOUT_VALUE) {
        return HAL_TIMEOUT;
      }
    }
  }
  CLEAR_BIT(RCC->BDCR, kBdcrLseOn);
  CLEAR_BIT(RCC->BDCR, kBdcrLseByp);
  if (state == RCC_LSE_BYPASS) {
    SET_BIT(RCC->BDCR, kBdcrLseByp);
  }
  if (state != RCC_LSE_OFF) {
    SET_BIT(RCC->BDCR, kBdcrLseOn);
  }
  const HAL_StatusTypeDef status =
      wait_flag(RCC_FLAG_LSERDY, state != RCC_LSE_OFF, HAL_GetTick(), RCC_LSE_TIMEOUT_VALUE);
  if (clock_was_off) {
    __HAL_RCC_PWR_CLK_DISABLE();
  }
  return status;
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef &pll) {
  if (sysclk_source() == RCC_CFGR_SWS_PLL) {
    // The PLL clocks the system: it can be neither stopped nor changed, only
    // confirmed.
    if (pll.PLLState == RCC_PLL_OFF) {
      return HAL_ERROR;
    }
    const uint32_t cfg = RCC->PLLCFGR;
    const bool same =
        ((cfg & RCC_PLLCFGR_PLLSRC) == pll.PLLSource) && ((cfg & RCC_PLLCFGR_PLLM) == pll.PLLM) &&
        (((cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos) == pll.PLLN) &&
        (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) == ((pll.PLLP >> 1U) - 1U)) &&
        (((cfg & RCC_PLLCFGR_PLLQ) >> RCC_PLLCFGR_PLLQ_Pos) == pll.PLLQ);
    return same ? HAL_OK : HAL_ERROR;
  }

  // The factors can only be changed with the PLL stopped and unlocked.
  __HAL_RCC_PLL_DISABLE();
  HAL_StatusTypeDef status = wait_flag(RCC_FLAG_PLLRDY, false, HAL_GetTick(), PLL_TIMEOUT_VALUE);
  if (status != HAL_OK || pll.PLLState != RCC_PLL_ON) {
    return status;
  }
  WRITE_REG(RCC->PLLCFGR, pll.PLLSource | pll.PLLM | (pll.PLLN << RCC_PLLCFGR_PLLN_Pos) |
                              (((pll.PLLP >> 1U) - 1U) << RCC_PLLCFGR_PLLP_Pos) |
                              (pll.PLLQ << RCC_PLLCFGR_PLLQ_Pos));
  __HAL_RCC_PLL_ENABLE();
  return wait_flag(RCC_FLAG_PLLRDY, true, HAL_GetTick(), PLL_TIMEOUT_VALUE);
}

HAL_StatusTypeDef set_flash_latency(uint32_t latency) {
  __HAL_FLASH_SET_LATENCY(latency);
  // The new wait states must be in force before the clock changes.
  return (__HAL_FLASH_GET_LATENCY() == latency) ? HAL_OK : HAL_ERROR;
}

} // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t type = RCC_OscInitStruct->OscillatorType;
  HAL_StatusTypeDef status = HAL_OK;
  if ((type & RCC_OSCILLATORTYPE_HSE) != 0U) {
    status = config_hse(RCC_OscInitStruct->HSEState);
    if (status != HAL_OK) return status;
  }
  if ((type & RCC_OSCILLATORTYPE_HSI) != 0U) {
    status = config_hsi(RCC_OscInitStruct->HSIState, RCC_OscInitStruct->HSICalibrationValue);
    if (status != HAL_OK) return status;
  }
  if ((type & RCC_OSCILLATORTYPE_LSI) != 0U) {
    status = config_lsi(RCC_OscInitStruct->LSIState);
    if (status != HAL_OK) return status;
  }
  if ((type & RCC_OSCILLATORTYPE_LSE) != 0U) {
    status = config_lse(RCC_OscInitStruct->LSEState);
    if (status != HAL_OK) return status;
  }
  if (RCC_OscInitStruct->PLL.PLLState != RCC_PLL_NONE) {
    status = config_pll(RCC_OscInitStruct->PLL);
  }
  return status;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t type = RCC_ClkInitStruct->ClockType;

  // Raising the clock: more wait states first.
  if (FLatency > __HAL_FLASH_GET_LATENCY()) {
    if (set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;
  }

  if ((type & RCC_CLOCKTYPE_HCLK) != 0U) {
    // The APB buses go to their slowest rate while HCLK changes, so that
    // they never run above their limits in between.
    if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
      MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1, RCC_HCLK_DIV16);
    }
    if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
      MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2, (RCC_HCLK_DIV16 << 3U));
    }
    MODIFY_REG(RCC->CFGR, RCC_CFGR_HPRE, RCC_ClkInitStruct->AHBCLKDivider);
  }

  if ((type & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    const uint32_t source = RCC_ClkInitStruct->SYSCLKSource;
    uint32_t ready_flag = RCC_FLAG_HSIRDY;
    if (source == RCC_SYSCLKSOURCE_HSE) {
      ready_flag = RCC_FLAG_HSERDY;
    } else if (source == RCC_SYSCLKSOURCE_PLLCLK) {
      ready_flag = RCC_FLAG_PLLRDY;
    }
    if (!rcc_flag(ready_flag)) {
      return HAL_ERROR;
    }
    __HAL_RCC_SYSCLK_CONFIG(source);
    const uint32_t tickstart = HAL_GetTick();
    while (sysclk_source() != (source << RCC_CFGR_SWS_Pos)) {
      if ((HAL_GetTick() - tickstart) > CLOCKSWITCH_TIMEOUT_VALUE) {
        return HAL_TIMEOUT;
      }
    }
  }

  // Lowering the clock: fewer wait states only afterwards.
  if (FLatency < __HAL_FLASH_GET_LATENCY()) {
    if (set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;
  }

  if ((type & RCC_CLOCKTYPE_PCLK1) != 0U) {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE1, RCC_ClkInitStruct->APB1CLKDivider);
  }
  if ((type & RCC_CLOCKTYPE_PCLK2) != 0U) {
    MODIFY_REG(RCC->CFGR, RCC_CFGR_PPRE2, (RCC_ClkInitStruct->APB2CLKDivider << 3U));
  }

  const uint32_t hpre = (static_cast<uint32_t>(RCC->CFGR) & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos;
  SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[hpre];

  // The tick follows the new core clock at its stored priority.
  (void)HAL_InitTick(uwTickPrio);
  return HAL_OK;
}

void HAL_RCC_EnableCSS(void) { SET_BIT(RCC->CR, RCC_CR_CSSON); }

void HAL_RCC_DisableCSS(void) { CLEAR_BIT(RCC->CR, RCC_CR_CSSON); }

// System clock from the switch status and, for the PLL, its factors:
// source x N / M / P. The VCO is floor(source x N / M) formed in 32 bits:
// with source = q x M + r it is q x N + (r x N) / M, exact because q x N is
// whole. r x N < 63 x 511 cannot overflow; q x N <= source / 2 x 511 (M is at
// least 2 on a working PLL) stays below 2^32 for both 8 and 16 MHz sources, and
// for any other register value it wraps exactly as the truncated quotient
// would. 8 MHz / 4 x 168 gives 336 MHz, so 168 MHz after P = 2.
uint32_t HAL_RCC_GetSysClockFreq(void) {
  switch (sysclk_source()) {
  case RCC_CFGR_SWS_HSE:
    return HSE_VALUE;
  case RCC_CFGR_SWS_PLL: {
    const uint32_t cfg = RCC->PLLCFGR;
    const uint32_t pllm = cfg & RCC_PLLCFGR_PLLM;
    if (pllm == 0U) {
      return 0U;
    }
    const uint32_t plln = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
    const uint32_t input = ((cfg & RCC_PLLCFGR_PLLSRC) != 0U) ? HSE_VALUE : HSI_VALUE;
    const uint32_t vco = ((input / pllm) * plln) + (((input % pllm) * plln) / pllm);
    const uint32_t pllp = (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
    return vco / pllp;
  }
  default:
    return HSI_VALUE;
  }
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  const uint32_t ppre1 = (static_cast<uint32_t>(RCC->CFGR) & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos;
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[ppre1];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
  const uint32_t ppre2 = (static_cast<uint32_t>(RCC->CFGR) & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos;
  return HAL_RCC_GetHCLKFreq() >> APBPrescTable[ppre2];
}

void HAL_RCC_GetOscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  const uint32_t cr = RCC->CR;
  RCC_OscInitStruct->OscillatorType = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI |
                                      RCC_OSCILLATORTYPE_LSE | RCC_OSCILLATORTYPE_LSI;
  if ((cr & RCC_CR_HSEBYP) != 0U) {
    RCC_OscInitStruct->HSEState = RCC_HSE_BYPASS;
  } else if ((cr & RCC_CR_HSEON) != 0U) {
    RCC_OscInitStruct->HSEState = RCC_HSE_ON;
  } else {
    RCC_OscInitStruct->HSEState = RCC_HSE_OFF;
  }
  RCC_OscInitStruct->HSIState = ((cr & RCC_CR_HSION) != 0U) ? RCC_HSI_ON : RCC_HSI_OFF;
  RCC_OscInitStruct->HSICalibrationValue = (cr & RCC_CR_HSITRIM) >> RCC_CR_HSITRIM_Pos;
  const uint32_t bdcr = RCC->BDCR;
  if ((bdcr & kBdcrLseByp) != 0U) {
    RCC_OscInitStruct->LSEState = RCC_LSE_BYPASS;
  } else if ((bdcr & kBdcrLseOn) != 0U) {
    RCC_OscInitStruct->LSEState = RCC_LSE_ON;
  } else {
    RCC_OscInitStruct->LSEState = RCC_LSE_OFF;
  }
  RCC_OscInitStruct->LSIState =
      ((static_cast<uint32_t>(RCC->CSR) & 1U) != 0U) ? RCC_LSI_ON : RCC_LSI_OFF;
  const uint32_t cfg = RCC->PLLCFGR;
  RCC_OscInitStruct->PLL.PLLState = ((cr & RCC_CR_PLLON) != 0U) ? RCC_PLL_ON : RCC_PLL_OFF;
  RCC_OscInitStruct->PLL.PLLSource = cfg & RCC_PLLCFGR_PLLSRC;
  RCC_OscInitStruct->PLL.PLLM = cfg & RCC_PLLCFGR_PLLM;
  RCC_OscInitStruct->PLL.PLLN = (cfg & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
  RCC_OscInitStruct->PLL.PLLP = (((cfg & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
  RCC_OscInitStruct->PLL.PLLQ = (cfg & RCC_PLLCFGR_PLLQ) >> RCC_PLLCFGR_PLLQ_Pos;
}

void HAL_RCC_GetClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t *pFLatency) {
  const uint32_t cfgr = RCC->CFGR;
  RCC_ClkInitStruct->ClockType =
      RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct->SYSCLKSource = cfgr & RCC_CFGR_SW;
  RCC_ClkInitStruct->AHBCLKDivider = cfgr & RCC_CFGR_HPRE;
  RCC_ClkInitStruct->APB1CLKDivider = cfgr & RCC_CFGR_PPRE1;
  RCC_ClkInitStruct->APB2CLKDivider = (cfgr & RCC_CFGR_PPRE2) >> 3U;
  *pFLatency = __HAL_FLASH_GET_LATENCY();
}
