/*
 * STM32F407xx device header: interrupt numbers, peripheral register blocks at
 * their bus addresses, and the register bit names.
 *
 * Registers are the seam types of platform_port.h: plain volatile words on
 * the image, board-hooked words of the same size on the native board.
 * Reserved gaps are plain words; nothing ever accesses them.
 */
#ifndef STM32F407XX_H
#define STM32F407XX_H

#include <stddef.h>
#include <stdint.h>

#include "platform_port.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Core configuration ---- */
#define __CM4_REV 0x0001U
#define __MPU_PRESENT 1U
/* Has to be defined before core_cm4.h is included, since the priority functions there shift by 8
   minus this value. With 4 bits a priority of 5 is stored as 0x50, and SysTick_Config takes the
   lowest level as (1 << 4) - 1 = 15, stored as 0xF0. */
#define __NVIC_PRIO_BITS 4U /* priority bits implemented per interrupt */
#define __Vendor_SysTickConfig 0U
#define __FPU_PRESENT 1U

/* ---- Interrupt numbers: core exceptions negative, device lines from 0 ---- */
typedef enum {
  /* A core exception's value is its exception number minus 16: NMI is exception 2, hence -14. Its
     priority is fixed and it has no byte in SCB->SHP, so it is not an argument for
     NVIC_SetPriority, whose index (2 - 4) would wrap around. */
  NonMaskableInt_IRQn = -14,
  /* First exception with a priority byte: -12 & 0xF is 4, and 4 - 4 selects SHP[0]. */
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  /* Exception 11. The jump from -10 to -5 covers the reserved exceptions 7 to 10, whose priority
     bytes exist in SHP but have no name here. */
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  /* -1 & 0xF is 15, so NVIC_SetPriority lands in SHP[11], the last byte of that array. The enable
     and pending helpers ignore negative numbers: SysTick is switched through its own CTRL register
     instead. */
  SysTick_IRQn = -1,
  /* From here the number is the position of the line in the NVIC: bit n & 31 of word n >> 5, and
     priority byte n. The vector sits 16 entries further on in the vector table, so these values
     must follow the hardware and cannot be renumbered. */
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMP_STAMP_IRQn = 2,
  RTC_WKUP_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Stream0_IRQn = 11,
  DMA1_Stream1_IRQn = 12,
  DMA1_Stream2_IRQn = 13,
  DMA1_Stream3_IRQn = 14,
  DMA1_Stream4_IRQn = 15,
  DMA1_Stream5_IRQn = 16,
  DMA1_Stream6_IRQn = 17,
  ADC_IRQn = 18,
  CAN1_TX_IRQn = 19,
  CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  /* Shared between the break input of TIM1 and the whole of TIM9, so one enable and one priority
     apply to both. The same goes for the other names that join two timers. */
  TIM1_BRK_TIM9_IRQn = 24,
  TIM1_UP_TIM10_IRQn = 25,
  TIM1_TRG_COM_TIM11_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  /* First line of the second register word: 32 >> 5 is 1 and 32 & 31 is 0, so it is bit 0 of
     ISER[1]. */
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  /* 38 is bit 6 of word 1, so NVIC_EnableIRQ writes 0x40 to ISER[1], and the priority goes to
     IP[38]. */
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  OTG_FS_WKUP_IRQn = 42,
  TIM8_BRK_TIM12_IRQn = 43,
  TIM8_UP_TIM13_IRQn = 44,
  TIM8_TRG_COM_TIM14_IRQn = 45,
  TIM8_CC_IRQn = 46,
  DMA1_Stream7_IRQn = 47,
  FSMC_IRQn = 48,
  SDIO_IRQn = 49,
  TIM5_IRQn = 50,
  SPI3_IRQn = 51,
  UART4_IRQn = 52,
  UART5_IRQn = 53,
  /* TIM6's update and the DMA underrun of both DAC channels arrive here. A handler that serves one
     of them must still check the flags of the other if both are enabled. */
  TIM6_DAC_IRQn = 54,
  TIM7_IRQn = 55,
  DMA2_Stream0_IRQn = 56,
  DMA2_Stream1_IRQn = 57,
  DMA2_Stream2_IRQn = 58,
  DMA2_Stream3_IRQn = 59,
  DMA2_Stream4_IRQn = 60,
  ETH_IRQn = 61,
  ETH_WKUP_IRQn = 62,
  CAN2_TX_IRQn = 63,
  /* First line of the third register word: bit 0 of ISER[2]. */
  CAN2_RX0_IRQn = 64,
  CAN2_RX1_IRQn = 65,
  CAN2_SCE_IRQn = 66,
  OTG_FS_IRQn = 67,
  DMA2_Stream5_IRQn = 68,
  DMA2_Stream6_IRQn = 69,
  DMA2_Stream7_IRQn = 70,
  USART6_IRQn = 71,
  I2C3_EV_IRQn = 72,
  I2C3_ER_IRQn = 73,
  OTG_HS_EP1_OUT_IRQn = 74,
  OTG_HS_EP1_IN_IRQn = 75,
  OTG_HS_WKUP_IRQn = 76,
  OTG_HS_IRQn = 77,
  DCMI_IRQn = 78,
  /* 79 is not implemented on this device (the crypto line of its sibling) */
  RNG_IRQn = 80,
  /* Highest line in use: word 2, bit 17. It lies well inside the 8 words (256 lines) and the 240
     priority bytes that NVIC_Type declares, so no helper indexes past its array for a name of this
     enum. */
  FPU_IRQn = 81
} IRQn_Type;

#ifdef __cplusplus
}
#endif

#include "core_cm4.h"
#include "system_stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Register blocks ---- */

typedef struct {
  /* Flags are cleared by writing 0 and ignore a written 1. Writing ~flag therefore clears one flag
     alone, while a read-modify-write can wipe out another flag that was set between the read and
     the write. */
  reg32_t SR;    /* 0x00 status */
  reg32_t CR1;   /* 0x04 control 1 */
  reg32_t CR2;   /* 0x08 control 2 */
  reg32_t SMPR1; /* 0x0C sample time, channels 10 to 18 */
  reg32_t SMPR2; /* 0x10 sample time, channels 0 to 9 */
  /* JOFR1 to JOFR4 are separate names rather than an array, but they are adjacent words, one per
     injected rank. The four JDR registers below are laid out the same way. */
  reg32_t JOFR1; /* 0x14 injected offsets */
  reg32_t JOFR2;
  reg32_t JOFR3;
  reg32_t JOFR4;
  reg32_t HTR;  /* 0x24 watchdog high threshold */
  reg32_t LTR;  /* 0x28 watchdog low threshold */
  /* The sequence registers run backwards: the first ranks are in SQR3 and the last ones here, next
     to the length. A one-channel sequence needs its channel in SQR3 and a length field of 0 in
     this register. */
  reg32_t SQR1; /* 0x2C regular sequence: length, ranks 13 to 16 */
  reg32_t SQR2; /* 0x30 ranks 7 to 12 */
  reg32_t SQR3; /* 0x34 ranks 1 to 6 */
  reg32_t JSQR; /* 0x38 injected sequence */
  reg32_t JDR1; /* 0x3C injected data */
  reg32_t JDR2;
  reg32_t JDR3;
  reg32_t JDR4;
  reg32_t DR; /* 0x4C regular data; reading it clears EOC */
} ADC_TypeDef;

/* One block serves the three converters. It lies 0x300 above ADC1, behind the blocks of ADC2 and
   ADC3, so a change to CCR, such as the clock prescaler, affects whichever converters are running
   and not just the one being set up. */
typedef struct {
  reg32_t CSR; /* 0x00 common status (ADC1 at bits 0 to 5) */
  reg32_t CCR; /* 0x04 common control: prescaler, multi mode */
  reg32_t CDR; /* 0x08 common regular data of dual/triple mode */
} ADC_Common_TypeDef;

/* The two channels share CR, SWTRIGR and SR but have their own data registers. Software writes a
   DHR register, and the hardware copies it to DOR, which drives the pin: at once when no trigger
   is enabled, otherwise when the trigger comes. */
typedef struct {
  reg32_t CR;      /* 0x00 control */
  reg32_t SWTRIGR; /* 0x04 software trigger */
  reg32_t DHR12R1; /* 0x08 channel 1, 12-bit right aligned */
  /* Left aligned: the 12 bits sit in bits 4 to 15, so mid-scale 0x800 is written as 0x8000. The
     three DHR forms of a channel feed the same holding register and differ in alignment and width. */
  reg32_t DHR12L1; /* 0x0C */
  reg32_t DHR8R1;  /* 0x10 */
  reg32_t DHR12R2; /* 0x14 channel 2, 12-bit right aligned */
  reg32_t DHR12L2; /* 0x18 */
  reg32_t DHR8R2;  /* 0x1C */
  /* Channel 1 in the low half-word and channel 2 in the high one, so a single write loads both
     channels together. */
  reg32_t DHR12RD; /* 0x20 dual */
  reg32_t DHR12LD; /* 0x24 */
  reg32_t DHR8RD;  /* 0x28 */
  /* Read-only. It can lag behind DHR12R1 while a trigger is awaited, so it is the register to read
     for the value really being output. */
  reg32_t DOR1;    /* 0x2C channel 1 output */
  reg32_t DOR2;    /* 0x30 channel 2 output */
  reg32_t SR;      /* 0x34 status */
} DAC_TypeDef;

typedef struct {
  reg32_t IMR;   /* 0x00 interrupt mask */
  reg32_t EMR;   /* 0x04 event mask */
  reg32_t RTSR;  /* 0x08 rising trigger selection */
  reg32_t FTSR;  /* 0x0C falling trigger selection */
  reg32_t SWIER; /* 0x10 software interrupt event */
  /* Assign the mask of the line to be cleared rather than using |=. The read half of an |= returns
     the pending bits as ones, and writing them back clears those lines as well, losing their
     interrupts. */
  reg32_t PR;    /* 0x14 pending; cleared by writing 1 */
} EXTI_TypeDef;

/* These are the registers of the flash interface, not the flash memory: the instance uses
   FLASH_R_BASE, on the AHB1 bus, whereas FLASH_BASE is where the program itself is stored. */
typedef struct {
  reg32_t ACR;     /* 0x00 access control: latency, prefetch, caches */
  /* Takes the two-word unlock sequence for CR. A wrong value or order locks CR until the next
     reset. */
  reg32_t KEYR;    /* 0x04 */
  reg32_t OPTKEYR; /* 0x08 */
  reg32_t SR;      /* 0x0C */
  reg32_t CR;      /* 0x10 */
  reg32_t OPTCR;   /* 0x14 */
} FLASH_TypeDef;

/* Pin n has its field at bit 2n in the two-bit registers and at bit n in the one-bit ones: pin 5
   is bits 10 and 11 of MODER but bit 5 of OTYPER, IDR and ODR. */
typedef struct {
  reg32_t MODER;   /* 0x00 mode, 2 bits per pin */
  reg32_t OTYPER;  /* 0x04 output type, 1 bit per pin */
  reg32_t OSPEEDR; /* 0x08 output speed, 2 bits per pin */
  reg32_t PUPDR;   /* 0x0C pull-up/pull-down, 2 bits per pin */
  reg32_t IDR;     /* 0x10 input data */
  reg32_t ODR;     /* 0x14 output data */
  /* Zero bits have no effect, so a pin is changed with one plain write: 1 << 13 sets pin 13 and 1
     << 29 resets it. Doing the same through ODR takes a read and a write, and an interrupt that
     changes another pin of the port in between would have its change undone. */
  reg32_t BSRR;    /* 0x18 bit set (low half) / reset (high half) */
  reg32_t LCKR;    /* 0x1C configuration lock */
  /* Pin n uses AFR[n >> 3], at bit (n & 7) * 4. Pin 10 is thus in AFR[1], bits 8 to 11. */
  reg32_t AFR[2];  /* 0x20 alternate function, 4 bits per pin: [0] pins 0-7, [1] pins 8-15 */
} GPIO_TypeDef;

/* Reachable once RCC_APB1ENR_PWREN has been set; before that, a write to CR has no effect. */
typedef struct {
  reg32_t CR;  /* 0x00 control: voltage scale, backup access */
  reg32_t CSR; /* 0x04 control/status */
} PWR_TypeDef;

/* The reset, enable and low-power enable groups repeat the same order of buses, AHB1 to AHB3 and
   then APB1 and APB2, with gaps between them. The gaps are declared as plain words, so the offsets
   of the registers after them depend on their sizes. */
typedef struct {
  reg32_t CR;         /* 0x00 clock control: oscillators, PLL on/ready */
  reg32_t PLLCFGR;    /* 0x04 main PLL configuration */
  reg32_t CFGR;       /* 0x08 clock configuration: switch, prescalers */
  reg32_t CIR;        /* 0x0C clock interrupt */
  reg32_t AHB1RSTR;   /* 0x10 */
  reg32_t AHB2RSTR;   /* 0x14 */
  reg32_t AHB3RSTR;   /* 0x18 */
  /* Without this word the registers from APB1RSTR on would slide down by 4 bytes and the code
     would switch the wrong clocks. The asserts on AHB1ENR and those after it catch that. */
  uint32_t RESERVED0; /* 0x1C */
  reg32_t APB1RSTR;   /* 0x20 */
  reg32_t APB2RSTR;   /* 0x24 */
  uint32_t RESERVED1[2];
  /* A peripheral needs its clock before its registers can be used. The enable takes a few cycles
     to act, so code that sets a bit here should read the register back before the first access to
     the peripheral. */
  reg32_t AHB1ENR; /* 0x30 AHB1 clock enables (GPIO ports, DMA) */
  reg32_t AHB2ENR; /* 0x34 */
  reg32_t AHB3ENR; /* 0x38 */
  uint32_t RESERVED2;
  reg32_t APB1ENR; /* 0x40 APB1 clock enables */
  reg32_t APB2ENR; /* 0x44 APB2 clock enables */
  uint32_t RESERVED3[2];
  /* These bits decide which clocks keep running while the core sleeps. They do not replace the ENR
     bits, which must be set as well. */
  reg32_t AHB1LPENR; /* 0x50 */
  reg32_t AHB2LPENR; /* 0x54 */
  reg32_t AHB3LPENR; /* 0x58 */
  uint32_t RESERVED4;
  reg32_t APB1LPENR; /* 0x60 */
  reg32_t APB2LPENR; /* 0x64 */
  uint32_t RESERVED5[2];
  /* Write-protected after reset: PWR_CR_DBP has to be set first, which in turn needs the clock of
     the PWR block. */
  reg32_t BDCR; /* 0x70 backup domain control */
  reg32_t CSR;  /* 0x74 control/status */
  uint32_t RESERVED6[2];
  reg32_t SSCGR;      /* 0x80 spread spectrum */
  reg32_t PLLI2SCFGR; /* 0x84 I2S PLL configuration */
} RCC_TypeDef;

typedef struct {
  reg32_t MEMRMP;    /* 0x00 memory remap */
  reg32_t PMC;       /* 0x04 peripheral mode */
  reg32_t EXTICR[4]; /* 0x08 external interrupt lines */
  uint32_t RESERVED[2];
  reg32_t CMPCR; /* 0x20 compensation cell */
} SYSCFG_TypeDef;

/* One layout serves the basic, general-purpose and advanced timers alike. The smaller ones lack
   part of it: RCR and BDTR exist in TIM1 and TIM8, and TIM6 and TIM7 have no capture/compare
   channels. The IS_TIM_ tests at the end of this header tell which features an instance has. */
typedef struct {
  reg32_t CR1;   /* 0x00 control 1 */
  reg32_t CR2;   /* 0x04 control 2 */
  reg32_t SMCR;  /* 0x08 slave mode control */
  reg32_t DIER;  /* 0x0C DMA/interrupt enable */
  /* Since a written 1 leaves a flag alone, clear with SR = ~flag. An &= reads first, and a flag
     that rises between its read and its write is lost. */
  reg32_t SR;    /* 0x10 status; flags cleared by writing 0 */
  reg32_t EGR;   /* 0x14 event generation */
  reg32_t CCMR1; /* 0x18 capture/compare mode, channels 1 and 2 */
  reg32_t CCMR2; /* 0x1C capture/compare mode, channels 3 and 4 */
  reg32_t CCER;  /* 0x20 capture/compare enable */
  /* 32 bits wide in TIM2 and TIM5, 16 bits in the other timers. The same holds for ARR and the CCR
     registers, so a period above 65535 fits in those two alone. */
  reg32_t CNT;   /* 0x24 counter */
  /* Divides by PSC + 1: for a timer clock of 84 MHz, 83 gives 1 MHz. The register is buffered, so
     a new value takes effect at the next update event and not when it is written; TIM_EGR_UG
     forces one. */
  reg32_t PSC;   /* 0x28 prescaler */
  /* The counter passes through ARR + 1 values per period when counting up. At 1 MHz, 999 gives
     1000 counts, which is 1 ms. With 0 the counter stands still. */
  reg32_t ARR;   /* 0x2C auto-reload */
  reg32_t RCR;   /* 0x30 repetition counter */
  reg32_t CCR1;  /* 0x34 capture/compare 1 */
  reg32_t CCR2;  /* 0x38 */
  reg32_t CCR3;  /* 0x3C */
  reg32_t CCR4;  /* 0x40 */
  /* Its main output enable gates the channel outputs of TIM1 and TIM8, which stay inactive until
     it is set even if CCER enables them. */
  reg32_t BDTR;  /* 0x44 break and dead-time */
  reg32_t DCR;   /* 0x48 DMA control */
  /* A window for DMA bursts: accesses to this one address are redirected in turn to the registers
     that DCR selects. */
  reg32_t DMAR;  /* 0x4C DMA burst address */
  reg32_t OR;    /* 0x50 option */
} TIM_TypeDef;

