/*
 * Reset entry and exception vector table of the STM32F407VG.
 *
 * The core loads the stack pointer from word 0 and jumps through word 1 to
 * Reset_Handler, which lays out RAM, grants the FPU access and calls main.
 * Every interrupt without a handler of its own lands in Default_Handler.
 */
#include <stdint.h>

#include "main.h"

extern "C" {

/* Memory layout, from the linker script. */
extern uint32_t _sidata[]; /* initial values of .data, in flash */
extern uint32_t _sdata[];  /* .data in RAM, 4-aligned */
extern uint32_t _edata[];
extern uint32_t _sbss[]; /* .bss in RAM, 4-aligned */
extern uint32_t _ebss[];
extern uint32_t _estack[]; /* top of RAM: the stack grows down from here */

/* The run-time library's constructor pass. */
void __libc_init_array(void);

int main(void);

void Reset_Handler(void);
void Default_Handler(void);

/*
 * Reset sequence. The destination pointers are volatile so the compiler keeps
 * the copy and the clear as plain word loops: turned into memcpy/memset calls
 * they would run library code before its own data exists.
 */
void Reset_Handler(void) {
  __set_MSP(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_estack)));

  const uint32_t *src = _sidata;
  for (volatile uint32_t *dst = _sdata; dst < _edata; dst++) {
    *dst = *src;
    src++;
  }
  for (volatile uint32_t *dst = _sbss; dst < _ebss; dst++) {
    *dst = 0U;
  }

  SystemInit();
  __libc_init_array();
  (void)main();
  /* main's control pass never ends; should it ever return, stop safely. */
  Default_Handler();
}

/*
 * An interrupt that nobody asked for: the control pass cannot resume, so drop
 * both drive commands to 0 and spin until an external reset (the
 * "Infinite_Loop" of the vector table's fallback).
 */
__attribute__((noinline)) void Default_Handler(void) {
  Drive_Outputs_Off();
  while (1) {
    __NOP();
  }
}

/* Core exceptions and device interrupts: a strong definition elsewhere
 * replaces the fallback. */
#define WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler"), nothrow))

WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(MemManage_Handler);
WEAK_HANDLER(BusFault_Handler);
WEAK_HANDLER(UsageFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(DebugMon_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);

WEAK_HANDLER(WWDG_IRQHandler);
WEAK_HANDLER(PVD_IRQHandler);
WEAK_HANDLER(TAMP_STAMP_IRQHandler);
WEAK_HANDLER(RTC_WKUP_IRQHandler);
WEAK_HANDLER(FLASH_IRQHandler);
WEAK_HANDLER(RCC_IRQHandler);
WEAK_HANDLER(EXTI0_IRQHandler);
WEAK_HANDLER(EXTI1_IRQHandler);
WEAK_HANDLER(EXTI2_IRQHandler);
WEAK_HANDLER(EXTI3_IRQHandler);
WEAK_HANDLER(EXTI4_IRQHandler);
WEAK_HANDLER(DMA1_Stream0_IRQHandler);
WEAK_HANDLER(DMA1_Stream1_IRQHandler);
WEAK_HANDLER(DMA1_Stream2_IRQHandler);
WEAK_HANDLER(DMA1_Stream3_IRQHandler);
WEAK_HANDLER(DMA1_Stream4_IRQHandler);
WEAK_HANDLER(DMA1_Stream5_IRQHandler);
WEAK_HANDLER(DMA1_Stream6_IRQHandler);
WEAK_HANDLER(ADC_IRQHandler);
WEAK_HANDLER(CAN1_TX_IRQHandler);
WEAK_HANDLER(CAN1_RX0_IRQHandler);
WEAK_HANDLER(CAN1_RX1_IRQHandler);
WEAK_HANDLER(CAN1_SCE_IRQHandler);
WEAK_HANDLER(EXTI9_5_IRQHandler);
WEAK_HANDLER(TIM1_BRK_TIM9_IRQHandler);
WEAK_HANDLER(TIM1_UP_TIM10_IRQHandler);
WEAK_HANDLER(TIM1_TRG_COM_TIM11_IRQHandler);
WEAK_HANDLER(TIM1_CC_IRQHandler);
WEAK_HANDLER(TIM2_IRQHandler);
WEAK_HANDLER(TIM3_IRQHandler);
WEAK_HANDLER(TIM4_IRQHandler);
WEAK_HANDLER(I2C1_EV_IRQHandler);
WEAK_HANDLER(I2C1_ER_IRQHandler);
WEAK_HANDLER(I2C2_EV_IRQHandler);
WEAK_HANDLER(I2C2_ER_IRQHandler);
WEAK_HANDLER(SPI1_IRQHandler);
WEAK_HANDLER(SPI2_IRQHandler);
WEAK_HANDLER(USART1_IRQHandler);
WEAK_HANDLER(USART2_IRQHandler);
WEAK_HANDLER(USART3_IRQHandler);
WEAK_HANDLER(EXTI15_10_IRQHandler);
WEAK_HANDLER(RTC_Alarm_IRQHandler);
WEAK_HANDLER(OTG_FS_WKUP_IRQHandler);
WEAK_HANDLER(TIM8_BRK_TIM12_IRQHandler);
WEAK_HANDLER(TIM8_UP_TIM13_IRQHandler);
WEAK_HANDLER(TIM8_TRG_COM_TIM14_IRQHandler);
WEAK_HANDLER(TIM8_CC_IRQHandler);
WEAK_HANDLER(DMA1_Stream7_IRQHandler);
WEAK_HANDLER(FSMC_IRQHandler);
WEAK_HANDLER(SDIO_IRQHandler);
WEAK_HANDLER(TIM5_IRQHandler);
WEAK_HANDLER(SPI3_IRQHandler);
WEAK_HANDLER(UART4_IRQHandler);
WEAK_HANDLER(UART5_IRQHandler);
WEAK_HANDLER(TIM6_DAC_IRQHandler);
WEAK_HANDLER(TIM7_IRQHandler);
WEAK_HANDLER(DMA2_Stream0_IRQHandler);
WEAK_HANDLER(DMA2_Stream1_IRQHandler);
WEAK_HANDLER(DMA2_Stream2_IRQHandler);
WEAK_HANDLER(DMA2_Stream3_IRQHandler);
WEAK_HANDLER(DMA2_Stream4_IRQHandler);
WEAK_HANDLER(ETH_IRQHandler);
WEAK_HANDLER(ETH_WKUP_IRQHandler);
WEAK_HANDLER(CAN2_TX_IRQHandler);
WEAK_HANDLER(CAN2_RX0_IRQHandler);
WEAK_HANDLER(CAN2_RX1_IRQHandler);
WEAK_HANDLER(CAN2_SCE_IRQHandler);
WEAK_HANDLER(OTG_FS_IRQHandler);
WEAK_HANDLER(DMA2_Stream5_IRQHandler);
WEAK_HANDLER(DMA2_Stream6_IRQHandler);
WEAK_HANDLER(DMA2_Stream7_IRQHandler);
WEAK_HANDLER(USART6_IRQHandler);
WEAK_HANDLER(I2C3_EV_IRQHandler);
WEAK_HANDLER(I2C3_ER_IRQHandler);
WEAK_HANDLER(OTG_HS_EP1_OUT_IRQHandler);
WEAK_HANDLER(OTG_HS_EP1_IN_IRQHandler);
WEAK_HANDLER(OTG_HS_WKUP_IRQHandler);
WEAK_HANDLER(OTG_HS_IRQHandler);
WEAK_HANDLER(DCMI_IRQHandler);
WEAK_HANDLER(HASH_RNG_IRQHandler);
WEAK_HANDLER(FPU_IRQHandler);

#undef WEAK_HANDLER

/* One word of the table: the initial stack pointer or a handler address. */
union VectorEntry {
  void (*handler)(void);
  uint32_t *stack;
};

/* External linkage: the board and the image check look the table up by name. */
extern const VectorEntry g_pfnVectors[];

__attribute__((section(".isr_vector"), used)) const VectorEntry g_pfnVectors[] = {
    {.stack = _estack},
    {Reset_Handler},
    {NMI_Handler},
    {HardFault_Handler},
    {MemManage_Handler},
    {BusFault_Handler},
    {UsageFault_Handler},
    {nullptr},
    {nullptr},
    {nullptr},
    {nullptr},
    {SVC_Handler},
    {DebugMon_Handler},
    {nullptr},
    {PendSV_Handler},
    {SysTick_Handler},
    /* IRQ 0 */
    {WWDG_IRQHandler},
    {PVD_IRQHandler},
    {TAMP_STAMP_IRQHandler},
    {RTC_WKUP_IRQHandler},
    {FLASH_IRQHandler},
    {RCC_IRQHandler},
    {EXTI0_IRQHandler},
    {EXTI1_IRQHandler},
    {EXTI2_IRQHandler},
    {EXTI3_IRQHandler},
    /* IRQ 10 */
    {EXTI4_IRQHandler},
    {DMA1_Stream0_IRQHandler},
    {DMA1_Stream1_IRQHandler},
    {DMA1_Stream2_IRQHandler},
    {DMA1_Stream3_IRQHandler},
    {DMA1_Stream4_IRQHandler},
    {DMA1_Stream5_IRQHandler},
    {DMA1_Stream6_IRQHandler},
    {ADC_IRQHandler},
    {CAN1_TX_IRQHandler},
    /* IRQ 20 */
    {CAN1_RX0_IRQHandler},
    {CAN1_RX1_IRQHandler},
    {CAN1_SCE_IRQHandler},
    {EXTI9_5_IRQHandler},
    {TIM1_BRK_TIM9_IRQHandler},
    {TIM1_UP_TIM10_IRQHandler},
    {TIM1_TRG_COM_TIM11_IRQHandler},
    {TIM1_CC_IRQHandler},
    {TIM2_IRQHandler},
    {TIM3_IRQHandler},
    /* IRQ 30 */
    {TIM4_IRQHandler},
    {I2C1_EV_IRQHandler},
    {I2C1_ER_IRQHandler},
    {I2C2_EV_IRQHandler},
    {I2C2_ER_IRQHandler},
    {SPI1_IRQHandler},
    {SPI2_IRQHandler},
    {USART1_IRQHandler},
    {USART2_IRQHandler},
    {USART3_IRQHandler},
    /* IRQ 40 */
    {EXTI15_10_IRQHandler},
    {RTC_Alarm_IRQHandler},
    {OTG_FS_WKUP_IRQHandler},
    {TIM8_BRK_TIM12_IRQHandler},
    {TIM8_UP_TIM13_IRQHandler},
    {TIM8_TRG_COM_TIM14_IRQHandler},
    {TIM8_CC_IRQHandler},
    {DMA1_Stream7_IRQHandler},
    {FSMC_IRQHandler},
    {SDIO_IRQHandler},
    /* IRQ 50 */
    {TIM5_IRQHandler},
    {SPI3_IRQHandler},
    {UART4_IRQHandler},
    {UART5_IRQHandler},
    {TIM6_DAC_IRQHandler},
    {TIM7_IRQHandler},
    {DMA2_Stream0_IRQHandler},
    {DMA2_Stream1_IRQHandler},
    {DMA2_Stream2_IRQHandler},
    {DMA2_Stream3_IRQHandler},
    /* IRQ 60 */
    {DMA2_Stream4_IRQHandler},
    {ETH_IRQHandler},
    {ETH_WKUP_IRQHandler},
    {CAN2_TX_IRQHandler},
    {CAN2_RX0_IRQHandler},
    {CAN2_RX1_IRQHandler},
    {CAN2_SCE_IRQHandler},
    {OTG_FS_IRQHandler},
    {DMA2_Stream5_IRQHandler},
    {DMA2_Stream6_IRQHandler},
    /* IRQ 70 */
    {DMA2_Stream7_IRQHandler},
    {USART6_IRQHandler},
    {I2C3_EV_IRQHandler},
    {I2C3_ER_IRQHandler},
    {OTG_HS_EP1_OUT_IRQHandler},
    {OTG_HS_EP1_IN_IRQHandler},
    {OTG_HS_WKUP_IRQHandler},
    {OTG_HS_IRQHandler},
    {DCMI_IRQHandler},
    {nullptr}, /* IRQ 79: no interrupt on this device */
    /* IRQ 80 */
    {HASH_RNG_IRQHandler},
    {FPU_IRQHandler},
};

} // extern "C"

/* 16 core words, then one word per interrupt up to the device's last (FPU):
 * a missing or extra entry would shift every interrupt after it. */
static_assert(sizeof(g_pfnVectors) / sizeof(g_pfnVectors[0]) ==
              16U + static_cast<unsigned>(FPU_IRQn) + 1U);
static_assert(sizeof(g_pfnVectors[0]) == sizeof(void (*)(void)));
