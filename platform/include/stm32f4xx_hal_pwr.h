/*
 * Power controller: regulator voltage scaling.
 */
#ifndef STM32F4XX_HAL_PWR_H
#define STM32F4XX_HAL_PWR_H

#include "stm32f4xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scale 1 allows the core to run at 168 MHz. */
#define PWR_REGULATOR_VOLTAGE_SCALE1 PWR_CR_VOS
#define PWR_REGULATOR_VOLTAGE_SCALE2 0x00000000U

#define PWR_FLAG_WU PWR_CSR_WUF
#define PWR_FLAG_SB PWR_CSR_SBF
#define PWR_FLAG_PVDO PWR_CSR_PVDO
#define PWR_FLAG_BRR PWR_CSR_BRR
#define PWR_FLAG_VOSRDY PWR_CSR_VOSRDY

/* The read-back makes the new scale effective before the clock set-up goes on. */
#define __HAL_PWR_VOLTAGESCALING_CONFIG(__REGULATOR__)                                             \
  do {                                                                                             \
    __IO uint32_t tmpreg = 0x00U;                                                                  \
    MODIFY_REG(PWR->CR, PWR_CR_VOS, (__REGULATOR__));                                              \
    tmpreg = READ_BIT(PWR->CR, PWR_CR_VOS);                                                        \
    UNUSED(tmpreg);                                                                                \
  } while (0U)

#define __HAL_PWR_GET_FLAG(__FLAG__) ((PWR->CSR & (__FLAG__)) == (__FLAG__))
#define __HAL_PWR_CLEAR_FLAG(__FLAG__) (PWR->CR = PWR->CR | ((__FLAG__) << 2U))

void HAL_PWR_EnableBkUpAccess(void);
void HAL_PWR_DisableBkUpAccess(void);

#ifdef __cplusplus
}
#endif

#endif /* STM32F4XX_HAL_PWR_H */