typedef struct {
  /* The receive error flags and IDLE are cleared by a sequence, a read of this register followed
     by a read of DR. A handler that wants to know about errors must therefore read SR before it
     fetches the byte. */
  reg32_t SR;   /* 0x00 status */
  /* Two registers behind one address: a read takes the received character and clears RXNE, a write
     loads the transmitter. Read it once per character and keep the result, since a second read can
     consume the next one. */
  reg32_t DR;   /* 0x04 data */
  /* With 16-fold oversampling the whole register equals the bus clock divided by the baud rate. At
     42 MHz and 9600 baud that is 4375 = 0x1117: mantissa 273, fraction 7/16, hence a divider of
     273.4375. */
  reg32_t BRR;  /* 0x08 baud rate: mantissa bits 4-15, fraction bits 0-3 */
  reg32_t CR1;  /* 0x0C control 1 */
  reg32_t CR2;  /* 0x10 control 2 */
  reg32_t CR3;  /* 0x14 control 3 */
  reg32_t GTPR; /* 0x18 guard time and prescaler */
} USART_TypeDef;

/* The asserts stop the build when a register is added, dropped or given the wrong width. They look
   at registers late in a block or just behind a gap, as a mistake further up shifts those too. On
   the native board they also show that a hooked register is as large as the word it replaces. */
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2CU, "ADC layout");
static_assert(offsetof(ADC_TypeDef, DR) == 0x4CU, "ADC layout");
static_assert(offsetof(ADC_Common_TypeDef, CCR) == 0x04U, "ADC common layout");
static_assert(offsetof(DAC_TypeDef, DHR12R2) == 0x14U, "DAC layout");
static_assert(offsetof(DAC_TypeDef, SR) == 0x34U, "DAC layout");
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18U, "GPIO layout");
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20U, "GPIO layout");
/* RCC gets more checks than the other blocks because it has more gaps: each assert here looks at a
   register behind a different gap or further down the block, so the failing line narrows down
   where the mistake is. */
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30U, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40U, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44U, "RCC layout");
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70U, "RCC layout");
static_assert(offsetof(RCC_TypeDef, PLLI2SCFGR) == 0x84U, "RCC layout");
static_assert(offsetof(SYSCFG_TypeDef, CMPCR) == 0x20U, "SYSCFG layout");
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20U, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40U, "TIM layout");
static_assert(offsetof(TIM_TypeDef, OR) == 0x50U, "TIM layout");
static_assert(offsetof(USART_TypeDef, CR1) == 0x0CU, "USART layout");
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18U, "USART layout");
static_assert(offsetof(FLASH_TypeDef, OPTCR) == 0x14U, "FLASH layout");

/* ---- Memory map ---- */
#define FLASH_BASE 0x08000000U
/* Core-coupled memory hangs on the core's data bus alone. The DMA controllers cannot reach it and
   code cannot run from it, so DMA buffers must be placed in SRAM1 or SRAM2. */
#define CCMDATARAM_BASE 0x10000000U
#define SRAM1_BASE 0x20000000U
/* 0x1C000 is 112 KB, the size of SRAM1, so the two banks join into one continuous range. */
#define SRAM2_BASE 0x2001C000U
/* Equal to VB_PERIPH_BASE in platform_port.h. The native board finds the handler of a register by
   its distance from that address, so the two values must stay the same. */
#define PERIPH_BASE 0x40000000U
#define SRAM_BASE SRAM1_BASE
/* Address of the last byte, not one past it: the size is FLASH_END - FLASH_BASE + 1 = 0x100000, or
   1 MB. */
#define FLASH_END 0x080FFFFFU

#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000U)
#define AHB1PERIPH_BASE (PERIPH_BASE + 0x00020000U)
/* 0x50000000 lies outside the 512 KB that vb_blocks divides into blocks, so on the native board an
   access here is answered by the table's last entry, the one for other addresses. */
#define AHB2PERIPH_BASE (PERIPH_BASE + 0x10000000U)

/* APB1 */
#define TIM2_BASE (APB1PERIPH_BASE + 0x0000U)
/* Peripherals are spaced by 0x400 or a multiple of it, with the ADCs as the exception. On the
   native board that makes the offset divided by 0x400 the index in vb_blocks: TIM3 is 1, USART2 at
   0x4400 is 17. */
#define TIM3_BASE (APB1PERIPH_BASE + 0x0400U)
#define TIM4_BASE (APB1PERIPH_BASE + 0x0800U)
#define TIM5_BASE (APB1PERIPH_BASE + 0x0C00U)
#define TIM6_BASE (APB1PERIPH_BASE + 0x1000U)
#define TIM7_BASE (APB1PERIPH_BASE + 0x1400U)
#define TIM12_BASE (APB1PERIPH_BASE + 0x1800U)
#define TIM13_BASE (APB1PERIPH_BASE + 0x1C00U)
#define TIM14_BASE (APB1PERIPH_BASE + 0x2000U)
#define RTC_BASE (APB1PERIPH_BASE + 0x2800U)
#define WWDG_BASE (APB1PERIPH_BASE + 0x2C00U)
#define IWDG_BASE (APB1PERIPH_BASE + 0x3000U)
#define SPI2_BASE (APB1PERIPH_BASE + 0x3800U)
#define SPI3_BASE (APB1PERIPH_BASE + 0x3C00U)
#define USART2_BASE (APB1PERIPH_BASE + 0x4400U)
#define USART3_BASE (APB1PERIPH_BASE + 0x4800U)
#define UART4_BASE (APB1PERIPH_BASE + 0x4C00U)
#define UART5_BASE (APB1PERIPH_BASE + 0x5000U)
#define I2C1_BASE (APB1PERIPH_BASE + 0x5400U)
#define I2C2_BASE (APB1PERIPH_BASE + 0x5800U)
#define I2C3_BASE (APB1PERIPH_BASE + 0x5C00U)
#define CAN1_BASE (APB1PERIPH_BASE + 0x6400U)
#define CAN2_BASE (APB1PERIPH_BASE + 0x6800U)
#define PWR_BASE (APB1PERIPH_BASE + 0x7000U)
#define DAC_BASE (APB1PERIPH_BASE + 0x7400U)

/* APB2 */
#define TIM1_BASE (APB2PERIPH_BASE + 0x0000U)
#define TIM8_BASE (APB2PERIPH_BASE + 0x0400U)
#define USART1_BASE (APB2PERIPH_BASE + 0x1000U)
#define USART6_BASE (APB2PERIPH_BASE + 0x1400U)
#define ADC1_BASE (APB2PERIPH_BASE + 0x2000U)
/* The ADCs are 0x100 apart and share a single 1 KB block with their common registers. The model
   behind that block has to use the address to tell them apart, as the table index is 72 for all
   four. */
#define ADC2_BASE (APB2PERIPH_BASE + 0x2100U)
#define ADC3_BASE (APB2PERIPH_BASE + 0x2200U)
#define ADC123_COMMON_BASE (APB2PERIPH_BASE + 0x2300U)
#define ADC_BASE ADC123_COMMON_BASE
#define SDIO_BASE (APB2PERIPH_BASE + 0x2C00U)
#define SPI1_BASE (APB2PERIPH_BASE + 0x3000U)
#define SYSCFG_BASE (APB2PERIPH_BASE + 0x3800U)
#define EXTI_BASE (APB2PERIPH_BASE + 0x3C00U)
#define TIM9_BASE (APB2PERIPH_BASE + 0x4000U)
#define TIM10_BASE (APB2PERIPH_BASE + 0x4400U)
#define TIM11_BASE (APB2PERIPH_BASE + 0x4800U)

/* AHB1 */
#define GPIOA_BASE (AHB1PERIPH_BASE + 0x0000U)
#define GPIOB_BASE (AHB1PERIPH_BASE + 0x0400U)
#define GPIOC_BASE (AHB1PERIPH_BASE + 0x0800U)
#define GPIOD_BASE (AHB1PERIPH_BASE + 0x0C00U)
#define GPIOE_BASE (AHB1PERIPH_BASE + 0x1000U)
#define GPIOF_BASE (AHB1PERIPH_BASE + 0x1400U)
#define GPIOG_BASE (AHB1PERIPH_BASE + 0x1800U)
#define GPIOH_BASE (AHB1PERIPH_BASE + 0x1C00U)
#define GPIOI_BASE (AHB1PERIPH_BASE + 0x2000U)
#define CRC_BASE (AHB1PERIPH_BASE + 0x3000U)
#define RCC_BASE (AHB1PERIPH_BASE + 0x3800U)
/* The registers of the flash controller, named with an R to keep them apart from FLASH_BASE, the
   memory. */
#define FLASH_R_BASE (AHB1PERIPH_BASE + 0x3C00U)
#define DMA1_BASE (AHB1PERIPH_BASE + 0x6000U)
#define DMA2_BASE (AHB1PERIPH_BASE + 0x6400U)

/* ---- Instances ---- */
#define TIM2 ((TIM_TypeDef *)TIM2_BASE)
/* An instance is a fixed address cast to a block type; no object is ever constructed, which vb_reg
   forbids by deleting its constructor. On the native board the address is not backed by storage
   either: the register's operators pass their own address on to the board. */
#define TIM3 ((TIM_TypeDef *)TIM3_BASE)
#define TIM4 ((TIM_TypeDef *)TIM4_BASE)
#define TIM5 ((TIM_TypeDef *)TIM5_BASE)
#define TIM6 ((TIM_TypeDef *)TIM6_BASE)
#define TIM7 ((TIM_TypeDef *)TIM7_BASE)
#define TIM12 ((TIM_TypeDef *)TIM12_BASE)
#define TIM13 ((TIM_TypeDef *)TIM13_BASE)
#define TIM14 ((TIM_TypeDef *)TIM14_BASE)
#define USART2 ((USART_TypeDef *)USART2_BASE)
#define USART3 ((USART_TypeDef *)USART3_BASE)
#define UART4 ((USART_TypeDef *)UART4_BASE)
#define UART5 ((USART_TypeDef *)UART5_BASE)
#define PWR ((PWR_TypeDef *)PWR_BASE)
/* DAC1 and DAC are the same address, so a handle set up with either name passes
   IS_DAC_ALL_INSTANCE. */
#define DAC1 ((DAC_TypeDef *)DAC_BASE)
#define DAC ((DAC_TypeDef *)DAC_BASE) /* kept for compatibility */
#define TIM1 ((TIM_TypeDef *)TIM1_BASE)
#define TIM8 ((TIM_TypeDef *)TIM8_BASE)
#define USART1 ((USART_TypeDef *)USART1_BASE)
#define USART6 ((USART_TypeDef *)USART6_BASE)
#define ADC1 ((ADC_TypeDef *)ADC1_BASE)
#define ADC2 ((ADC_TypeDef *)ADC2_BASE)
#define ADC3 ((ADC_TypeDef *)ADC3_BASE)
#define ADC123_COMMON ((ADC_Common_TypeDef *)ADC123_COMMON_BASE)
#define ADC ADC123_COMMON /* kept for compatibility */
#define SYSCFG ((SYSCFG_TypeDef *)SYSCFG_BASE)
#define EXTI ((EXTI_TypeDef *)EXTI_BASE)
#define TIM9 ((TIM_TypeDef *)TIM9_BASE)
#define TIM10 ((TIM_TypeDef *)TIM10_BASE)
#define TIM11 ((TIM_TypeDef *)TIM11_BASE)
#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef *)GPIOD_BASE)
#define GPIOE ((GPIO_TypeDef *)GPIOE_BASE)
#define GPIOF ((GPIO_TypeDef *)GPIOF_BASE)
#define GPIOG ((GPIO_TypeDef *)GPIOG_BASE)
#define GPIOH ((GPIO_TypeDef *)GPIOH_BASE)
#define GPIOI ((GPIO_TypeDef *)GPIOI_BASE)
#define RCC ((RCC_TypeDef *)RCC_BASE)
/* Cast from FLASH_R_BASE. Casting FLASH_BASE instead would compile just as well and read program
   code as if it were registers. */
#define FLASH ((FLASH_TypeDef *)FLASH_R_BASE)

/* ======================================================================
 * Bit definitions
 * ====================================================================== */

/* ---- ADC ---- */
#define ADC_SR_AWD_Pos 0U
/* Names come in threes from here on: _Pos is the lowest bit, _Msk the field in place, and the bare
   name equals _Msk. To set a field of several bits, clear _Msk first and then OR in the value
   shifted by _Pos; ORing alone leaves old ones standing. The _0, _1 names are single bits of a
   field, not the values 0 and 1. */
#define ADC_SR_AWD_Msk (0x1U << ADC_SR_AWD_Pos)
#define ADC_SR_AWD ADC_SR_AWD_Msk
#define ADC_SR_EOC_Pos 1U
#define ADC_SR_EOC_Msk (0x1U << ADC_SR_EOC_Pos)
#define ADC_SR_EOC ADC_SR_EOC_Msk /* end of conversion */
#define ADC_SR_JEOC_Pos 2U
#define ADC_SR_JEOC_Msk (0x1U << ADC_SR_JEOC_Pos)
#define ADC_SR_JEOC ADC_SR_JEOC_Msk
#define ADC_SR_JSTRT_Pos 3U
#define ADC_SR_JSTRT_Msk (0x1U << ADC_SR_JSTRT_Pos)
#define ADC_SR_JSTRT ADC_SR_JSTRT_Msk
#define ADC_SR_STRT_Pos 4U
#define ADC_SR_STRT_Msk (0x1U << ADC_SR_STRT_Pos)
#define ADC_SR_STRT ADC_SR_STRT_Msk /* regular conversion started */
/* A result was not read in time. Further regular conversions are held back until this flag is
   cleared, so a driver that ignores it sees the ADC stop. */
#define ADC_SR_OVR_Pos 5U
#define ADC_SR_OVR_Msk (0x1U << ADC_SR_OVR_Pos)
#define ADC_SR_OVR ADC_SR_OVR_Msk /* overrun */

/* The watched channel counts when ADC_CR1_AWDSGL is set; without that bit the watchdog looks at
   the whole group. */
#define ADC_CR1_AWDCH_Pos 0U
#define ADC_CR1_AWDCH_Msk (0x1FU << ADC_CR1_AWDCH_Pos)
#define ADC_CR1_AWDCH ADC_CR1_AWDCH_Msk
#define ADC_CR1_EOCIE_Pos 5U
#define ADC_CR1_EOCIE_Msk (0x1U << ADC_CR1_EOCIE_Pos)
#define ADC_CR1_EOCIE ADC_CR1_EOCIE_Msk
#define ADC_CR1_AWDIE_Pos 6U
#define ADC_CR1_AWDIE_Msk (0x1U << ADC_CR1_AWDIE_Pos)
#define ADC_CR1_AWDIE ADC_CR1_AWDIE_Msk
#define ADC_CR1_JEOCIE_Pos 7U
#define ADC_CR1_JEOCIE_Msk (0x1U << ADC_CR1_JEOCIE_Pos)
#define ADC_CR1_JEOCIE ADC_CR1_JEOCIE_Msk
/* Makes a start run through the sequence up to the length in SQR1. Without it a single channel is
   converted, whatever that length says. */
#define ADC_CR1_SCAN_Pos 8U
#define ADC_CR1_SCAN_Msk (0x1U << ADC_CR1_SCAN_Pos)
#define ADC_CR1_SCAN ADC_CR1_SCAN_Msk
#define ADC_CR1_AWDSGL_Pos 9U
#define ADC_CR1_AWDSGL_Msk (0x1U << ADC_CR1_AWDSGL_Pos)
#define ADC_CR1_AWDSGL ADC_CR1_AWDSGL_Msk
#define ADC_CR1_JAUTO_Pos 10U
#define ADC_CR1_JAUTO_Msk (0x1U << ADC_CR1_JAUTO_Pos)
#define ADC_CR1_JAUTO ADC_CR1_JAUTO_Msk
#define ADC_CR1_DISCEN_Pos 11U
#define ADC_CR1_DISCEN_Msk (0x1U << ADC_CR1_DISCEN_Pos)
#define ADC_CR1_DISCEN ADC_CR1_DISCEN_Msk
#define ADC_CR1_JDISCEN_Pos 12U
#define ADC_CR1_JDISCEN_Msk (0x1U << ADC_CR1_JDISCEN_Pos)
#define ADC_CR1_JDISCEN ADC_CR1_JDISCEN_Msk
/* Number of channels per trigger, minus one: for three channels the field is 2, which is 0x4000 in
   the register. */
