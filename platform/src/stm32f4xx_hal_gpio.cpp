// Pin configuration, reads and writes.
#include "stm32f4xx_hal.h"

namespace {

constexpr uint32_t kPinsPerPort = 16U;

// Replaces the `width`-bit field of pin `position` in a configuration register.
void set_field(reg32_t &reg, uint32_t position, uint32_t width, uint32_t value) {
  const uint32_t shift = position * width;
  const uint32_t mask = ((1U << width) - 1U) << shift;
  uint32_t temp = reg;
  temp &= ~mask;
  temp |= (value << shift) & mask;
  reg = temp;
}

uint32_t port_index(const GPIO_TypeDef *GPIOx) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) / 0x400U);
}

void config_exti(GPIO_TypeDef *GPIOx, uint32_t position, uint32_t mode) {
  const uint32_t line = 1U << position;
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  set_field(SYSCFG->EXTICR[position >> 2U], position & 0x3U, 4U, port_index(GPIOx));

  uint32_t temp = EXTI->RTSR;
  temp = ((mode & TRIGGER_RISING) != 0U) ? (temp | line) : (temp & ~line);
  EXTI->RTSR = temp;
  temp = EXTI->FTSR;
  temp = ((mode & TRIGGER_FALLING) != 0U) ? (temp | line) : (temp & ~line);
  EXTI->FTSR = temp;
  temp = EXTI->EMR;
  temp = ((mode & EXTI_EVT) != 0U) ? (temp | line) : (temp & ~line);
  EXTI->EMR = temp;
  temp = EXTI->IMR;
  temp = ((mode & EXTI_IT) != 0U) ? (temp | line) : (temp & ~line);
  EXTI->IMR = temp;
}

} // namespace

// Per pin, in ascending order: speed and output type (output and alternate
// modes), pull (all but analog), alternate function (alternate mode), and the
// mode last, so a pin never drives with a half-written configuration.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  const uint32_t mode = GPIO_Init->Mode & GPIO_MODE;
  for (uint32_t position = 0U; position < kPinsPerPort; position++) {
    if ((GPIO_Init->Pin & (1U << position)) == 0U) {
      continue;
    }
    if ((mode == MODE_OUTPUT) || (mode == MODE_AF)) {
      set_field(GPIOx->OSPEEDR, position, 2U, GPIO_Init->Speed);
      set_field(GPIOx->OTYPER, position, 1U, (GPIO_Init->Mode & OUTPUT_TYPE) >> OUTPUT_TYPE_Pos);
    }
    if (mode != MODE_ANALOG) {
      set_field(GPIOx->PUPDR, position, 2U, GPIO_Init->Pull);
    }
    if (mode == MODE_AF) {
      set_field(GPIOx->AFR[position >> 3U], position & 0x7U, 4U, GPIO_Init->Alternate);
    }
    set_field(GPIOx->MODER, position, 2U, mode);
    if ((GPIO_Init->Mode & EXTI_MODE) != 0U) {
      config_exti(GPIOx, position, GPIO_Init->Mode);
    }
  }
}

void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin) {
  for (uint32_t position = 0U; position < kPinsPerPort; position++) {
    const uint32_t pin = 1U << position;
    if ((GPIO_Pin & pin) == 0U) {
      continue;
    }
    // Release the external line only if it is routed from this port.
    const uint32_t routed =
        (static_cast<uint32_t>(SYSCFG->EXTICR[position >> 2U]) >> (4U * (position & 0x3U))) & 0xFU;
    if (routed == port_index(GPIOx)) {
      CLEAR_BIT(EXTI->IMR, pin);
      CLEAR_BIT(EXTI->EMR, pin);
      CLEAR_BIT(EXTI->RTSR, pin);
      CLEAR_BIT(EXTI->FTSR, pin);
      set_field(SYSCFG->EXTICR[position >> 2U], position & 0x3U, 4U, 0U);
    }
    set_field(GPIOx->MODER, position, 2U, MODE_INPUT);
    set_field(GPIOx->AFR[position >> 3U], position & 0x7U, 4U, 0U);
    set_field(GPIOx->PUPDR, position, 2U, GPIO_NOPULL);
    set_field(GPIOx->OTYPER, position, 1U, 0U);
    set_field(GPIOx->OSPEEDR, position, 2U, GPIO_SPEED_FREQ_LOW);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return ((GPIOx->IDR & GPIO_Pin) != 0U) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// One write to the set (low half) or reset (high half) of BSRR: no
// read-modify-write of ODR, so other pins cannot be disturbed.
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BSRR = static_cast<uint32_t>(GPIO_Pin) << 16U;
  }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  const uint32_t odr = GPIOx->ODR;
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}

// The lock key sequence: write LCKK with the pins, clear it, set it, then
// read it twice; the second read confirms the lock.
HAL_StatusTypeDef HAL_GPIO_LockPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  constexpr uint32_t kLckk = 1U << 16U;
  __IO uint32_t tmp = kLckk | GPIO_Pin;
  GPIOx->LCKR = tmp;
  GPIOx->LCKR = GPIO_Pin;
  GPIOx->LCKR = tmp;
  tmp = GPIOx->LCKR;
  return ((static_cast<uint32_t>(GPIOx->LCKR) & kLckk) != 0U) ? HAL_OK : HAL_ERROR;
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if ((EXTI->PR & GPIO_Pin) != 0U) {
    EXTI->PR = GPIO_Pin;
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t) {}
