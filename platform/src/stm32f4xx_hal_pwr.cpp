// Power controller: backup-domain write access.
#include "stm32f4xx_hal.h"

void HAL_PWR_EnableBkUpAccess(void) { SET_BIT(PWR->CR, PWR_CR_DBP); }

void HAL_PWR_DisableBkUpAccess(void) { CLEAR_BIT(PWR->CR, PWR_CR_DBP); }