#define ADC_CR1_DISCNUM_Pos 13U
#define ADC_CR1_DISCNUM_Msk (0x7U << ADC_CR1_DISCNUM_Pos)
#define ADC_CR1_DISCNUM ADC_CR1_DISCNUM_Msk
#define ADC_CR1_JAWDEN_Pos 22U
#define ADC_CR1_JAWDEN_Msk (0x1U << ADC_CR1_JAWDEN_Pos)
#define ADC_CR1_JAWDEN ADC_CR1_JAWDEN_Msk
#define ADC_CR1_AWDEN_Pos 23U
#define ADC_CR1_AWDEN_Msk (0x1U << ADC_CR1_AWDEN_Pos)
#define ADC_CR1_AWDEN ADC_CR1_AWDEN_Msk
/* Higher values mean fewer bits: 0 is 12-bit, 1 is 10-bit, 2 is 8-bit and 3 is 6-bit.
   ADC_CR1_RES_1 is therefore the 8-bit setting. */
#define ADC_CR1_RES_Pos 24U
#define ADC_CR1_RES_Msk (0x3U << ADC_CR1_RES_Pos)
#define ADC_CR1_RES ADC_CR1_RES_Msk
#define ADC_CR1_RES_0 (0x1U << ADC_CR1_RES_Pos)
#define ADC_CR1_RES_1 (0x2U << ADC_CR1_RES_Pos)
#define ADC_CR1_OVRIE_Pos 26U
#define ADC_CR1_OVRIE_Msk (0x1U << ADC_CR1_OVRIE_Pos)
#define ADC_CR1_OVRIE ADC_CR1_OVRIE_Msk

/* Switches the converter on but does not start it. The analogue part needs a few microseconds to
   settle before the first SWSTART, otherwise the first result is inaccurate. */
#define ADC_CR2_ADON_Pos 0U
#define ADC_CR2_ADON_Msk (0x1U << ADC_CR2_ADON_Pos)
#define ADC_CR2_ADON ADC_CR2_ADON_Msk
#define ADC_CR2_CONT_Pos 1U
#define ADC_CR2_CONT_Msk (0x1U << ADC_CR2_CONT_Pos)
#define ADC_CR2_CONT ADC_CR2_CONT_Msk
#define ADC_CR2_DMA_Pos 8U
#define ADC_CR2_DMA_Msk (0x1U << ADC_CR2_DMA_Pos)
#define ADC_CR2_DMA ADC_CR2_DMA_Msk
/* Keeps DMA requests coming after the DMA's last transfer, as a circular buffer needs. With 0 they
   end there and ADC_CR2_DMA must be toggled to start again. */
#define ADC_CR2_DDS_Pos 9U
#define ADC_CR2_DDS_Msk (0x1U << ADC_CR2_DDS_Pos)
#define ADC_CR2_DDS ADC_CR2_DDS_Msk
/* Chooses when EOC rises: after each conversion if set, after the whole sequence if clear. Code
   that polls EOC for each rank of a longer sequence needs it set, and setting it also turns on
   overrun detection. */
#define ADC_CR2_EOCS_Pos 10U
#define ADC_CR2_EOCS_Msk (0x1U << ADC_CR2_EOCS_Pos)
#define ADC_CR2_EOCS ADC_CR2_EOCS_Msk
#define ADC_CR2_ALIGN_Pos 11U
#define ADC_CR2_ALIGN_Msk (0x1U << ADC_CR2_ALIGN_Pos)
#define ADC_CR2_ALIGN ADC_CR2_ALIGN_Msk
#define ADC_CR2_JEXTSEL_Pos 16U
#define ADC_CR2_JEXTSEL_Msk (0xFU << ADC_CR2_JEXTSEL_Pos)
#define ADC_CR2_JEXTSEL ADC_CR2_JEXTSEL_Msk
#define ADC_CR2_JEXTEN_Pos 20U
#define ADC_CR2_JEXTEN_Msk (0x3U << ADC_CR2_JEXTEN_Pos)
#define ADC_CR2_JEXTEN ADC_CR2_JEXTEN_Msk
#define ADC_CR2_JSWSTART_Pos 22U
#define ADC_CR2_JSWSTART_Msk (0x1U << ADC_CR2_JSWSTART_Pos)
#define ADC_CR2_JSWSTART ADC_CR2_JSWSTART_Msk
/* Selects the trigger source but has no effect while EXTEN is 0. Both fields have to be written
   for a timer to start conversions. */
#define ADC_CR2_EXTSEL_Pos 24U
#define ADC_CR2_EXTSEL_Msk (0xFU << ADC_CR2_EXTSEL_Pos)
#define ADC_CR2_EXTSEL ADC_CR2_EXTSEL_Msk
#define ADC_CR2_EXTSEL_0 (0x1U << ADC_CR2_EXTSEL_Pos)
#define ADC_CR2_EXTSEL_1 (0x2U << ADC_CR2_EXTSEL_Pos)
#define ADC_CR2_EXTSEL_2 (0x4U << ADC_CR2_EXTSEL_Pos)
#define ADC_CR2_EXTSEL_3 (0x8U << ADC_CR2_EXTSEL_Pos)
/* 0 disables the trigger, 1 takes the rising edge, 2 the falling edge and 3 both. */
#define ADC_CR2_EXTEN_Pos 28U
#define ADC_CR2_EXTEN_Msk (0x3U << ADC_CR2_EXTEN_Pos)
#define ADC_CR2_EXTEN ADC_CR2_EXTEN_Msk
#define ADC_CR2_EXTEN_0 (0x1U << ADC_CR2_EXTEN_Pos)
#define ADC_CR2_EXTEN_1 (0x2U << ADC_CR2_EXTEN_Pos)
/* The hardware clears this bit when the conversion begins, so it does not show whether one is
   running; ADC_SR_STRT and EOC do. It is ignored while ADON is 0. */
#define ADC_CR2_SWSTART_Pos 30U
#define ADC_CR2_SWSTART_Msk (0x1U << ADC_CR2_SWSTART_Pos)
#define ADC_CR2_SWSTART ADC_CR2_SWSTART_Msk

/* Sample-time fields: 3 bits per channel; SMPR2 holds channels 0-9, SMPR1 10-18. */
#define ADC_SMPR1_SMP10_Pos 0U
/* The first field stands for the others, reached by shifting: channel 12 is at bit 3 * (12 - 10) =
   6 of SMPR1, so its mask is 0x7 << 6. */
#define ADC_SMPR1_SMP10_Msk (0x7U << ADC_SMPR1_SMP10_Pos)
#define ADC_SMPR1_SMP10 ADC_SMPR1_SMP10_Msk
#define ADC_SMPR2_SMP0_Pos 0U
#define ADC_SMPR2_SMP0_Msk (0x7U << ADC_SMPR2_SMP0_Pos)
#define ADC_SMPR2_SMP0 ADC_SMPR2_SMP0_Msk

/* Sequence fields: 5 bits per rank; SQR3 ranks 1-6, SQR2 7-12, SQR1 13-16 and L. */
#define ADC_SQR1_SQ13_Pos 0U
/* As with the sample times, other ranks are reached by shifting: rank 8 is at bit 5 * (8 - 7) = 5
   of SQR2, rank 14 at bit 5 of this register. */
#define ADC_SQR1_SQ13_Msk (0x1FU << ADC_SQR1_SQ13_Pos)
#define ADC_SQR1_SQ13 ADC_SQR1_SQ13_Msk
/* Four conversions are written as 3, giving 0x00300000. */
#define ADC_SQR1_L_Pos 20U
#define ADC_SQR1_L_Msk (0xFU << ADC_SQR1_L_Pos)
#define ADC_SQR1_L ADC_SQR1_L_Msk /* sequence length minus one */
#define ADC_SQR2_SQ7_Pos 0U
#define ADC_SQR2_SQ7_Msk (0x1FU << ADC_SQR2_SQ7_Pos)
#define ADC_SQR2_SQ7 ADC_SQR2_SQ7_Msk
#define ADC_SQR3_SQ1_Pos 0U
#define ADC_SQR3_SQ1_Msk (0x1FU << ADC_SQR3_SQ1_Pos)
#define ADC_SQR3_SQ1 ADC_SQR3_SQ1_Msk

#define ADC_DR_DATA_Pos 0U
#define ADC_DR_DATA_Msk (0xFFFFU << ADC_DR_DATA_Pos)
#define ADC_DR_DATA ADC_DR_DATA_Msk

#define ADC_CCR_MULTI_Pos 0U
#define ADC_CCR_MULTI_Msk (0x1FU << ADC_CCR_MULTI_Pos)
#define ADC_CCR_MULTI ADC_CCR_MULTI_Msk
#define ADC_CCR_DELAY_Pos 8U
#define ADC_CCR_DELAY_Msk (0xFU << ADC_CCR_DELAY_Pos)
#define ADC_CCR_DELAY ADC_CCR_DELAY_Msk
#define ADC_CCR_DDS_Pos 13U
#define ADC_CCR_DDS_Msk (0x1U << ADC_CCR_DDS_Pos)
#define ADC_CCR_DDS ADC_CCR_DDS_Msk
#define ADC_CCR_DMA_Pos 14U
#define ADC_CCR_DMA_Msk (0x3U << ADC_CCR_DMA_Pos)
#define ADC_CCR_DMA ADC_CCR_DMA_Msk
/* The divider is 2 * (field + 1). With PCLK2 at 84 MHz, a field of 1 divides by 4 and gives 21
   MHz; the field must be chosen so that the result stays within the converter's clock limit. */
#define ADC_CCR_ADCPRE_Pos 16U
#define ADC_CCR_ADCPRE_Msk (0x3U << ADC_CCR_ADCPRE_Pos)
#define ADC_CCR_ADCPRE ADC_CCR_ADCPRE_Msk /* ADC clock = PCLK2 / 2, 4, 6, 8 */
#define ADC_CCR_ADCPRE_0 (0x1U << ADC_CCR_ADCPRE_Pos)
#define ADC_CCR_ADCPRE_1 (0x2U << ADC_CCR_ADCPRE_Pos)
#define ADC_CCR_VBATE_Pos 22U
#define ADC_CCR_VBATE_Msk (0x1U << ADC_CCR_VBATE_Pos)
#define ADC_CCR_VBATE ADC_CCR_VBATE_Msk
#define ADC_CCR_TSVREFE_Pos 23U
#define ADC_CCR_TSVREFE_Msk (0x1U << ADC_CCR_TSVREFE_Pos)
#define ADC_CCR_TSVREFE ADC_CCR_TSVREFE_Msk

/* ---- DAC ---- */
#define DAC_CR_EN1_Pos 0U
/* Channel 2's fields are those of channel 1 moved up by 16 bits, throughout CR and in SR. One set
   of values can so serve both channels, shifted by 0 or 16. */
#define DAC_CR_EN1_Msk (0x1U << DAC_CR_EN1_Pos)
#define DAC_CR_EN1 DAC_CR_EN1_Msk
#define DAC_CR_BOFF1_Pos 1U
#define DAC_CR_BOFF1_Msk (0x1U << DAC_CR_BOFF1_Pos)
#define DAC_CR_BOFF1 DAC_CR_BOFF1_Msk /* output buffer off */
/* Off, a value written to DHR goes to the output by itself. On, it waits for the event chosen by
   TSEL1, and without such an event the output does not change. */
#define DAC_CR_TEN1_Pos 2U
#define DAC_CR_TEN1_Msk (0x1U << DAC_CR_TEN1_Pos)
#define DAC_CR_TEN1 DAC_CR_TEN1_Msk
/* Change it while the channel is disabled. The value 7, the three bits together, selects the
   software trigger in SWTRIGR. */
#define DAC_CR_TSEL1_Pos 3U
#define DAC_CR_TSEL1_Msk (0x7U << DAC_CR_TSEL1_Pos)
#define DAC_CR_TSEL1 DAC_CR_TSEL1_Msk
#define DAC_CR_TSEL1_0 (0x1U << DAC_CR_TSEL1_Pos)
#define DAC_CR_TSEL1_1 (0x2U << DAC_CR_TSEL1_Pos)
#define DAC_CR_TSEL1_2 (0x4U << DAC_CR_TSEL1_Pos)
#define DAC_CR_WAVE1_Pos 6U
#define DAC_CR_WAVE1_Msk (0x3U << DAC_CR_WAVE1_Pos)
#define DAC_CR_WAVE1 DAC_CR_WAVE1_Msk
#define DAC_CR_WAVE1_0 (0x1U << DAC_CR_WAVE1_Pos)
#define DAC_CR_WAVE1_1 (0x2U << DAC_CR_WAVE1_Pos)
#define DAC_CR_MAMP1_Pos 8U
#define DAC_CR_MAMP1_Msk (0xFU << DAC_CR_MAMP1_Pos)
#define DAC_CR_MAMP1 DAC_CR_MAMP1_Msk
#define DAC_CR_DMAEN1_Pos 12U
#define DAC_CR_DMAEN1_Msk (0x1U << DAC_CR_DMAEN1_Pos)
#define DAC_CR_DMAEN1 DAC_CR_DMAEN1_Msk
#define DAC_CR_DMAUDRIE1_Pos 13U
#define DAC_CR_DMAUDRIE1_Msk (0x1U << DAC_CR_DMAUDRIE1_Pos)
#define DAC_CR_DMAUDRIE1 DAC_CR_DMAUDRIE1_Msk
#define DAC_CR_EN2_Pos 16U
#define DAC_CR_EN2_Msk (0x1U << DAC_CR_EN2_Pos)
#define DAC_CR_EN2 DAC_CR_EN2_Msk
#define DAC_CR_BOFF2_Pos 17U
#define DAC_CR_BOFF2_Msk (0x1U << DAC_CR_BOFF2_Pos)
#define DAC_CR_BOFF2 DAC_CR_BOFF2_Msk
#define DAC_CR_TEN2_Pos 18U
#define DAC_CR_TEN2_Msk (0x1U << DAC_CR_TEN2_Pos)
#define DAC_CR_TEN2 DAC_CR_TEN2_Msk
#define DAC_CR_TSEL2_Pos 19U
#define DAC_CR_TSEL2_Msk (0x7U << DAC_CR_TSEL2_Pos)
#define DAC_CR_TSEL2 DAC_CR_TSEL2_Msk
#define DAC_CR_WAVE2_Pos 22U
#define DAC_CR_WAVE2_Msk (0x3U << DAC_CR_WAVE2_Pos)
#define DAC_CR_WAVE2 DAC_CR_WAVE2_Msk
#define DAC_CR_MAMP2_Pos 24U
#define DAC_CR_MAMP2_Msk (0xFU << DAC_CR_MAMP2_Pos)
#define DAC_CR_MAMP2 DAC_CR_MAMP2_Msk
#define DAC_CR_DMAEN2_Pos 28U
#define DAC_CR_DMAEN2_Msk (0x1U << DAC_CR_DMAEN2_Pos)
#define DAC_CR_DMAEN2 DAC_CR_DMAEN2_Msk
#define DAC_CR_DMAUDRIE2_Pos 29U
#define DAC_CR_DMAUDRIE2_Msk (0x1U << DAC_CR_DMAUDRIE2_Pos)
#define DAC_CR_DMAUDRIE2 DAC_CR_DMAUDRIE2_Msk
/* The hardware clears the bit once the value has moved to DOR. Setting both SWTRIG bits in one
   write updates the two channels at the same moment. */
#define DAC_SWTRIGR_SWTRIG1_Pos 0U
#define DAC_SWTRIGR_SWTRIG1_Msk (0x1U << DAC_SWTRIGR_SWTRIG1_Pos)
#define DAC_SWTRIGR_SWTRIG1 DAC_SWTRIGR_SWTRIG1_Msk
#define DAC_SWTRIGR_SWTRIG2_Pos 1U
#define DAC_SWTRIGR_SWTRIG2_Msk (0x1U << DAC_SWTRIGR_SWTRIG2_Pos)
#define DAC_SWTRIGR_SWTRIG2 DAC_SWTRIGR_SWTRIG2_Msk
/* 12 bits, 0 to 4095; 2048 is half of the reference voltage. A larger value loses its upper bits:
   4096 is output as 0, so callers must limit it first. */
#define DAC_DHR12R1_DACC1DHR_Pos 0U
#define DAC_DHR12R1_DACC1DHR_Msk (0xFFFU << DAC_DHR12R1_DACC1DHR_Pos)
#define DAC_DHR12R1_DACC1DHR DAC_DHR12R1_DACC1DHR_Msk
#define DAC_DHR12R2_DACC2DHR_Pos 0U
#define DAC_DHR12R2_DACC2DHR_Msk (0xFFFU << DAC_DHR12R2_DACC2DHR_Pos)
#define DAC_DHR12R2_DACC2DHR DAC_DHR12R2_DACC2DHR_Msk
/* Unlike the ADC and timer flags, this one is cleared by writing 1. */
#define DAC_SR_DMAUDR1_Pos 13U
#define DAC_SR_DMAUDR1_Msk (0x1U << DAC_SR_DMAUDR1_Pos)
#define DAC_SR_DMAUDR1 DAC_SR_DMAUDR1_Msk
#define DAC_SR_DMAUDR2_Pos 29U
#define DAC_SR_DMAUDR2_Msk (0x1U << DAC_SR_DMAUDR2_Pos)
#define DAC_SR_DMAUDR2 DAC_SR_DMAUDR2_Msk

/* ---- FLASH ---- */
#define FLASH_ACR_LATENCY_Pos 0U
/* Wait states must suit the clock at each moment: raise them before the core clock goes up and
   lower them after it has come down. The other order leaves the core fetching from flash faster
   than the flash can answer. */
#define FLASH_ACR_LATENCY_Msk (0x7U << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_LATENCY FLASH_ACR_LATENCY_Msk
#define FLASH_ACR_LATENCY_0WS 0x00000000U
#define FLASH_ACR_LATENCY_1WS 0x00000001U
#define FLASH_ACR_LATENCY_2WS 0x00000002U
#define FLASH_ACR_LATENCY_3WS 0x00000003U
#define FLASH_ACR_LATENCY_4WS 0x00000004U
/* What 168 MHz needs at a supply of about 3.3 V, where one more wait state is due for each further
   30 MHz. */
#define FLASH_ACR_LATENCY_5WS 0x00000005U
#define FLASH_ACR_LATENCY_6WS 0x00000006U
#define FLASH_ACR_LATENCY_7WS 0x00000007U
#define FLASH_ACR_PRFTEN_Pos 8U
#define FLASH_ACR_PRFTEN_Msk (0x1U << FLASH_ACR_PRFTEN_Pos)
#define FLASH_ACR_PRFTEN FLASH_ACR_PRFTEN_Msk
#define FLASH_ACR_ICEN_Pos 9U
#define FLASH_ACR_ICEN_Msk (0x1U << FLASH_ACR_ICEN_Pos)
#define FLASH_ACR_ICEN FLASH_ACR_ICEN_Msk
#define FLASH_ACR_DCEN_Pos 10U
#define FLASH_ACR_DCEN_Msk (0x1U << FLASH_ACR_DCEN_Pos)
#define FLASH_ACR_DCEN FLASH_ACR_DCEN_Msk
/* Takes effect while the instruction cache is disabled, so clear ICEN, reset the cache, then set
   ICEN again. The data cache's DCRST works with DCEN in the same way. */
#define FLASH_ACR_ICRST_Pos 11U
#define FLASH_ACR_ICRST_Msk (0x1U << FLASH_ACR_ICRST_Pos)
#define FLASH_ACR_ICRST FLASH_ACR_ICRST_Msk
#define FLASH_ACR_DCRST_Pos 12U
#define FLASH_ACR_DCRST_Msk (0x1U << FLASH_ACR_DCRST_Pos)
#define FLASH_ACR_DCRST FLASH_ACR_DCRST_Msk

/* ---- GPIO ---- */
#define GPIO_MODER_MODER0_Pos 0U
/* 0 is input, 1 output, 2 alternate function and 3 analogue. The field of pin n is this one
   shifted by 2n: pin 3 as alternate function is 2 << 6 = 0x80, after clearing 0x3 << 6. */
#define GPIO_MODER_MODER0_Msk (0x3U << GPIO_MODER_MODER0_Pos)
#define GPIO_MODER_MODER0 GPIO_MODER_MODER0_Msk
#define GPIO_OTYPER_OT0_Pos 0U
#define GPIO_OTYPER_OT0_Msk (0x1U << GPIO_OTYPER_OT0_Pos)
#define GPIO_OTYPER_OT0 GPIO_OTYPER_OT0_Msk
#define GPIO_OSPEEDR_OSPEED0_Pos 0U
#define GPIO_OSPEEDR_OSPEED0_Msk (0x3U << GPIO_OSPEEDR_OSPEED0_Pos)
#define GPIO_OSPEEDR_OSPEED0 GPIO_OSPEEDR_OSPEED0_Msk
#define GPIO_PUPDR_PUPD0_Pos 0U
#define GPIO_PUPDR_PUPD0_Msk (0x3U << GPIO_PUPDR_PUPD0_Pos)
#define GPIO_PUPDR_PUPD0 GPIO_PUPDR_PUPD0_Msk
#define GPIO_BSRR_BS0_Pos 0U
#define GPIO_BSRR_BS0_Msk (0x1U << GPIO_BSRR_BS0_Pos)
#define GPIO_BSRR_BS0 GPIO_BSRR_BS0_Msk
/* The reset bit of a pin lies 16 above its set bit. If both are written in the same word, the set
   bit wins. */
#define GPIO_BSRR_BR0_Pos 16U
#define GPIO_BSRR_BR0_Msk (0x1U << GPIO_BSRR_BR0_Pos)
#define GPIO_BSRR_BR0 GPIO_BSRR_BR0_Msk
/* Holds the alternate function number, shifted by 4 bits per pin. USART2's transmit pin PA2 takes
   function 7, so AFR[0] gets 7 << 8 = 0x700. Write it before MODER switches the pin over, or the
   pin is briefly connected to the old function. */
#define GPIO_AFRL_AFSEL0_Pos 0U
#define GPIO_AFRL_AFSEL0_Msk (0xFU << GPIO_AFRL_AFSEL0_Pos)
#define GPIO_AFRL_AFSEL0 GPIO_AFRL_AFSEL0_Msk

/* ---- PWR ---- */
#define PWR_CR_LPDS_Pos 0U
#define PWR_CR_LPDS_Msk (0x1U << PWR_CR_LPDS_Pos)
#define PWR_CR_LPDS PWR_CR_LPDS_Msk
#define PWR_CR_PDDS_Pos 1U
#define PWR_CR_PDDS_Msk (0x1U << PWR_CR_PDDS_Pos)
#define PWR_CR_PDDS PWR_CR_PDDS_Msk
/* Reads as 0; writing 1 clears the flag that PWR_CSR_WUF shows. CSBF does the same for SBF. */
#define PWR_CR_CWUF_Pos 2U
#define PWR_CR_CWUF_Msk (0x1U << PWR_CR_CWUF_Pos)
#define PWR_CR_CWUF PWR_CR_CWUF_Msk
#define PWR_CR_CSBF_Pos 3U
#define PWR_CR_CSBF_Msk (0x1U << PWR_CR_CSBF_Pos)
#define PWR_CR_CSBF PWR_CR_CSBF_Msk
#define PWR_CR_PVDE_Pos 4U
#define PWR_CR_PVDE_Msk (0x1U << PWR_CR_PVDE_Pos)
#define PWR_CR_PVDE PWR_CR_PVDE_Msk
#define PWR_CR_PLS_Pos 5U
#define PWR_CR_PLS_Msk (0x7U << PWR_CR_PLS_Pos)
#define PWR_CR_PLS PWR_CR_PLS_Msk
/* Opens the backup domain, RCC->BDCR and the RTC registers included, for writing. It is clear
   after reset. */
#define PWR_CR_DBP_Pos 8U
#define PWR_CR_DBP_Msk (0x1U << PWR_CR_DBP_Pos)
#define PWR_CR_DBP PWR_CR_DBP_Msk
#define PWR_CR_FPDS_Pos 9U
#define PWR_CR_FPDS_Msk (0x1U << PWR_CR_FPDS_Pos)
#define PWR_CR_FPDS PWR_CR_FPDS_Msk
/* A single bit on this device. Scale 1 is needed for core clocks above 144 MHz, so it is selected
   before the switch to a fast PLL clock. */
#define PWR_CR_VOS_Pos 14U
#define PWR_CR_VOS_Msk (0x1U << PWR_CR_VOS_Pos)
#define PWR_CR_VOS PWR_CR_VOS_Msk /* regulator voltage scale 1 when set */
#define PWR_CSR_WUF_Pos 0U
#define PWR_CSR_WUF_Msk (0x1U << PWR_CSR_WUF_Pos)
#define PWR_CSR_WUF PWR_CSR_WUF_Msk
#define PWR_CSR_SBF_Pos 1U
#define PWR_CSR_SBF_Msk (0x1U << PWR_CSR_SBF_Pos)
#define PWR_CSR_SBF PWR_CSR_SBF_Msk
#define PWR_CSR_PVDO_Pos 2U
#define PWR_CSR_PVDO_Msk (0x1U << PWR_CSR_PVDO_Pos)
#define PWR_CSR_PVDO PWR_CSR_PVDO_Msk
#define PWR_CSR_BRR_Pos 3U
#define PWR_CSR_BRR_Msk (0x1U << PWR_CSR_BRR_Pos)
#define PWR_CSR_BRR PWR_CSR_BRR_Msk
#define PWR_CSR_EWUP_Pos 8U
#define PWR_CSR_EWUP_Msk (0x1U << PWR_CSR_EWUP_Pos)
#define PWR_CSR_EWUP PWR_CSR_EWUP_Msk
#define PWR_CSR_BRE_Pos 9U
#define PWR_CSR_BRE_Msk (0x1U << PWR_CSR_BRE_Pos)
#define PWR_CSR_BRE PWR_CSR_BRE_Msk
/* Rises when the regulator has reached the scale chosen by VOS. */
#define PWR_CSR_VOSRDY_Pos 14U
#define PWR_CSR_VOSRDY_Msk (0x1U << PWR_CSR_VOSRDY_Pos)
#define PWR_CSR_VOSRDY PWR_CSR_VOSRDY_Msk

/* ---- RCC ---- */
#define RCC_CR_HSION_Pos 0U
/* Each oscillator and PLL here has an ON bit with its RDY bit right above it. Set ON, then wait
   for RDY before using the clock. A source that drives the system clock cannot be switched off, so
   move SW to another one first. */
#define RCC_CR_HSION_Msk (0x1U << RCC_CR_HSION_Pos)
#define RCC_CR_HSION RCC_CR_HSION_Msk
#define RCC_CR_HSIRDY_Pos 1U
#define RCC_CR_HSIRDY_Msk (0x1U << RCC_CR_HSIRDY_Pos)
#define RCC_CR_HSIRDY RCC_CR_HSIRDY_Msk
#define RCC_CR_HSITRIM_Pos 3U
#define RCC_CR_HSITRIM_Msk (0x1FU << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSITRIM RCC_CR_HSITRIM_Msk
#define RCC_CR_HSICAL_Pos 8U
#define RCC_CR_HSICAL_Msk (0xFFU << RCC_CR_HSICAL_Pos)
#define RCC_CR_HSICAL RCC_CR_HSICAL_Msk
#define RCC_CR_HSEON_Pos 16U
#define RCC_CR_HSEON_Msk (0x1U << RCC_CR_HSEON_Pos)
#define RCC_CR_HSEON RCC_CR_HSEON_Msk
#define RCC_CR_HSERDY_Pos 17U
#define RCC_CR_HSERDY_Msk (0x1U << RCC_CR_HSERDY_Pos)
#define RCC_CR_HSERDY RCC_CR_HSERDY_Msk
/* For an external clock signal instead of a crystal. It can be changed while HSEON is 0. */
#define RCC_CR_HSEBYP_Pos 18U
#define RCC_CR_HSEBYP_Msk (0x1U << RCC_CR_HSEBYP_Pos)
#define RCC_CR_HSEBYP RCC_CR_HSEBYP_Msk
/* If the external oscillator fails, the hardware falls back to the internal one and raises an NMI,
   which PRIMASK does not hold off. */
#define RCC_CR_CSSON_Pos 19U
#define RCC_CR_CSSON_Msk (0x1U << RCC_CR_CSSON_Pos)
#define RCC_CR_CSSON RCC_CR_CSSON_Msk
/* Write PLLCFGR while this is 0; once the PLL runs, its configuration is locked. */
#define RCC_CR_PLLON_Pos 24U
#define RCC_CR_PLLON_Msk (0x1U << RCC_CR_PLLON_Pos)
#define RCC_CR_PLLON RCC_CR_PLLON_Msk
#define RCC_CR_PLLRDY_Pos 25U
#define RCC_CR_PLLRDY_Msk (0x1U << RCC_CR_PLLRDY_Pos)
#define RCC_CR_PLLRDY RCC_CR_PLLRDY_Msk
#define RCC_CR_PLLI2SON_Pos 26U
#define RCC_CR_PLLI2SON_Msk (0x1U << RCC_CR_PLLI2SON_Pos)
#define RCC_CR_PLLI2SON RCC_CR_PLLI2SON_Msk
#define RCC_CR_PLLI2SRDY_Pos 27U
#define RCC_CR_PLLI2SRDY_Msk (0x1U << RCC_CR_PLLI2SRDY_Pos)
#define RCC_CR_PLLI2SRDY RCC_CR_PLLI2SRDY_Msk

/* First step of the PLL: the source is divided by M, multiplied by N, and then divided by P for
   the system clock. With an 8 MHz crystal, M = 8, N = 336 and P = 2 give 1 MHz, 336 MHz and 168
   MHz. M and N are written as plain numbers. */
#define RCC_PLLCFGR_PLLM_Pos 0U
#define RCC_PLLCFGR_PLLM_Msk (0x3FU << RCC_PLLCFGR_PLLM_Pos)
#define RCC_PLLCFGR_PLLM RCC_PLLCFGR_PLLM_Msk
#define RCC_PLLCFGR_PLLN_Pos 6U
#define RCC_PLLCFGR_PLLN_Msk (0x1FFU << RCC_PLLCFGR_PLLN_Pos)
#define RCC_PLLCFGR_PLLN RCC_PLLCFGR_PLLN_Msk
/* Encoded, unlike M, N and Q: the divider is 2 * (field + 1), so 0 means 2 and 3 means 8. Writing
   the divider 2 directly would select 6. */
#define RCC_PLLCFGR_PLLP_Pos 16U
#define RCC_PLLCFGR_PLLP_Msk (0x3U << RCC_PLLCFGR_PLLP_Pos)
#define RCC_PLLCFGR_PLLP RCC_PLLCFGR_PLLP_Msk
#define RCC_PLLCFGR_PLLSRC_Pos 22U
#define RCC_PLLCFGR_PLLSRC_Msk (0x1U << RCC_PLLCFGR_PLLSRC_Pos)
#define RCC_PLLCFGR_PLLSRC RCC_PLLCFGR_PLLSRC_Msk
/* The source is common to the main PLL and the I2S PLL, so it cannot differ between them. */
#define RCC_PLLCFGR_PLLSRC_HSE RCC_PLLCFGR_PLLSRC_Msk
#define RCC_PLLCFGR_PLLSRC_HSI 0x00000000U
/* Divides the same 336 MHz of the example for the USB, SDIO and random number clock: 7 gives the
   48 MHz that USB needs. Written as a plain number, at least 2. */
#define RCC_PLLCFGR_PLLQ_Pos 24U
#define RCC_PLLCFGR_PLLQ_Msk (0xFU << RCC_PLLCFGR_PLLQ_Pos)
#define RCC_PLLCFGR_PLLQ RCC_PLLCFGR_PLLQ_Msk

#define RCC_CFGR_SW_Pos 0U
#define RCC_CFGR_SW_Msk (0x3U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW RCC_CFGR_SW_Msk /* system clock switch */
#define RCC_CFGR_SW_0 (0x1U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_1 (0x2U << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSI 0x00000000U
#define RCC_CFGR_SW_HSE 0x00000001U
#define RCC_CFGR_SW_PLL 0x00000002U
/* Shows the source really in use, which may lag behind SW. After writing SW, wait until this field
   matches. The values lie two bits higher: SW_PLL is 2 but SWS_PLL is 8, so the masked register
   must be compared with the SWS names. */
#define RCC_CFGR_SWS_Pos 2U
#define RCC_CFGR_SWS_Msk (0x3U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS RCC_CFGR_SWS_Msk /* system clock switch status */
#define RCC_CFGR_SWS_0 (0x1U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_1 (0x2U << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSI 0x00000000U
#define RCC_CFGR_SWS_HSE 0x00000004U
#define RCC_CFGR_SWS_PLL 0x00000008U
/* The top bit of the field turns division on, and the lower three choose the power of two. The
   series has no 32: DIV16 is followed directly by DIV64, so turning a field into a divider takes a
   table, not just a shift. */
#define RCC_CFGR_HPRE_Pos 4U
#define RCC_CFGR_HPRE_Msk (0xFU << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_HPRE RCC_CFGR_HPRE_Msk /* AHB prescaler */
#define RCC_CFGR_HPRE_DIV1 0x00000000U
#define RCC_CFGR_HPRE_DIV2 0x00000080U
#define RCC_CFGR_HPRE_DIV4 0x00000090U
#define RCC_CFGR_HPRE_DIV8 0x000000A0U
#define RCC_CFGR_HPRE_DIV16 0x000000B0U
#define RCC_CFGR_HPRE_DIV64 0x000000C0U
#define RCC_CFGR_HPRE_DIV128 0x000000D0U
#define RCC_CFGR_HPRE_DIV256 0x000000E0U
#define RCC_CFGR_HPRE_DIV512 0x000000F0U
/* 4 to 7 in the field mean 2 to 16, and values below 4 mean no division: DIV4 is 5 << 10 = 0x1400.
   Timers on this bus get twice the bus clock when the divider is not 1, so 168 MHz divided by 4
   gives 42 MHz for USART2 but 84 MHz for TIM2. */
#define RCC_CFGR_PPRE1_Pos 10U
#define RCC_CFGR_PPRE1_Msk (0x7U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1 RCC_CFGR_PPRE1_Msk /* APB1 prescaler */
#define RCC_CFGR_PPRE1_DIV1 0x00000000U
#define RCC_CFGR_PPRE1_DIV2 0x00001000U
#define RCC_CFGR_PPRE1_DIV4 0x00001400U
#define RCC_CFGR_PPRE1_DIV8 0x00001800U
#define RCC_CFGR_PPRE1_DIV16 0x00001C00U
/* Same coding as PPRE1, three bits higher, so an APB2 setting is the APB1 setting shifted left by
   3: 0x1400 << 3 is 0xA000. Mixing up the two sets of names writes the wrong bus's field without
   an error. */
#define RCC_CFGR_PPRE2_Pos 13U
#define RCC_CFGR_PPRE2_Msk (0x7U << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2 RCC_CFGR_PPRE2_Msk /* APB2 prescaler */
#define RCC_CFGR_PPRE2_DIV1 0x00000000U
#define RCC_CFGR_PPRE2_DIV2 0x00008000U
#define RCC_CFGR_PPRE2_DIV4 0x0000A000U
#define RCC_CFGR_PPRE2_DIV8 0x0000C000U
#define RCC_CFGR_PPRE2_DIV16 0x0000E000U
#define RCC_CFGR_RTCPRE_Pos 16U
#define RCC_CFGR_RTCPRE_Msk (0x1FU << RCC_CFGR_RTCPRE_Pos)
#define RCC_CFGR_RTCPRE RCC_CFGR_RTCPRE_Msk
#define RCC_CFGR_MCO1_Pos 21U
#define RCC_CFGR_MCO1_Msk (0x3U << RCC_CFGR_MCO1_Pos)
#define RCC_CFGR_MCO1 RCC_CFGR_MCO1_Msk
#define RCC_CFGR_I2SSRC_Pos 23U
#define RCC_CFGR_I2SSRC_Msk (0x1U << RCC_CFGR_I2SSRC_Pos)
#define RCC_CFGR_I2SSRC RCC_CFGR_I2SSRC_Msk
#define RCC_CFGR_MCO1PRE_Pos 24U
#define RCC_CFGR_MCO1PRE_Msk (0x7U << RCC_CFGR_MCO1PRE_Pos)
#define RCC_CFGR_MCO1PRE RCC_CFGR_MCO1PRE_Msk
#define RCC_CFGR_MCO2PRE_Pos 27U
#define RCC_CFGR_MCO2PRE_Msk (0x7U << RCC_CFGR_MCO2PRE_Pos)
#define RCC_CFGR_MCO2PRE RCC_CFGR_MCO2PRE_Msk
#define RCC_CFGR_MCO2_Pos 30U
#define RCC_CFGR_MCO2_Msk (0x3U << RCC_CFGR_MCO2_Pos)
#define RCC_CFGR_MCO2 RCC_CFGR_MCO2_Msk

/* The bit number is the port's address offset divided by 0x400: port D at 0x0C00 is bit 3. A pin's
   port must be clocked here before MODER or AFR is written, or the settings are lost. */
#define RCC_AHB1ENR_GPIOAEN_Pos 0U
#define RCC_AHB1ENR_GPIOAEN_Msk (0x1U << RCC_AHB1ENR_GPIOAEN_Pos)
#define RCC_AHB1ENR_GPIOAEN RCC_AHB1ENR_GPIOAEN_Msk
#define RCC_AHB1ENR_GPIOBEN_Pos 1U
#define RCC_AHB1ENR_GPIOBEN_Msk (0x1U << RCC_AHB1ENR_GPIOBEN_Pos)
#define RCC_AHB1ENR_GPIOBEN RCC_AHB1ENR_GPIOBEN_Msk
#define RCC_AHB1ENR_GPIOCEN_Pos 2U
#define RCC_AHB1ENR_GPIOCEN_Msk (0x1U << RCC_AHB1ENR_GPIOCEN_Pos)
#define RCC_AHB1ENR_GPIOCEN RCC_AHB1ENR_GPIOCEN_Msk
#define RCC_AHB1ENR_GPIODEN_Pos 3U
#define RCC_AHB1ENR_GPIODEN_Msk (0x1U << RCC_AHB1ENR_GPIODEN_Pos)
#define RCC_AHB1ENR_GPIODEN RCC_AHB1ENR_GPIODEN_Msk
#define RCC_AHB1ENR_GPIOEEN_Pos 4U
#define RCC_AHB1ENR_GPIOEEN_Msk (0x1U << RCC_AHB1ENR_GPIOEEN_Pos)
#define RCC_AHB1ENR_GPIOEEN RCC_AHB1ENR_GPIOEEN_Msk
#define RCC_AHB1ENR_GPIOFEN_Pos 5U
#define RCC_AHB1ENR_GPIOFEN_Msk (0x1U << RCC_AHB1ENR_GPIOFEN_Pos)
#define RCC_AHB1ENR_GPIOFEN RCC_AHB1ENR_GPIOFEN_Msk
#define RCC_AHB1ENR_GPIOGEN_Pos 6U
#define RCC_AHB1ENR_GPIOGEN_Msk (0x1U << RCC_AHB1ENR_GPIOGEN_Pos)
#define RCC_AHB1ENR_GPIOGEN RCC_AHB1ENR_GPIOGEN_Msk
#define RCC_AHB1ENR_GPIOHEN_Pos 7U
#define RCC_AHB1ENR_GPIOHEN_Msk (0x1U << RCC_AHB1ENR_GPIOHEN_Pos)
#define RCC_AHB1ENR_GPIOHEN RCC_AHB1ENR_GPIOHEN_Msk
#define RCC_AHB1ENR_GPIOIEN_Pos 8U
#define RCC_AHB1ENR_GPIOIEN_Msk (0x1U << RCC_AHB1ENR_GPIOIEN_Pos)
#define RCC_AHB1ENR_GPIOIEN RCC_AHB1ENR_GPIOIEN_Msk
#define RCC_AHB1ENR_CRCEN_Pos 12U
#define RCC_AHB1ENR_CRCEN_Msk (0x1U << RCC_AHB1ENR_CRCEN_Pos)
#define RCC_AHB1ENR_CRCEN RCC_AHB1ENR_CRCEN_Msk
#define RCC_AHB1ENR_BKPSRAMEN_Pos 18U
#define RCC_AHB1ENR_BKPSRAMEN_Msk (0x1U << RCC_AHB1ENR_BKPSRAMEN_Pos)
#define RCC_AHB1ENR_BKPSRAMEN RCC_AHB1ENR_BKPSRAMEN_Msk
/* Set after reset, unlike the port and DMA bits. Change this register with |= or &=, since a plain
   assignment without this bit takes the clock away from the core-coupled memory, along with
   whatever is kept there. */
#define RCC_AHB1ENR_CCMDATARAMEN_Pos 20U
#define RCC_AHB1ENR_CCMDATARAMEN_Msk (0x1U << RCC_AHB1ENR_CCMDATARAMEN_Pos)
#define RCC_AHB1ENR_CCMDATARAMEN RCC_AHB1ENR_CCMDATARAMEN_Msk
#define RCC_AHB1ENR_DMA1EN_Pos 21U
#define RCC_AHB1ENR_DMA1EN_Msk (0x1U << RCC_AHB1ENR_DMA1EN_Pos)
#define RCC_AHB1ENR_DMA1EN RCC_AHB1ENR_DMA1EN_Msk
#define RCC_AHB1ENR_DMA2EN_Pos 22U
#define RCC_AHB1ENR_DMA2EN_Msk (0x1U << RCC_AHB1ENR_DMA2EN_Pos)
#define RCC_AHB1ENR_DMA2EN RCC_AHB1ENR_DMA2EN_Msk

/* The bit number follows from the address: offset from APB1PERIPH_BASE divided by 0x400. USART2 at
   0x4400 is bit 17 and the DAC at 0x7400 is bit 29, which makes a wrong entry easy to spot. */
#define RCC_APB1ENR_TIM2EN_Pos 0U
#define RCC_APB1ENR_TIM2EN_Msk (0x1U << RCC_APB1ENR_TIM2EN_Pos)
#define RCC_APB1ENR_TIM2EN RCC_APB1ENR_TIM2EN_Msk
#define RCC_APB1ENR_TIM3EN_Pos 1U
#define RCC_APB1ENR_TIM3EN_Msk (0x1U << RCC_APB1ENR_TIM3EN_Pos)
#define RCC_APB1ENR_TIM3EN RCC_APB1ENR_TIM3EN_Msk
#define RCC_APB1ENR_TIM4EN_Pos 2U
#define RCC_APB1ENR_TIM4EN_Msk (0x1U << RCC_APB1ENR_TIM4EN_Pos)
#define RCC_APB1ENR_TIM4EN RCC_APB1ENR_TIM4EN_Msk
#define RCC_APB1ENR_TIM5EN_Pos 3U
#define RCC_APB1ENR_TIM5EN_Msk (0x1U << RCC_APB1ENR_TIM5EN_Pos)
#define RCC_APB1ENR_TIM5EN RCC_APB1ENR_TIM5EN_Msk
#define RCC_APB1ENR_TIM6EN_Pos 4U
#define RCC_APB1ENR_TIM6EN_Msk (0x1U << RCC_APB1ENR_TIM6EN_Pos)
#define RCC_APB1ENR_TIM6EN RCC_APB1ENR_TIM6EN_Msk
#define RCC_APB1ENR_TIM7EN_Pos 5U
#define RCC_APB1ENR_TIM7EN_Msk (0x1U << RCC_APB1ENR_TIM7EN_Pos)
#define RCC_APB1ENR_TIM7EN RCC_APB1ENR_TIM7EN_Msk
#define RCC_APB1ENR_WWDGEN_Pos 11U
#define RCC_APB1ENR_WWDGEN_Msk (0x1U << RCC_APB1ENR_WWDGEN_Pos)
#define RCC_APB1ENR_WWDGEN RCC_APB1ENR_WWDGEN_Msk
#define RCC_APB1ENR_SPI2EN_Pos 14U
#define RCC_APB1ENR_SPI2EN_Msk (0x1U << RCC_APB1ENR_SPI2EN_Pos)
#define RCC_APB1ENR_SPI2EN RCC_APB1ENR_SPI2EN_Msk
#define RCC_APB1ENR_SPI3EN_Pos 15U
#define RCC_APB1ENR_SPI3EN_Msk (0x1U << RCC_APB1ENR_SPI3EN_Pos)
#define RCC_APB1ENR_SPI3EN RCC_APB1ENR_SPI3EN_Msk
#define RCC_APB1ENR_USART2EN_Pos 17U
#define RCC_APB1ENR_USART2EN_Msk (0x1U << RCC_APB1ENR_USART2EN_Pos)
#define RCC_APB1ENR_USART2EN RCC_APB1ENR_USART2EN_Msk
#define RCC_APB1ENR_USART3EN_Pos 18U
#define RCC_APB1ENR_USART3EN_Msk (0x1U << RCC_APB1ENR_USART3EN_Pos)
#define RCC_APB1ENR_USART3EN RCC_APB1ENR_USART3EN_Msk
#define RCC_APB1ENR_UART4EN_Pos 19U
#define RCC_APB1ENR_UART4EN_Msk (0x1U << RCC_APB1ENR_UART4EN_Pos)
#define RCC_APB1ENR_UART4EN RCC_APB1ENR_UART4EN_Msk
#define RCC_APB1ENR_UART5EN_Pos 20U
#define RCC_APB1ENR_UART5EN_Msk (0x1U << RCC_APB1ENR_UART5EN_Pos)
#define RCC_APB1ENR_UART5EN RCC_APB1ENR_UART5EN_Msk
#define RCC_APB1ENR_I2C1EN_Pos 21U
#define RCC_APB1ENR_I2C1EN_Msk (0x1U << RCC_APB1ENR_I2C1EN_Pos)
#define RCC_APB1ENR_I2C1EN RCC_APB1ENR_I2C1EN_Msk
#define RCC_APB1ENR_I2C2EN_Pos 22U
#define RCC_APB1ENR_I2C2EN_Msk (0x1U << RCC_APB1ENR_I2C2EN_Pos)
#define RCC_APB1ENR_I2C2EN RCC_APB1ENR_I2C2EN_Msk
#define RCC_APB1ENR_I2C3EN_Pos 23U
#define RCC_APB1ENR_I2C3EN_Msk (0x1U << RCC_APB1ENR_I2C3EN_Pos)
#define RCC_APB1ENR_I2C3EN RCC_APB1ENR_I2C3EN_Msk
#define RCC_APB1ENR_CAN1EN_Pos 25U
#define RCC_APB1ENR_CAN1EN_Msk (0x1U << RCC_APB1ENR_CAN1EN_Pos)
#define RCC_APB1ENR_CAN1EN RCC_APB1ENR_CAN1EN_Msk
#define RCC_APB1ENR_CAN2EN_Pos 26U
#define RCC_APB1ENR_CAN2EN_Msk (0x1U << RCC_APB1ENR_CAN2EN_Pos)
#define RCC_APB1ENR_CAN2EN RCC_APB1ENR_CAN2EN_Msk
/* Set it before touching the voltage scale or the backup access bit in PWR->CR; both steps come
   early in a clock set-up. */
#define RCC_APB1ENR_PWREN_Pos 28U
#define RCC_APB1ENR_PWREN_Msk (0x1U << RCC_APB1ENR_PWREN_Pos)
#define RCC_APB1ENR_PWREN RCC_APB1ENR_PWREN_Msk
#define RCC_APB1ENR_DACEN_Pos 29U
#define RCC_APB1ENR_DACEN_Msk (0x1U << RCC_APB1ENR_DACEN_Pos)
#define RCC_APB1ENR_DACEN RCC_APB1ENR_DACEN_Msk

/* The rule of offset divided by 0x400 holds here too, for example USART1 at 0x1000 is bit 4, apart
   from ADC2 and ADC3: they have their own bits but share ADC1's 1 KB. */
#define RCC_APB2ENR_TIM1EN_Pos 0U
#define RCC_APB2ENR_TIM1EN_Msk (0x1U << RCC_APB2ENR_TIM1EN_Pos)
#define RCC_APB2ENR_TIM1EN RCC_APB2ENR_TIM1EN_Msk
#define RCC_APB2ENR_TIM8EN_Pos 1U
#define RCC_APB2ENR_TIM8EN_Msk (0x1U << RCC_APB2ENR_TIM8EN_Pos)
#define RCC_APB2ENR_TIM8EN RCC_APB2ENR_TIM8EN_Msk
#define RCC_APB2ENR_USART1EN_Pos 4U
#define RCC_APB2ENR_USART1EN_Msk (0x1U << RCC_APB2ENR_USART1EN_Pos)
#define RCC_APB2ENR_USART1EN RCC_APB2ENR_USART1EN_Msk
#define RCC_APB2ENR_USART6EN_Pos 5U
#define RCC_APB2ENR_USART6EN_Msk (0x1U << RCC_APB2ENR_USART6EN_Pos)
#define RCC_APB2ENR_USART6EN RCC_APB2ENR_USART6EN_Msk
#define RCC_APB2ENR_ADC1EN_Pos 8U
#define RCC_APB2ENR_ADC1EN_Msk (0x1U << RCC_APB2ENR_ADC1EN_Pos)
#define RCC_APB2ENR_ADC1EN RCC_APB2ENR_ADC1EN_Msk
#define RCC_APB2ENR_ADC2EN_Pos 9U
#define RCC_APB2ENR_ADC2EN_Msk (0x1U << RCC_APB2ENR_ADC2EN_Pos)
#define RCC_APB2ENR_ADC2EN RCC_APB2ENR_ADC2EN_Msk
#define RCC_APB2ENR_ADC3EN_Pos 10U
#define RCC_APB2ENR_ADC3EN_Msk (0x1U << RCC_APB2ENR_ADC3EN_Pos)
#define RCC_APB2ENR_ADC3EN RCC_APB2ENR_ADC3EN_Msk
#define RCC_APB2ENR_SDIOEN_Pos 11U
#define RCC_APB2ENR_SDIOEN_Msk (0x1U << RCC_APB2ENR_SDIOEN_Pos)
#define RCC_APB2ENR_SDIOEN RCC_APB2ENR_SDIOEN_Msk
#define RCC_APB2ENR_SPI1EN_Pos 12U
#define RCC_APB2ENR_SPI1EN_Msk (0x1U << RCC_APB2ENR_SPI1EN_Pos)
#define RCC_APB2ENR_SPI1EN RCC_APB2ENR_SPI1EN_Msk
/* Needed for SYSCFG->EXTICR. EXTI itself has no enable bit, so a forgotten clock here shows up as
   an interrupt line stuck on port A, the reset choice. */
#define RCC_APB2ENR_SYSCFGEN_Pos 14U
#define RCC_APB2ENR_SYSCFGEN_Msk (0x1U << RCC_APB2ENR_SYSCFGEN_Pos)
#define RCC_APB2ENR_SYSCFGEN RCC_APB2ENR_SYSCFGEN_Msk
#define RCC_APB2ENR_TIM9EN_Pos 16U
#define RCC_APB2ENR_TIM9EN_Msk (0x1U << RCC_APB2ENR_TIM9EN_Pos)
#define RCC_APB2ENR_TIM9EN RCC_APB2ENR_TIM9EN_Msk
#define RCC_APB2ENR_TIM10EN_Pos 17U
#define RCC_APB2ENR_TIM10EN_Msk (0x1U << RCC_APB2ENR_TIM10EN_Pos)
#define RCC_APB2ENR_TIM10EN RCC_APB2ENR_TIM10EN_Msk
#define RCC_APB2ENR_TIM11EN_Pos 18U
#define RCC_APB2ENR_TIM11EN_Msk (0x1U << RCC_APB2ENR_TIM11EN_Pos)
#define RCC_APB2ENR_TIM11EN RCC_APB2ENR_TIM11EN_Msk

/* ---- TIM ---- */
#define TIM_CR1_CEN_Pos 0U
/* Set last, after the prescaler, period and channels. In one-pulse mode the hardware clears it
   again at the update event. */
#define TIM_CR1_CEN_Msk (0x1U << TIM_CR1_CEN_Pos)
#define TIM_CR1_CEN TIM_CR1_CEN_Msk
#define TIM_CR1_UDIS_Pos 1U
#define TIM_CR1_UDIS_Msk (0x1U << TIM_CR1_UDIS_Pos)
#define TIM_CR1_UDIS TIM_CR1_UDIS_Msk
/* With this set, an update forced by TIM_EGR_UG still loads the prescaler but does not raise UIF,
   so a counter overflow is what causes the update interrupt. */
#define TIM_CR1_URS_Pos 2U
#define TIM_CR1_URS_Msk (0x1U << TIM_CR1_URS_Pos)
#define TIM_CR1_URS TIM_CR1_URS_Msk
#define TIM_CR1_OPM_Pos 3U
#define TIM_CR1_OPM_Msk (0x1U << TIM_CR1_OPM_Pos)
#define TIM_CR1_OPM TIM_CR1_OPM_Msk
#define TIM_CR1_DIR_Pos 4U
#define TIM_CR1_DIR_Msk (0x1U << TIM_CR1_DIR_Pos)
#define TIM_CR1_DIR TIM_CR1_DIR_Msk
/* 0 counts in one direction, and the other values count up and down, differing in when the compare
   flags rise. Do not go from 0 to a centre-aligned mode while the counter runs. */
#define TIM_CR1_CMS_Pos 5U
#define TIM_CR1_CMS_Msk (0x3U << TIM_CR1_CMS_Pos)
#define TIM_CR1_CMS TIM_CR1_CMS_Msk
#define TIM_CR1_CMS_0 (0x1U << TIM_CR1_CMS_Pos)
#define TIM_CR1_CMS_1 (0x2U << TIM_CR1_CMS_Pos)
/* Buffers ARR until the next update. Without it a new period applies at once, and if it is below
   the present count the counter misses it and runs on to its maximum, which gives one very long
   period. */
#define TIM_CR1_ARPE_Pos 7U
#define TIM_CR1_ARPE_Msk (0x1U << TIM_CR1_ARPE_Pos)
#define TIM_CR1_ARPE TIM_CR1_ARPE_Msk
/* Scales the clock for dead time and input filters. It does not change the counting rate, which is
   up to PSC. */
#define TIM_CR1_CKD_Pos 8U
#define TIM_CR1_CKD_Msk (0x3U << TIM_CR1_CKD_Pos)
#define TIM_CR1_CKD TIM_CR1_CKD_Msk
#define TIM_CR1_CKD_0 (0x1U << TIM_CR1_CKD_Pos)
#define TIM_CR1_CKD_1 (0x2U << TIM_CR1_CKD_Pos)

#define TIM_CR2_CCPC_Pos 0U
#define TIM_CR2_CCPC_Msk (0x1U << TIM_CR2_CCPC_Pos)
#define TIM_CR2_CCPC TIM_CR2_CCPC_Msk
#define TIM_CR2_CCUS_Pos 2U
#define TIM_CR2_CCUS_Msk (0x1U << TIM_CR2_CCUS_Pos)
#define TIM_CR2_CCUS TIM_CR2_CCUS_Msk
#define TIM_CR2_CCDS_Pos 3U
#define TIM_CR2_CCDS_Msk (0x1U << TIM_CR2_CCDS_Pos)
#define TIM_CR2_CCDS TIM_CR2_CCDS_Msk
/* Chooses what the timer sends out as its trigger. 2, which is TIM_CR2_MMS_1, sends the update
   event, the usual way to start ADC or DAC conversions at the timer's rate. */
#define TIM_CR2_MMS_Pos 4U
#define TIM_CR2_MMS_Msk (0x7U << TIM_CR2_MMS_Pos)
#define TIM_CR2_MMS TIM_CR2_MMS_Msk
#define TIM_CR2_MMS_0 (0x1U << TIM_CR2_MMS_Pos)
#define TIM_CR2_MMS_1 (0x2U << TIM_CR2_MMS_Pos)
#define TIM_CR2_MMS_2 (0x4U << TIM_CR2_MMS_Pos)
#define TIM_CR2_TI1S_Pos 7U
#define TIM_CR2_TI1S_Msk (0x1U << TIM_CR2_TI1S_Pos)
#define TIM_CR2_TI1S TIM_CR2_TI1S_Msk
/* The level of the channel 1 output while MOE is 0. For a power stage it must be the level that
   keeps the switch off. */
#define TIM_CR2_OIS1_Pos 8U
#define TIM_CR2_OIS1_Msk (0x1U << TIM_CR2_OIS1_Pos)
#define TIM_CR2_OIS1 TIM_CR2_OIS1_Msk
#define TIM_CR2_OIS1N_Pos 9U
#define TIM_CR2_OIS1N_Msk (0x1U << TIM_CR2_OIS1N_Pos)
#define TIM_CR2_OIS1N TIM_CR2_OIS1N_Msk

/* 0 runs the counter from the internal clock, and 1 to 3 are the encoder modes. Set it back to 0
   before changing TS, or the change itself can look like an edge. */
#define TIM_SMCR_SMS_Pos 0U
#define TIM_SMCR_SMS_Msk (0x7U << TIM_SMCR_SMS_Pos)
#define TIM_SMCR_SMS TIM_SMCR_SMS_Msk
#define TIM_SMCR_SMS_0 (0x1U << TIM_SMCR_SMS_Pos)
#define TIM_SMCR_SMS_1 (0x2U << TIM_SMCR_SMS_Pos)
#define TIM_SMCR_SMS_2 (0x4U << TIM_SMCR_SMS_Pos)
#define TIM_SMCR_TS_Pos 4U
#define TIM_SMCR_TS_Msk (0x7U << TIM_SMCR_TS_Pos)
#define TIM_SMCR_TS TIM_SMCR_TS_Msk
#define TIM_SMCR_TS_0 (0x1U << TIM_SMCR_TS_Pos)
#define TIM_SMCR_TS_1 (0x2U << TIM_SMCR_TS_Pos)
#define TIM_SMCR_TS_2 (0x4U << TIM_SMCR_TS_Pos)
#define TIM_SMCR_MSM_Pos 7U
#define TIM_SMCR_MSM_Msk (0x1U << TIM_SMCR_MSM_Pos)
#define TIM_SMCR_MSM TIM_SMCR_MSM_Msk
#define TIM_SMCR_ETF_Pos 8U
#define TIM_SMCR_ETF_Msk (0xFU << TIM_SMCR_ETF_Pos)
#define TIM_SMCR_ETF TIM_SMCR_ETF_Msk
#define TIM_SMCR_ETPS_Pos 12U
#define TIM_SMCR_ETPS_Msk (0x3U << TIM_SMCR_ETPS_Pos)
#define TIM_SMCR_ETPS TIM_SMCR_ETPS_Msk
#define TIM_SMCR_ETPS_0 (0x1U << TIM_SMCR_ETPS_Pos)
#define TIM_SMCR_ETPS_1 (0x2U << TIM_SMCR_ETPS_Pos)
#define TIM_SMCR_ECE_Pos 14U
#define TIM_SMCR_ECE_Msk (0x1U << TIM_SMCR_ECE_Pos)
#define TIM_SMCR_ECE TIM_SMCR_ECE_Msk
#define TIM_SMCR_ETP_Pos 15U
#define TIM_SMCR_ETP_Msk (0x1U << TIM_SMCR_ETP_Pos)
#define TIM_SMCR_ETP TIM_SMCR_ETP_Msk

/* Bits 0 to 7 match the flags of SR position by position, so SR & DIER & 0xFF gives the flags that
   are both raised and enabled. The DMA request enables are the same events 8 bits higher: UIE is
   bit 0, UDE bit 8. */
#define TIM_DIER_UIE_Pos 0U
#define TIM_DIER_UIE_Msk (0x1U << TIM_DIER_UIE_Pos)
#define TIM_DIER_UIE TIM_DIER_UIE_Msk
#define TIM_DIER_CC1IE_Pos 1U
#define TIM_DIER_CC1IE_Msk (0x1U << TIM_DIER_CC1IE_Pos)
#define TIM_DIER_CC1IE TIM_DIER_CC1IE_Msk
#define TIM_DIER_CC2IE_Pos 2U
#define TIM_DIER_CC2IE_Msk (0x1U << TIM_DIER_CC2IE_Pos)
#define TIM_DIER_CC2IE TIM_DIER_CC2IE_Msk
#define TIM_DIER_CC3IE_Pos 3U
#define TIM_DIER_CC3IE_Msk (0x1U << TIM_DIER_CC3IE_Pos)
#define TIM_DIER_CC3IE TIM_DIER_CC3IE_Msk
#define TIM_DIER_CC4IE_Pos 4U
#define TIM_DIER_CC4IE_Msk (0x1U << TIM_DIER_CC4IE_Pos)
#define TIM_DIER_CC4IE TIM_DIER_CC4IE_Msk
#define TIM_DIER_COMIE_Pos 5U
#define TIM_DIER_COMIE_Msk (0x1U << TIM_DIER_COMIE_Pos)
#define TIM_DIER_COMIE TIM_DIER_COMIE_Msk
#define TIM_DIER_TIE_Pos 6U
#define TIM_DIER_TIE_Msk (0x1U << TIM_DIER_TIE_Pos)
#define TIM_DIER_TIE TIM_DIER_TIE_Msk
#define TIM_DIER_BIE_Pos 7U
#define TIM_DIER_BIE_Msk (0x1U << TIM_DIER_BIE_Pos)
#define TIM_DIER_BIE TIM_DIER_BIE_Msk
#define TIM_DIER_UDE_Pos 8U
#define TIM_DIER_UDE_Msk (0x1U << TIM_DIER_UDE_Pos)
#define TIM_DIER_UDE TIM_DIER_UDE_Msk
#define TIM_DIER_CC1DE_Pos 9U
#define TIM_DIER_CC1DE_Msk (0x1U << TIM_DIER_CC1DE_Pos)
#define TIM_DIER_CC1DE TIM_DIER_CC1DE_Msk
#define TIM_DIER_CC2DE_Pos 10U
#define TIM_DIER_CC2DE_Msk (0x1U << TIM_DIER_CC2DE_Pos)
#define TIM_DIER_CC2DE TIM_DIER_CC2DE_Msk
#define TIM_DIER_CC3DE_Pos 11U
#define TIM_DIER_CC3DE_Msk (0x1U << TIM_DIER_CC3DE_Pos)
#define TIM_DIER_CC3DE TIM_DIER_CC3DE_Msk
#define TIM_DIER_CC4DE_Pos 12U
#define TIM_DIER_CC4DE_Msk (0x1U << TIM_DIER_CC4DE_Pos)
#define TIM_DIER_CC4DE TIM_DIER_CC4DE_Msk
#define TIM_DIER_COMDE_Pos 13U
#define TIM_DIER_COMDE_Msk (0x1U << TIM_DIER_COMDE_Pos)
#define TIM_DIER_COMDE TIM_DIER_COMDE_Msk
#define TIM_DIER_TDE_Pos 14U
#define TIM_DIER_TDE_Msk (0x1U << TIM_DIER_TDE_Pos)
#define TIM_DIER_TDE TIM_DIER_TDE_Msk

#define TIM_SR_UIF_Pos 0U
/* The flag is not cleared by entering the handler. If the handler leaves it set, it is called
   again straight away and the main program makes no progress. */
#define TIM_SR_UIF_Msk (0x1U << TIM_SR_UIF_Pos)
#define TIM_SR_UIF TIM_SR_UIF_Msk
#define TIM_SR_CC1IF_Pos 1U
#define TIM_SR_CC1IF_Msk (0x1U << TIM_SR_CC1IF_Pos)
#define TIM_SR_CC1IF TIM_SR_CC1IF_Msk
#define TIM_SR_CC2IF_Pos 2U
#define TIM_SR_CC2IF_Msk (0x1U << TIM_SR_CC2IF_Pos)
#define TIM_SR_CC2IF TIM_SR_CC2IF_Msk
#define TIM_SR_CC3IF_Pos 3U
#define TIM_SR_CC3IF_Msk (0x1U << TIM_SR_CC3IF_Pos)
#define TIM_SR_CC3IF TIM_SR_CC3IF_Msk
#define TIM_SR_CC4IF_Pos 4U
#define TIM_SR_CC4IF_Msk (0x1U << TIM_SR_CC4IF_Pos)
#define TIM_SR_CC4IF TIM_SR_CC4IF_Msk
#define TIM_SR_COMIF_Pos 5U
#define TIM_SR_COMIF_Msk (0x1U << TIM_SR_COMIF_Pos)
#define TIM_SR_COMIF TIM_SR_COMIF_Msk
#define TIM_SR_TIF_Pos 6U
#define TIM_SR_TIF_Msk (0x1U << TIM_SR_TIF_Pos)
#define TIM_SR_TIF TIM_SR_TIF_Msk
#define TIM_SR_BIF_Pos 7U
#define TIM_SR_BIF_Msk (0x1U << TIM_SR_BIF_Pos)
#define TIM_SR_BIF TIM_SR_BIF_Msk
/* A second capture came before the first was read from CCR1, so one edge was lost. The flag is
   cleared by writing 0, not by reading the capture. */
#define TIM_SR_CC1OF_Pos 9U
#define TIM_SR_CC1OF_Msk (0x1U << TIM_SR_CC1OF_Pos)
#define TIM_SR_CC1OF TIM_SR_CC1OF_Msk
#define TIM_SR_CC2OF_Pos 10U
#define TIM_SR_CC2OF_Msk (0x1U << TIM_SR_CC2OF_Pos)
#define TIM_SR_CC2OF TIM_SR_CC2OF_Msk
#define TIM_SR_CC3OF_Pos 11U
#define TIM_SR_CC3OF_Msk (0x1U << TIM_SR_CC3OF_Pos)
#define TIM_SR_CC3OF TIM_SR_CC3OF_Msk
#define TIM_SR_CC4OF_Pos 12U
#define TIM_SR_CC4OF_Msk (0x1U << TIM_SR_CC4OF_Pos)
#define TIM_SR_CC4OF TIM_SR_CC4OF_Msk

/* Restarts the counter and loads the buffered PSC and ARR at once. It also raises UIF unless URS
   or UDIS is set, so clear that flag before enabling the update interrupt, or the first interrupt
   comes immediately. The bits of EGR clear themselves. */
#define TIM_EGR_UG_Pos 0U
#define TIM_EGR_UG_Msk (0x1U << TIM_EGR_UG_Pos)
#define TIM_EGR_UG TIM_EGR_UG_Msk
#define TIM_EGR_CC1G_Pos 1U
#define TIM_EGR_CC1G_Msk (0x1U << TIM_EGR_CC1G_Pos)
#define TIM_EGR_CC1G TIM_EGR_CC1G_Msk
#define TIM_EGR_CC2G_Pos 2U
#define TIM_EGR_CC2G_Msk (0x1U << TIM_EGR_CC2G_Pos)
#define TIM_EGR_CC2G TIM_EGR_CC2G_Msk
#define TIM_EGR_CC3G_Pos 3U
#define TIM_EGR_CC3G_Msk (0x1U << TIM_EGR_CC3G_Pos)
#define TIM_EGR_CC3G TIM_EGR_CC3G_Msk
#define TIM_EGR_CC4G_Pos 4U
#define TIM_EGR_CC4G_Msk (0x1U << TIM_EGR_CC4G_Pos)
#define TIM_EGR_CC4G TIM_EGR_CC4G_Msk
#define TIM_EGR_COMG_Pos 5U
#define TIM_EGR_COMG_Msk (0x1U << TIM_EGR_COMG_Pos)
#define TIM_EGR_COMG TIM_EGR_COMG_Msk
#define TIM_EGR_TG_Pos 6U
#define TIM_EGR_TG_Msk (0x1U << TIM_EGR_TG_Pos)
#define TIM_EGR_TG TIM_EGR_TG_Msk
#define TIM_EGR_BG_Pos 7U
#define TIM_EGR_BG_Msk (0x1U << TIM_EGR_BG_Pos)
#define TIM_EGR_BG TIM_EGR_BG_Msk

/* CCMR1: channel 1 in bits 0-7, channel 2 in bits 8-15 (CCMR2 the same for 3 and 4). */
#define TIM_CCMR1_CC1S_Pos 0U
/* 0 makes the channel an output and other values an input. It can be written while the channel is
   off, so clear CC1E in CCER before changing it. */
#define TIM_CCMR1_CC1S_Msk (0x3U << TIM_CCMR1_CC1S_Pos)
#define TIM_CCMR1_CC1S TIM_CCMR1_CC1S_Msk
#define TIM_CCMR1_CC1S_0 (0x1U << TIM_CCMR1_CC1S_Pos)
#define TIM_CCMR1_CC1S_1 (0x2U << TIM_CCMR1_CC1S_Pos)
#define TIM_CCMR1_OC1FE_Pos 2U
#define TIM_CCMR1_OC1FE_Msk (0x1U << TIM_CCMR1_OC1FE_Pos)
#define TIM_CCMR1_OC1FE TIM_CCMR1_OC1FE_Msk
/* Buffers CCR1 until the next update event, so a new duty cycle starts with a whole period.
   Unbuffered, a change in mid-period can produce one pulse of the wrong length. */
#define TIM_CCMR1_OC1PE_Pos 3U
#define TIM_CCMR1_OC1PE_Msk (0x1U << TIM_CCMR1_OC1PE_Pos)
#define TIM_CCMR1_OC1PE TIM_CCMR1_OC1PE_Msk
/* 6 is PWM mode 1 and 7 the inverted mode 2. Counting up in mode 1, the output is active while CNT
   is below CCR1: with ARR = 999 and CCR1 = 250 that is 250 of 1000 counts, 25 %. CCR1 above ARR
   keeps it active throughout. */
#define TIM_CCMR1_OC1M_Pos 4U
#define TIM_CCMR1_OC1M_Msk (0x7U << TIM_CCMR1_OC1M_Pos)
#define TIM_CCMR1_OC1M TIM_CCMR1_OC1M_Msk
#define TIM_CCMR1_OC1M_0 (0x1U << TIM_CCMR1_OC1M_Pos)
#define TIM_CCMR1_OC1M_1 (0x2U << TIM_CCMR1_OC1M_Pos)
#define TIM_CCMR1_OC1M_2 (0x4U << TIM_CCMR1_OC1M_Pos)
#define TIM_CCMR1_OC1CE_Pos 7U
#define TIM_CCMR1_OC1CE_Msk (0x1U << TIM_CCMR1_OC1CE_Pos)
#define TIM_CCMR1_OC1CE TIM_CCMR1_OC1CE_Msk
/* Channel 2's fields are channel 1's moved up by 8, so a mode value for channel 1 serves here once
   shifted: PWM mode 1 is 0x60 for channel 1 and 0x6000 for channel 2. */
#define TIM_CCMR1_CC2S_Pos 8U
#define TIM_CCMR1_CC2S_Msk (0x3U << TIM_CCMR1_CC2S_Pos)
#define TIM_CCMR1_CC2S TIM_CCMR1_CC2S_Msk
#define TIM_CCMR1_CC2S_0 (0x1U << TIM_CCMR1_CC2S_Pos)
#define TIM_CCMR1_CC2S_1 (0x2U << TIM_CCMR1_CC2S_Pos)
#define TIM_CCMR1_OC2FE_Pos 10U
#define TIM_CCMR1_OC2FE_Msk (0x1U << TIM_CCMR1_OC2FE_Pos)
#define TIM_CCMR1_OC2FE TIM_CCMR1_OC2FE_Msk
#define TIM_CCMR1_OC2PE_Pos 11U
#define TIM_CCMR1_OC2PE_Msk (0x1U << TIM_CCMR1_OC2PE_Pos)
#define TIM_CCMR1_OC2PE TIM_CCMR1_OC2PE_Msk
#define TIM_CCMR1_OC2M_Pos 12U
#define TIM_CCMR1_OC2M_Msk (0x7U << TIM_CCMR1_OC2M_Pos)
#define TIM_CCMR1_OC2M TIM_CCMR1_OC2M_Msk
#define TIM_CCMR1_OC2CE_Pos 15U
#define TIM_CCMR1_OC2CE_Msk (0x1U << TIM_CCMR1_OC2CE_Pos)
#define TIM_CCMR1_OC2CE TIM_CCMR1_OC2CE_Msk
/* The input names cover the same bits as the output names: bits 2 and 3 are OC1FE and OC1PE when
   CC1S is 0 and this prescaler otherwise. When a channel changes direction, clear these fields
   too, or the old settings take on a new meaning. */
#define TIM_CCMR1_IC1PSC_Pos 2U
#define TIM_CCMR1_IC1PSC_Msk (0x3U << TIM_CCMR1_IC1PSC_Pos)
#define TIM_CCMR1_IC1PSC TIM_CCMR1_IC1PSC_Msk
#define TIM_CCMR1_IC1PSC_0 (0x1U << TIM_CCMR1_IC1PSC_Pos)
#define TIM_CCMR1_IC1PSC_1 (0x2U << TIM_CCMR1_IC1PSC_Pos)
#define TIM_CCMR1_IC1F_Pos 4U
#define TIM_CCMR1_IC1F_Msk (0xFU << TIM_CCMR1_IC1F_Pos)
#define TIM_CCMR1_IC1F TIM_CCMR1_IC1F_Msk
#define TIM_CCMR1_IC2PSC_Pos 10U
#define TIM_CCMR1_IC2PSC_Msk (0x3U << TIM_CCMR1_IC2PSC_Pos)
#define TIM_CCMR1_IC2PSC TIM_CCMR1_IC2PSC_Msk
#define TIM_CCMR1_IC2F_Pos 12U
#define TIM_CCMR1_IC2F_Msk (0xFU << TIM_CCMR1_IC2F_Pos)
#define TIM_CCMR1_IC2F TIM_CCMR1_IC2F_Msk

/* Bit positions are those of CCMR1, with channel 3 in the place of 1 and channel 4 in the place of
   2. The register must be chosen with care, as the CCMR1 names would work here by value. */
#define TIM_CCMR2_CC3S_Pos 0U
#define TIM_CCMR2_CC3S_Msk (0x3U << TIM_CCMR2_CC3S_Pos)
#define TIM_CCMR2_CC3S TIM_CCMR2_CC3S_Msk
#define TIM_CCMR2_CC3S_0 (0x1U << TIM_CCMR2_CC3S_Pos)
#define TIM_CCMR2_CC3S_1 (0x2U << TIM_CCMR2_CC3S_Pos)
#define TIM_CCMR2_OC3FE_Pos 2U
#define TIM_CCMR2_OC3FE_Msk (0x1U << TIM_CCMR2_OC3FE_Pos)
#define TIM_CCMR2_OC3FE TIM_CCMR2_OC3FE_Msk
#define TIM_CCMR2_OC3PE_Pos 3U
#define TIM_CCMR2_OC3PE_Msk (0x1U << TIM_CCMR2_OC3PE_Pos)
#define TIM_CCMR2_OC3PE TIM_CCMR2_OC3PE_Msk
#define TIM_CCMR2_OC3M_Pos 4U
#define TIM_CCMR2_OC3M_Msk (0x7U << TIM_CCMR2_OC3M_Pos)
#define TIM_CCMR2_OC3M TIM_CCMR2_OC3M_Msk
#define TIM_CCMR2_OC3CE_Pos 7U
#define TIM_CCMR2_OC3CE_Msk (0x1U << TIM_CCMR2_OC3CE_Pos)
#define TIM_CCMR2_OC3CE TIM_CCMR2_OC3CE_Msk
#define TIM_CCMR2_CC4S_Pos 8U
#define TIM_CCMR2_CC4S_Msk (0x3U << TIM_CCMR2_CC4S_Pos)
#define TIM_CCMR2_CC4S TIM_CCMR2_CC4S_Msk
#define TIM_CCMR2_CC4S_0 (0x1U << TIM_CCMR2_CC4S_Pos)
#define TIM_CCMR2_CC4S_1 (0x2U << TIM_CCMR2_CC4S_Pos)
#define TIM_CCMR2_OC4FE_Pos 10U
#define TIM_CCMR2_OC4FE_Msk (0x1U << TIM_CCMR2_OC4FE_Pos)
#define TIM_CCMR2_OC4FE TIM_CCMR2_OC4FE_Msk
#define TIM_CCMR2_OC4PE_Pos 11U
#define TIM_CCMR2_OC4PE_Msk (0x1U << TIM_CCMR2_OC4PE_Pos)
#define TIM_CCMR2_OC4PE TIM_CCMR2_OC4PE_Msk
#define TIM_CCMR2_OC4M_Pos 12U
#define TIM_CCMR2_OC4M_Msk (0x7U << TIM_CCMR2_OC4M_Pos)
#define TIM_CCMR2_OC4M TIM_CCMR2_OC4M_Msk
#define TIM_CCMR2_OC4CE_Pos 15U
#define TIM_CCMR2_OC4CE_Msk (0x1U << TIM_CCMR2_OC4CE_Pos)
#define TIM_CCMR2_OC4CE TIM_CCMR2_OC4CE_Msk
#define TIM_CCMR2_IC3PSC_Pos 2U
#define TIM_CCMR2_IC3PSC_Msk (0x3U << TIM_CCMR2_IC3PSC_Pos)
#define TIM_CCMR2_IC3PSC TIM_CCMR2_IC3PSC_Msk
#define TIM_CCMR2_IC3F_Pos 4U
#define TIM_CCMR2_IC3F_Msk (0xFU << TIM_CCMR2_IC3F_Pos)
#define TIM_CCMR2_IC3F TIM_CCMR2_IC3F_Msk
#define TIM_CCMR2_IC4PSC_Pos 10U
#define TIM_CCMR2_IC4PSC_Msk (0x3U << TIM_CCMR2_IC4PSC_Pos)
#define TIM_CCMR2_IC4PSC TIM_CCMR2_IC4PSC_Msk
#define TIM_CCMR2_IC4F_Pos 12U
#define TIM_CCMR2_IC4F_Msk (0xFU << TIM_CCMR2_IC4F_Pos)
#define TIM_CCMR2_IC4F TIM_CCMR2_IC4F_Msk

/* Four bits per channel: the enable of channel n is bit 4 * (n - 1), so CC3E is bit 8. Code can
   shift channel 1's masks by 0, 4, 8 or 12. */
#define TIM_CCER_CC1E_Pos 0U
#define TIM_CCER_CC1E_Msk (0x1U << TIM_CCER_CC1E_Pos)
#define TIM_CCER_CC1E TIM_CCER_CC1E_Msk
/* For an output it inverts the active level. For an input it chooses the edge together with CC1NP:
   both 0 is rising, CC1P alone falling, both set is both edges. */
#define TIM_CCER_CC1P_Pos 1U
#define TIM_CCER_CC1P_Msk (0x1U << TIM_CCER_CC1P_Pos)
#define TIM_CCER_CC1P TIM_CCER_CC1P_Msk
#define TIM_CCER_CC1NE_Pos 2U
#define TIM_CCER_CC1NE_Msk (0x1U << TIM_CCER_CC1NE_Pos)
#define TIM_CCER_CC1NE TIM_CCER_CC1NE_Msk
#define TIM_CCER_CC1NP_Pos 3U
#define TIM_CCER_CC1NP_Msk (0x1U << TIM_CCER_CC1NP_Pos)
#define TIM_CCER_CC1NP TIM_CCER_CC1NP_Msk
#define TIM_CCER_CC2E_Pos 4U
#define TIM_CCER_CC2E_Msk (0x1U << TIM_CCER_CC2E_Pos)
#define TIM_CCER_CC2E TIM_CCER_CC2E_Msk
#define TIM_CCER_CC2P_Pos 5U
#define TIM_CCER_CC2P_Msk (0x1U << TIM_CCER_CC2P_Pos)
#define TIM_CCER_CC2P TIM_CCER_CC2P_Msk
#define TIM_CCER_CC2NE_Pos 6U
#define TIM_CCER_CC2NE_Msk (0x1U << TIM_CCER_CC2NE_Pos)
#define TIM_CCER_CC2NE TIM_CCER_CC2NE_Msk
#define TIM_CCER_CC2NP_Pos 7U
#define TIM_CCER_CC2NP_Msk (0x1U << TIM_CCER_CC2NP_Pos)
#define TIM_CCER_CC2NP TIM_CCER_CC2NP_Msk
#define TIM_CCER_CC3E_Pos 8U
#define TIM_CCER_CC3E_Msk (0x1U << TIM_CCER_CC3E_Pos)
#define TIM_CCER_CC3E TIM_CCER_CC3E_Msk
#define TIM_CCER_CC3P_Pos 9U
#define TIM_CCER_CC3P_Msk (0x1U << TIM_CCER_CC3P_Pos)
#define TIM_CCER_CC3P TIM_CCER_CC3P_Msk
#define TIM_CCER_CC3NE_Pos 10U
#define TIM_CCER_CC3NE_Msk (0x1U << TIM_CCER_CC3NE_Pos)
#define TIM_CCER_CC3NE TIM_CCER_CC3NE_Msk
#define TIM_CCER_CC3NP_Pos 11U
#define TIM_CCER_CC3NP_Msk (0x1U << TIM_CCER_CC3NP_Pos)
#define TIM_CCER_CC3NP TIM_CCER_CC3NP_Msk
#define TIM_CCER_CC4E_Pos 12U
#define TIM_CCER_CC4E_Msk (0x1U << TIM_CCER_CC4E_Pos)
#define TIM_CCER_CC4E TIM_CCER_CC4E_Msk
#define TIM_CCER_CC4P_Pos 13U
#define TIM_CCER_CC4P_Msk (0x1U << TIM_CCER_CC4P_Pos)
#define TIM_CCER_CC4P TIM_CCER_CC4P_Msk
/* Channel 4 has no complementary output, so bit 14 has no name, and this bit serves to choose the
   edge of an input. */
#define TIM_CCER_CC4NP_Pos 15U
#define TIM_CCER_CC4NP_Msk (0x1U << TIM_CCER_CC4NP_Pos)
#define TIM_CCER_CC4NP TIM_CCER_CC4NP_Msk

/* Linear up to 127, in steps of the clock that CKD sets: 84 steps at 168 MHz are 0.5 us. From 128
   on, the upper bits choose coarser steps, so larger times cannot be written as a plain count. */
#define TIM_BDTR_DTG_Pos 0U
#define TIM_BDTR_DTG_Msk (0xFFU << TIM_BDTR_DTG_Pos)
#define TIM_BDTR_DTG TIM_BDTR_DTG_Msk
/* Can be written once after a reset, and from then on freezes parts of the timer's configuration
   until the next one. Put the level in the same write as the rest of BDTR, or finish the other
   settings first. */
#define TIM_BDTR_LOCK_Pos 8U
#define TIM_BDTR_LOCK_Msk (0x3U << TIM_BDTR_LOCK_Pos)
#define TIM_BDTR_LOCK TIM_BDTR_LOCK_Msk
#define TIM_BDTR_OSSI_Pos 10U
#define TIM_BDTR_OSSI_Msk (0x1U << TIM_BDTR_OSSI_Pos)
#define TIM_BDTR_OSSI TIM_BDTR_OSSI_Msk
#define TIM_BDTR_OSSR_Pos 11U
#define TIM_BDTR_OSSR_Msk (0x1U << TIM_BDTR_OSSR_Pos)
#define TIM_BDTR_OSSR TIM_BDTR_OSSR_Msk
#define TIM_BDTR_BKE_Pos 12U
#define TIM_BDTR_BKE_Msk (0x1U << TIM_BDTR_BKE_Pos)
#define TIM_BDTR_BKE TIM_BDTR_BKE_Msk
#define TIM_BDTR_BKP_Pos 13U
#define TIM_BDTR_BKP_Msk (0x1U << TIM_BDTR_BKP_Pos)
#define TIM_BDTR_BKP TIM_BDTR_BKP_Msk
/* Lets the next update event set MOE again after a break. With 0 the outputs stay off until
   software sets MOE, which suits a fault that must be looked at first. */
#define TIM_BDTR_AOE_Pos 14U
#define TIM_BDTR_AOE_Msk (0x1U << TIM_BDTR_AOE_Pos)
#define TIM_BDTR_AOE TIM_BDTR_AOE_Msk
/* A break input clears this bit in hardware, without waiting for software. TIM1 and TIM8 drive
   their channels while it is set; forgetting it is the usual cause of a PWM that counts but shows
   nothing at the pin. */
#define TIM_BDTR_MOE_Pos 15U
#define TIM_BDTR_MOE_Msk (0x1U << TIM_BDTR_MOE_Pos)
#define TIM_BDTR_MOE TIM_BDTR_MOE_Msk

/* ---- USART ---- */
#define USART_SR_PE_Pos 0U
#define USART_SR_PE_Msk (0x1U << USART_SR_PE_Pos)
#define USART_SR_PE USART_SR_PE_Msk
#define USART_SR_FE_Pos 1U
#define USART_SR_FE_Msk (0x1U << USART_SR_FE_Pos)
#define USART_SR_FE USART_SR_FE_Msk
#define USART_SR_NE_Pos 2U
#define USART_SR_NE_Msk (0x1U << USART_SR_NE_Pos)
#define USART_SR_NE USART_SR_NE_Msk
/* A character arrived while the previous one was still unread. DR keeps the older one and the new
   one is lost. RXNEIE raises the interrupt for this flag as well, so a handler that leaves it set
   is called again and again. */
#define USART_SR_ORE_Pos 3U
#define USART_SR_ORE_Msk (0x1U << USART_SR_ORE_Pos)
#define USART_SR_ORE USART_SR_ORE_Msk
/* Set once when the line falls quiet after reception, and not again until another character has
   come. It is useful for finding the end of a frame of unknown length. */
#define USART_SR_IDLE_Pos 4U
#define USART_SR_IDLE_Msk (0x1U << USART_SR_IDLE_Pos)
#define USART_SR_IDLE USART_SR_IDLE_Msk
#define USART_SR_RXNE_Pos 5U
#define USART_SR_RXNE_Msk (0x1U << USART_SR_RXNE_Pos)
#define USART_SR_RXNE USART_SR_RXNE_Msk
/* The last bit has left the pin. Wait for this, not for TXE, before turning off the transmitter or
   an RS-485 driver; otherwise the last character is cut short. */
#define USART_SR_TC_Pos 6U
#define USART_SR_TC_Msk (0x1U << USART_SR_TC_Pos)
#define USART_SR_TC USART_SR_TC_Msk
/* DR can take another character, while the previous one may still be shifting out. It is set
   whenever the transmitter has nothing to do. */
#define USART_SR_TXE_Pos 7U
#define USART_SR_TXE_Msk (0x1U << USART_SR_TXE_Pos)
#define USART_SR_TXE USART_SR_TXE_Msk
#define USART_SR_LBD_Pos 8U
#define USART_SR_LBD_Msk (0x1U << USART_SR_LBD_Pos)
#define USART_SR_LBD USART_SR_LBD_Msk
#define USART_SR_CTS_Pos 9U
#define USART_SR_CTS_Msk (0x1U << USART_SR_CTS_Pos)
#define USART_SR_CTS USART_SR_CTS_Msk

/* Nine bits, of which the ninth is used with 9-bit words. With parity enabled the top bit of the
   word read is the parity bit, so mask 8-bit words with parity down to 0x7F. */
#define USART_DR_DR_Pos 0U
#define USART_DR_DR_Msk (0x1FFU << USART_DR_DR_Pos)
#define USART_DR_DR USART_DR_DR_Msk

/* Sixteenths of the divider. With 8-fold oversampling it counts eighths in bits 0 to 2, and bit 3
   has to stay 0. */
#define USART_BRR_DIV_Fraction_Pos 0U
#define USART_BRR_DIV_Fraction_Msk (0xFU << USART_BRR_DIV_Fraction_Pos)
#define USART_BRR_DIV_Fraction USART_BRR_DIV_Fraction_Msk
/* For 115200 baud at 42 MHz the quotient is 364.6, rounded to 365: mantissa 22, fraction 13. The
   real rate is then about 115068 baud, 0.1 % too low, well within what a receiver tolerates. */
#define USART_BRR_DIV_Mantissa_Pos 4U
#define USART_BRR_DIV_Mantissa_Msk (0xFFFU << USART_BRR_DIV_Mantissa_Pos)
#define USART_BRR_DIV_Mantissa USART_BRR_DIV_Mantissa_Msk

#define USART_CR1_SBK_Pos 0U
#define USART_CR1_SBK_Msk (0x1U << USART_CR1_SBK_Pos)
#define USART_CR1_SBK USART_CR1_SBK_Msk
#define USART_CR1_RWU_Pos 1U
#define USART_CR1_RWU_Msk (0x1U << USART_CR1_RWU_Pos)
#define USART_CR1_RWU USART_CR1_RWU_Msk
#define USART_CR1_RE_Pos 2U
#define USART_CR1_RE_Msk (0x1U << USART_CR1_RE_Pos)
#define USART_CR1_RE USART_CR1_RE_Msk
#define USART_CR1_TE_Pos 3U
#define USART_CR1_TE_Msk (0x1U << USART_CR1_TE_Pos)
#define USART_CR1_TE USART_CR1_TE_Msk
/* Bits 4 to 7 enable the interrupts of the flags at bits 4 to 7 of SR, so the two registers can be
   masked against each other. PEIE breaks the pattern: it is bit 8, but its flag is bit 0. */
#define USART_CR1_IDLEIE_Pos 4U
#define USART_CR1_IDLEIE_Msk (0x1U << USART_CR1_IDLEIE_Pos)
#define USART_CR1_IDLEIE USART_CR1_IDLEIE_Msk
#define USART_CR1_RXNEIE_Pos 5U
#define USART_CR1_RXNEIE_Msk (0x1U << USART_CR1_RXNEIE_Pos)
#define USART_CR1_RXNEIE USART_CR1_RXNEIE_Msk
#define USART_CR1_TCIE_Pos 6U
#define USART_CR1_TCIE_Msk (0x1U << USART_CR1_TCIE_Pos)
#define USART_CR1_TCIE USART_CR1_TCIE_Msk
/* TXE is set while the transmitter is empty, so this interrupt keeps firing once there is nothing
   left to send. Enable it when data is waiting and clear it with the last character. */
#define USART_CR1_TXEIE_Pos 7U
#define USART_CR1_TXEIE_Msk (0x1U << USART_CR1_TXEIE_Pos)
#define USART_CR1_TXEIE USART_CR1_TXEIE_Msk
#define USART_CR1_PEIE_Pos 8U
#define USART_CR1_PEIE_Msk (0x1U << USART_CR1_PEIE_Pos)
#define USART_CR1_PEIE USART_CR1_PEIE_Msk
#define USART_CR1_PS_Pos 9U
#define USART_CR1_PS_Msk (0x1U << USART_CR1_PS_Pos)
#define USART_CR1_PS USART_CR1_PS_Msk
/* The parity bit takes the place of the top bit of the word and does not lengthen it. Eight data
   bits plus parity therefore need the 9-bit word of USART_CR1_M. */
#define USART_CR1_PCE_Pos 10U
#define USART_CR1_PCE_Msk (0x1U << USART_CR1_PCE_Pos)
#define USART_CR1_PCE USART_CR1_PCE_Msk
#define USART_CR1_WAKE_Pos 11U
#define USART_CR1_WAKE_Msk (0x1U << USART_CR1_WAKE_Pos)
#define USART_CR1_WAKE USART_CR1_WAKE_Msk
#define USART_CR1_M_Pos 12U
#define USART_CR1_M_Msk (0x1U << USART_CR1_M_Pos)
#define USART_CR1_M USART_CR1_M_Msk
/* Clearing it stops the transmitter and receiver at the end of the current character. The other
   settings remain. */
#define USART_CR1_UE_Pos 13U
#define USART_CR1_UE_Msk (0x1U << USART_CR1_UE_Pos)
#define USART_CR1_UE USART_CR1_UE_Msk
/* Trades tolerance of clock error for speed: the highest rate becomes the bus clock divided by 8
   rather than 16. BRR must then be computed in the other format, so change the two together. */
#define USART_CR1_OVER8_Pos 15U
#define USART_CR1_OVER8_Msk (0x1U << USART_CR1_OVER8_Pos)
#define USART_CR1_OVER8 USART_CR1_OVER8_Msk

#define USART_CR2_ADD_Pos 0U
#define USART_CR2_ADD_Msk (0xFU << USART_CR2_ADD_Pos)
#define USART_CR2_ADD USART_CR2_ADD_Msk
#define USART_CR2_LBDL_Pos 5U
#define USART_CR2_LBDL_Msk (0x1U << USART_CR2_LBDL_Pos)
#define USART_CR2_LBDL USART_CR2_LBDL_Msk
#define USART_CR2_LBDIE_Pos 6U
#define USART_CR2_LBDIE_Msk (0x1U << USART_CR2_LBDIE_Pos)
#define USART_CR2_LBDIE USART_CR2_LBDIE_Msk
#define USART_CR2_LBCL_Pos 8U
#define USART_CR2_LBCL_Msk (0x1U << USART_CR2_LBCL_Pos)
#define USART_CR2_LBCL USART_CR2_LBCL_Msk
#define USART_CR2_CPHA_Pos 9U
#define USART_CR2_CPHA_Msk (0x1U << USART_CR2_CPHA_Pos)
#define USART_CR2_CPHA USART_CR2_CPHA_Msk
#define USART_CR2_CPOL_Pos 10U
#define USART_CR2_CPOL_Msk (0x1U << USART_CR2_CPOL_Pos)
#define USART_CR2_CPOL USART_CR2_CPOL_Msk
#define USART_CR2_CLKEN_Pos 11U
#define USART_CR2_CLKEN_Msk (0x1U << USART_CR2_CLKEN_Pos)
#define USART_CR2_CLKEN USART_CR2_CLKEN_Msk
/* The order is not the obvious one: 0 is one stop bit, 1 is half, 2 is two and 3 is one and a
   half. Two stop bits are therefore STOP_1 alone. */
#define USART_CR2_STOP_Pos 12U
#define USART_CR2_STOP_Msk (0x3U << USART_CR2_STOP_Pos)
#define USART_CR2_STOP USART_CR2_STOP_Msk
#define USART_CR2_STOP_0 (0x1U << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_1 (0x2U << USART_CR2_STOP_Pos)
#define USART_CR2_LINEN_Pos 14U
#define USART_CR2_LINEN_Msk (0x1U << USART_CR2_LINEN_Pos)
#define USART_CR2_LINEN USART_CR2_LINEN_Msk

/* Covers framing, noise and overrun errors when reception goes through DMA, where no RXNE
   interrupt would bring them to notice. */
#define USART_CR3_EIE_Pos 0U
#define USART_CR3_EIE_Msk (0x1U << USART_CR3_EIE_Pos)
#define USART_CR3_EIE USART_CR3_EIE_Msk
#define USART_CR3_IREN_Pos 1U
#define USART_CR3_IREN_Msk (0x1U << USART_CR3_IREN_Pos)
#define USART_CR3_IREN USART_CR3_IREN_Msk
#define USART_CR3_IRLP_Pos 2U
#define USART_CR3_IRLP_Msk (0x1U << USART_CR3_IRLP_Pos)
#define USART_CR3_IRLP USART_CR3_IRLP_Msk
/* Joins transmitter and receiver on the transmit pin. The receive pin is then unused, and software
   has to keep the two sides from talking at once. */
#define USART_CR3_HDSEL_Pos 3U
#define USART_CR3_HDSEL_Msk (0x1U << USART_CR3_HDSEL_Pos)
#define USART_CR3_HDSEL USART_CR3_HDSEL_Msk
#define USART_CR3_NACK_Pos 4U
#define USART_CR3_NACK_Msk (0x1U << USART_CR3_NACK_Pos)
#define USART_CR3_NACK USART_CR3_NACK_Msk
#define USART_CR3_SCEN_Pos 5U
#define USART_CR3_SCEN_Msk (0x1U << USART_CR3_SCEN_Pos)
#define USART_CR3_SCEN USART_CR3_SCEN_Msk
#define USART_CR3_DMAR_Pos 6U
#define USART_CR3_DMAR_Msk (0x1U << USART_CR3_DMAR_Pos)
#define USART_CR3_DMAR USART_CR3_DMAR_Msk
#define USART_CR3_DMAT_Pos 7U
#define USART_CR3_DMAT_Msk (0x1U << USART_CR3_DMAT_Pos)
#define USART_CR3_DMAT USART_CR3_DMAT_Msk
#define USART_CR3_RTSE_Pos 8U
#define USART_CR3_RTSE_Msk (0x1U << USART_CR3_RTSE_Pos)
#define USART_CR3_RTSE USART_CR3_RTSE_Msk
#define USART_CR3_CTSE_Pos 9U
#define USART_CR3_CTSE_Msk (0x1U << USART_CR3_CTSE_Pos)
#define USART_CR3_CTSE USART_CR3_CTSE_Msk
#define USART_CR3_CTSIE_Pos 10U
#define USART_CR3_CTSIE_Msk (0x1U << USART_CR3_CTSIE_Pos)
#define USART_CR3_CTSIE USART_CR3_CTSIE_Msk
/* Takes one sample per bit instead of a majority of three. Noise can then not be detected, so NE
   stays clear. */
#define USART_CR3_ONEBIT_Pos 11U
#define USART_CR3_ONEBIT_Msk (0x1U << USART_CR3_ONEBIT_Pos)
#define USART_CR3_ONEBIT USART_CR3_ONEBIT_Msk

#define USART_GTPR_PSC_Pos 0U
#define USART_GTPR_PSC_Msk (0xFFU << USART_GTPR_PSC_Pos)
#define USART_GTPR_PSC USART_GTPR_PSC_Msk
#define USART_GTPR_GT_Pos 8U
#define USART_GTPR_GT_Msk (0xFFU << USART_GTPR_GT_Pos)
#define USART_GTPR_GT USART_GTPR_GT_Msk

/* ---- Instance tests used by the HAL ---- */
#define IS_ADC_ALL_INSTANCE(INSTANCE)                                                              \
  (((INSTANCE) == ADC1) || ((INSTANCE) == ADC2) || ((INSTANCE) == ADC3))
#define IS_DAC_ALL_INSTANCE(INSTANCE) ((INSTANCE) == DAC1)
/* Same pair as the repetition counter and break tests below. They are kept apart by feature, so
   that the caller names what it needs and not which timer it has. */
#define IS_TIM_ADVANCED_INSTANCE(INSTANCE) (((INSTANCE) == TIM1) || ((INSTANCE) == TIM8))
#define IS_TIM_REPETITION_COUNTER_INSTANCE(INSTANCE) (((INSTANCE) == TIM1) || ((INSTANCE) == TIM8))
/* The timers that can count down or centre-aligned. For the rest, which only count up, DIR and CMS
   must be left alone. The argument is repeated in the expansion, so pass a plain pointer and not
   an expression with side effects. */
#define IS_TIM_COUNTER_MODE_SELECT_INSTANCE(INSTANCE)                                              \
  (((INSTANCE) == TIM1) || ((INSTANCE) == TIM2) || ((INSTANCE) == TIM3) || ((INSTANCE) == TIM4) || \
   ((INSTANCE) == TIM5) || ((INSTANCE) == TIM8))
/* Written as an exclusion, unlike its neighbours: anything but TIM6 and TIM7 passes, even a
   pointer that is no timer at all. It cannot be used to check that an instance is valid. */
#define IS_TIM_CLOCK_DIVISION_INSTANCE(INSTANCE) (((INSTANCE) != TIM6) && ((INSTANCE) != TIM7))
/* TIM10, TIM11, TIM13 and TIM14 are left out, as well as the basic timers: they have no slave mode
   controller, so SMCR must not be set up for them. */
#define IS_TIM_SLAVE_INSTANCE(INSTANCE)                                                            \
  (((INSTANCE) == TIM1) || ((INSTANCE) == TIM2) || ((INSTANCE) == TIM3) || ((INSTANCE) == TIM4) || \
   ((INSTANCE) == TIM5) || ((INSTANCE) == TIM8) || ((INSTANCE) == TIM9) || ((INSTANCE) == TIM12))
#define IS_TIM_BREAK_INSTANCE(INSTANCE) (((INSTANCE) == TIM1) || ((INSTANCE) == TIM8))
/* All six serial ports, for asynchronous use. */
#define IS_UART_INSTANCE(INSTANCE)                                                                 \
  (((INSTANCE) == USART1) || ((INSTANCE) == USART2) || ((INSTANCE) == USART3) ||                   \
   ((INSTANCE) == UART4) || ((INSTANCE) == UART5) || ((INSTANCE) == USART6))
/* UART4 and UART5 are missing on purpose: they have no clock output or hardware flow control, so
   synchronous features must be refused for them. */
#define IS_USART_INSTANCE(INSTANCE)                                                                \
  (((INSTANCE) == USART1) || ((INSTANCE) == USART2) || ((INSTANCE) == USART3) ||                   \
   ((INSTANCE) == USART6))

#ifdef __cplusplus
}
#endif

#endif /* STM32F407XX_H */
