/*
 * Cortex-M4 core peripherals: SysTick, NVIC and SCB register blocks and the
 * small core services built on them (priority grouping, interrupt enables,
 * priorities, the SysTick set-up).
 *
 * The device header defines IRQn_Type and __NVIC_PRIO_BITS before it
 * includes this file.
 */
#ifndef CORE_CM4_H
#define CORE_CM4_H

#include <stddef.h>
#include <stdint.h>

#include "platform_port.h"

#ifdef __cplusplus
extern "C" {
#endif

#define __CM4_CMSIS_VERSION_MAIN 5U
#define __CM4_CMSIS_VERSION_SUB 0U
#define __CORTEX_M 4U

#ifndef __STATIC_INLINE
#define __STATIC_INLINE static inline
#endif
#ifndef __STATIC_FORCEINLINE
#define __STATIC_FORCEINLINE static inline __attribute__((always_inline))
#endif

/* Qualifiers of RAM fields in the HAL's handles; registers use the seam types. */
#define __I volatile const
#define __O volatile
#define __IO volatile
#define __IM volatile const
#define __OM volatile
#define __IOM volatile

/* ---- SysTick: 24-bit down counter on the processor clock ---- */
typedef struct {
  reg32_t CTRL;  /* 0x00 control and status */
  reg32_t LOAD;  /* 0x04 reload value */
  reg32_t VAL;   /* 0x08 current value */
  reg32_t CALIB; /* 0x0C calibration */
} SysTick_Type;

#define SysTick_CTRL_COUNTFLAG_Pos 16U
#define SysTick_CTRL_COUNTFLAG_Msk (1U << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_CTRL_CLKSOURCE_Pos 2U
#define SysTick_CTRL_CLKSOURCE_Msk (1U << SysTick_CTRL_CLKSOURCE_Pos)
#define SysTick_CTRL_TICKINT_Pos 1U
#define SysTick_CTRL_TICKINT_Msk (1U << SysTick_CTRL_TICKINT_Pos)
#define SysTick_CTRL_ENABLE_Pos 0U
#define SysTick_CTRL_ENABLE_Msk (1U)
#define SysTick_LOAD_RELOAD_Pos 0U
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFU)
#define SysTick_VAL_CURRENT_Pos 0U
#define SysTick_VAL_CURRENT_Msk (0xFFFFFFU)
#define SysTick_CALIB_NOREF_Pos 31U
#define SysTick_CALIB_NOREF_Msk (1U << SysTick_CALIB_NOREF_Pos)
#define SysTick_CALIB_SKEW_Pos 30U
#define SysTick_CALIB_SKEW_Msk (1U << SysTick_CALIB_SKEW_Pos)
#define SysTick_CALIB_TENMS_Pos 0U
#define SysTick_CALIB_TENMS_Msk (0xFFFFFFU)

/* ---- NVIC: enables, pendings and one priority byte per interrupt ---- */
typedef struct {
  reg32_t ISER[8U]; /* 0x000 set-enable */
  uint32_t RESERVED0[24U];
  reg32_t ICER[8U]; /* 0x080 clear-enable */
  uint32_t RESERVED1[24U];
  reg32_t ISPR[8U]; /* 0x100 set-pending */
  uint32_t RESERVED2[24U];
  reg32_t ICPR[8U]; /* 0x180 clear-pending */
  uint32_t RESERVED3[24U];
  reg32_t IABR[8U]; /* 0x200 active bits */
  uint32_t RESERVED4[56U];
  union {
    reg8_t IP[240U];  /* 0x300 priority bytes; the upper __NVIC_PRIO_BITS are implemented */
    reg8_t IPR[240U]; /* the same bytes under their newer name */
  };
  uint32_t RESERVED5[644U];
  reg32_t STIR; /* 0xE00 software trigger */
} NVIC_Type;

#define NVIC_STIR_INTID_Pos 0U
#define NVIC_STIR_INTID_Msk (0x1FFU)

/* ---- SCB: system control block ---- */
typedef struct {
  reg32_t CPUID; /* 0x00 */
  reg32_t ICSR;  /* 0x04 interrupt control and state */
  reg32_t VTOR;  /* 0x08 vector table offset */
  reg32_t AIRCR; /* 0x0C application interrupt and reset control */
  reg32_t SCR;   /* 0x10 system control */
  reg32_t CCR;   /* 0x14 configuration and control */
  union {
    reg8_t SHP[12U];  /* 0x18 system handler priority bytes, exceptions 4 to 15 */
    reg8_t SHPR[12U]; /* the same bytes under their newer name */
  };
  reg32_t SHCSR;    /* 0x24 system handler control and state */
  reg32_t CFSR;     /* 0x28 configurable fault status */
  reg32_t HFSR;     /* 0x2C hard fault status */
  reg32_t DFSR;     /* 0x30 debug fault status */
  reg32_t MMFAR;    /* 0x34 memory management fault address */
  reg32_t BFAR;     /* 0x38 bus fault address */
  reg32_t AFSR;     /* 0x3C auxiliary fault status */
  reg32_t PFR[2U];  /* 0x40 processor features */
  reg32_t DFR;      /* 0x48 debug features */
  reg32_t ADR;      /* 0x4C auxiliary features */
  reg32_t MMFR[4U]; /* 0x50 memory model features */
  reg32_t ISAR[5U]; /* 0x60 instruction set attributes */
  uint32_t RESERVED0[5U];
  reg32_t CPACR; /* 0x88 coprocessor access control */
} SCB_Type;

#define SCB_CPUID_IMPLEMENTER_Pos 24U
#define SCB_CPUID_IMPLEMENTER_Msk (0xFFU << SCB_CPUID_IMPLEMENTER_Pos)
#define SCB_CPUID_PARTNO_Pos 4U
#define SCB_CPUID_PARTNO_Msk (0xFFFU << SCB_CPUID_PARTNO_Pos)

#define SCB_ICSR_NMIPENDSET_Pos 31U
#define SCB_ICSR_NMIPENDSET_Msk (1U << SCB_ICSR_NMIPENDSET_Pos)
#define SCB_ICSR_PENDSVSET_Pos 28U
#define SCB_ICSR_PENDSVSET_Msk (1U << SCB_ICSR_PENDSVSET_Pos)
#define SCB_ICSR_PENDSVCLR_Pos 27U
#define SCB_ICSR_PENDSVCLR_Msk (1U << SCB_ICSR_PENDSVCLR_Pos)
#define SCB_ICSR_PENDSTSET_Pos 26U
#define SCB_ICSR_PENDSTSET_Msk (1U << SCB_ICSR_PENDSTSET_Pos)
#define SCB_ICSR_PENDSTCLR_Pos 25U
#define SCB_ICSR_PENDSTCLR_Msk (1U << SCB_ICSR_PENDSTCLR_Pos)
#define SCB_ICSR_ISRPREEMPT_Pos 23U
#define SCB_ICSR_ISRPREEMPT_Msk (1U << SCB_ICSR_ISRPREEMPT_Pos)
#define SCB_ICSR_ISRPENDING_Pos 22U
#define SCB_ICSR_ISRPENDING_Msk (1U << SCB_ICSR_ISRPENDING_Pos)
#define SCB_ICSR_VECTPENDING_Pos 12U
#define SCB_ICSR_VECTPENDING_Msk (0x1FFU << SCB_ICSR_VECTPENDING_Pos)
#define SCB_ICSR_RETTOBASE_Pos 11U
#define SCB_ICSR_RETTOBASE_Msk (1U << SCB_ICSR_RETTOBASE_Pos)
#define SCB_ICSR_VECTACTIVE_Pos 0U
#define SCB_ICSR_VECTACTIVE_Msk (0x1FFU)

#define SCB_VTOR_TBLOFF_Pos 7U
#define SCB_VTOR_TBLOFF_Msk (0x1FFFFFFU << SCB_VTOR_TBLOFF_Pos)

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEYSTAT_Pos 16U
#define SCB_AIRCR_VECTKEYSTAT_Msk (0xFFFFU << SCB_AIRCR_VECTKEYSTAT_Pos)
#define SCB_AIRCR_ENDIANESS_Pos 15U
#define SCB_AIRCR_ENDIANESS_Msk (1U << SCB_AIRCR_ENDIANESS_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7U << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Pos 2U
#define SCB_AIRCR_SYSRESETREQ_Msk (1U << SCB_AIRCR_SYSRESETREQ_Pos)
#define SCB_AIRCR_VECTCLRACTIVE_Pos 1U
#define SCB_AIRCR_VECTCLRACTIVE_Msk (1U << SCB_AIRCR_VECTCLRACTIVE_Pos)
#define SCB_AIRCR_VECTRESET_Pos 0U
#define SCB_AIRCR_VECTRESET_Msk (1U)
/* Writes to AIRCR are ignored unless the upper half holds this key. */
#define SCB_AIRCR_VECTKEY_VALUE 0x5FAU

#define SCB_SCR_SEVONPEND_Pos 4U
#define SCB_SCR_SEVONPEND_Msk (1U << SCB_SCR_SEVONPEND_Pos)
#define SCB_SCR_SLEEPDEEP_Pos 2U
#define SCB_SCR_SLEEPDEEP_Msk (1U << SCB_SCR_SLEEPDEEP_Pos)
#define SCB_SCR_SLEEPONEXIT_Pos 1U
#define SCB_SCR_SLEEPONEXIT_Msk (1U << SCB_SCR_SLEEPONEXIT_Pos)

#define SCB_CCR_STKALIGN_Pos 9U
#define SCB_CCR_STKALIGN_Msk (1U << SCB_CCR_STKALIGN_Pos)
#define SCB_CCR_BFHFNMIGN_Pos 8U
#define SCB_CCR_BFHFNMIGN_Msk (1U << SCB_CCR_BFHFNMIGN_Pos)
#define SCB_CCR_DIV_0_TRP_Pos 4U
#define SCB_CCR_DIV_0_TRP_Msk (1U << SCB_CCR_DIV_0_TRP_Pos)
#define SCB_CCR_UNALIGN_TRP_Pos 3U
#define SCB_CCR_UNALIGN_TRP_Msk (1U << SCB_CCR_UNALIGN_TRP_Pos)
#define SCB_CCR_USERSETMPEND_Pos 1U
#define SCB_CCR_USERSETMPEND_Msk (1U << SCB_CCR_USERSETMPEND_Pos)
#define SCB_CCR_NONBASETHRDENA_Pos 0U
#define SCB_CCR_NONBASETHRDENA_Msk (1U)

#define SCB_SHCSR_USGFAULTENA_Pos 18U
#define SCB_SHCSR_USGFAULTENA_Msk (1U << SCB_SHCSR_USGFAULTENA_Pos)
#define SCB_SHCSR_BUSFAULTENA_Pos 17U
#define SCB_SHCSR_BUSFAULTENA_Msk (1U << SCB_SHCSR_BUSFAULTENA_Pos)
#define SCB_SHCSR_MEMFAULTENA_Pos 16U
#define SCB_SHCSR_MEMFAULTENA_Msk (1U << SCB_SHCSR_MEMFAULTENA_Pos)
#define SCB_SHCSR_SVCALLPENDED_Pos 15U
#define SCB_SHCSR_SVCALLPENDED_Msk (1U << SCB_SHCSR_SVCALLPENDED_Pos)
#define SCB_SHCSR_BUSFAULTPENDED_Pos 14U
#define SCB_SHCSR_BUSFAULTPENDED_Msk (1U << SCB_SHCSR_BUSFAULTPENDED_Pos)
#define SCB_SHCSR_MEMFAULTPENDED_Pos 13U
#define SCB_SHCSR_MEMFAULTPENDED_Msk (1U << SCB_SHCSR_MEMFAULTPENDED_Pos)
#define SCB_SHCSR_USGFAULTPENDED_Pos 12U
#define SCB_SHCSR_USGFAULTPENDED_Msk (1U << SCB_SHCSR_USGFAULTPENDED_Pos)
#define SCB_SHCSR_SYSTICKACT_Pos 11U
#define SCB_SHCSR_SYSTICKACT_Msk (1U << SCB_SHCSR_SYSTICKACT_Pos)
#define SCB_SHCSR_PENDSVACT_Pos 10U
#define SCB_SHCSR_PENDSVACT_Msk (1U << SCB_SHCSR_PENDSVACT_Pos)
#define SCB_SHCSR_MONITORACT_Pos 8U
#define SCB_SHCSR_MONITORACT_Msk (1U << SCB_SHCSR_MONITORACT_Pos)
#define SCB_SHCSR_SVCALLACT_Pos 7U
#define SCB_SHCSR_SVCALLACT_Msk (1U << SCB_SHCSR_SVCALLACT_Pos)
#define SCB_SHCSR_USGFAULTACT_Pos 3U
#define SCB_SHCSR_USGFAULTACT_Msk (1U << SCB_SHCSR_USGFAULTACT_Pos)
#define SCB_SHCSR_BUSFAULTACT_Pos 1U
#define SCB_SHCSR_BUSFAULTACT_Msk (1U << SCB_SHCSR_BUSFAULTACT_Pos)
#define SCB_SHCSR_MEMFAULTACT_Pos 0U
#define SCB_SHCSR_MEMFAULTACT_Msk (1U)

#define SCB_CFSR_USGFAULTSR_Pos 16U
#define SCB_CFSR_USGFAULTSR_Msk (0xFFFFU << SCB_CFSR_USGFAULTSR_Pos)
#define SCB_CFSR_BUSFAULTSR_Pos 8U
#define SCB_CFSR_BUSFAULTSR_Msk (0xFFU << SCB_CFSR_BUSFAULTSR_Pos)
#define SCB_CFSR_MEMFAULTSR_Pos 0U
#define SCB_CFSR_MEMFAULTSR_Msk (0xFFU)
/* Usage fault status bits within CFSR */
#define SCB_CFSR_DIVBYZERO_Pos (SCB_CFSR_USGFAULTSR_Pos + 9U)
#define SCB_CFSR_DIVBYZERO_Msk (1U << SCB_CFSR_DIVBYZERO_Pos)
#define SCB_CFSR_UNALIGNED_Pos (SCB_CFSR_USGFAULTSR_Pos + 8U)
#define SCB_CFSR_UNALIGNED_Msk (1U << SCB_CFSR_UNALIGNED_Pos)
#define SCB_CFSR_NOCP_Pos (SCB_CFSR_USGFAULTSR_Pos + 3U)
#define SCB_CFSR_NOCP_Msk (1U << SCB_CFSR_NOCP_Pos)
#define SCB_CFSR_INVPC_Pos (SCB_CFSR_USGFAULTSR_Pos + 2U)
#define SCB_CFSR_INVPC_Msk (1U << SCB_CFSR_INVPC_Pos)
#define SCB_CFSR_INVSTATE_Pos (SCB_CFSR_USGFAULTSR_Pos + 1U)
#define SCB_CFSR_INVSTATE_Msk (1U << SCB_CFSR_INVSTATE_Pos)
#define SCB_CFSR_UNDEFINSTR_Pos (SCB_CFSR_USGFAULTSR_Pos + 0U)
#define SCB_CFSR_UNDEFINSTR_Msk (1U << SCB_CFSR_UNDEFINSTR_Pos)
/* Bus fault status bits within CFSR */
#define SCB_CFSR_BFARVALID_Pos (SCB_CFSR_BUSFAULTSR_Pos + 7U)
#define SCB_CFSR_BFARVALID_Msk (1U << SCB_CFSR_BFARVALID_Pos)
#define SCB_CFSR_PRECISERR_Pos (SCB_CFSR_BUSFAULTSR_Pos + 1U)
#define SCB_CFSR_PRECISERR_Msk (1U << SCB_CFSR_PRECISERR_Pos)
#define SCB_CFSR_IBUSERR_Pos (SCB_CFSR_BUSFAULTSR_Pos + 0U)
#define SCB_CFSR_IBUSERR_Msk (1U << SCB_CFSR_IBUSERR_Pos)
/* Memory management fault status bits within CFSR */
#define SCB_CFSR_MMARVALID_Pos (SCB_CFSR_MEMFAULTSR_Pos + 7U)
#define SCB_CFSR_MMARVALID_Msk (1U << SCB_CFSR_MMARVALID_Pos)
#define SCB_CFSR_DACCVIOL_Pos (SCB_CFSR_MEMFAULTSR_Pos + 1U)
#define SCB_CFSR_DACCVIOL_Msk (1U << SCB_CFSR_DACCVIOL_Pos)
#define SCB_CFSR_IACCVIOL_Pos (SCB_CFSR_MEMFAULTSR_Pos + 0U)
#define SCB_CFSR_IACCVIOL_Msk (1U << SCB_CFSR_IACCVIOL_Pos)

#define SCB_HFSR_DEBUGEVT_Pos 31U
#define SCB_HFSR_DEBUGEVT_Msk (1U << SCB_HFSR_DEBUGEVT_Pos)
#define SCB_HFSR_FORCED_Pos 30U
#define SCB_HFSR_FORCED_Msk (1U << SCB_HFSR_FORCED_Pos)
#define SCB_HFSR_VECTTBL_Pos 1U
#define SCB_HFSR_VECTTBL_Msk (1U << SCB_HFSR_VECTTBL_Pos)

/* CPACR: CP10 and CP11 (the FPU), two access bits each at bits 20 to 23 */
#define SCB_CPACR_CP10_Pos 20U
#define SCB_CPACR_CP10_Msk (3U << SCB_CPACR_CP10_Pos)
#define SCB_CPACR_CP11_Pos 22U
#define SCB_CPACR_CP11_Msk (3U << SCB_CPACR_CP11_Pos)

/* ---- Memory map of the system control space ---- */
#define SCS_BASE (0xE000E000U)
#define SysTick_BASE (SCS_BASE + 0x0010U)
#define NVIC_BASE (SCS_BASE + 0x0100U)
#define SCB_BASE (SCS_BASE + 0x0D00U)

#define SCB ((SCB_Type *)SCB_BASE)
#define SysTick ((SysTick_Type *)SysTick_BASE)
#define NVIC ((NVIC_Type *)NVIC_BASE)

static_assert(offsetof(SysTick_Type, CALIB) == 0x0CU, "SysTick layout");
static_assert(offsetof(NVIC_Type, ICER) == 0x080U, "NVIC layout");
static_assert(offsetof(NVIC_Type, IABR) == 0x200U, "NVIC layout");
static_assert(offsetof(NVIC_Type, IP) == 0x300U, "NVIC layout");
static_assert(offsetof(NVIC_Type, STIR) == 0xE00U, "NVIC layout");
static_assert(offsetof(SCB_Type, AIRCR) == 0x0CU, "SCB layout");
static_assert(offsetof(SCB_Type, SHP) == 0x18U, "SCB layout");
static_assert(offsetof(SCB_Type, SHCSR) == 0x24U, "SCB layout");
static_assert(offsetof(SCB_Type, CFSR) == 0x28U, "SCB layout");
static_assert(offsetof(SCB_Type, CPACR) == 0x88U, "SCB layout");

/* ---- Core services ---- */

/* PRIGROUP: how many of the priority bits are pre-emption bits. */
__STATIC_INLINE void NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  uint32_t group = PriorityGroup & 0x07U;
  uint32_t value = SCB->AIRCR;
  value &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  value |= (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) | (group << SCB_AIRCR_PRIGROUP_Pos);
  SCB->AIRCR = value;
}

__STATIC_INLINE uint32_t NVIC_GetPriorityGrouping(void) {
  return (static_cast<uint32_t>(SCB->AIRCR) & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

__STATIC_INLINE void NVIC_EnableIRQ(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) >= 0) {
    uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ISER[n >> 5U] = 1U << (n & 0x1FU);
  }
}

__STATIC_INLINE uint32_t NVIC_GetEnableIRQ(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) < 0) return 0U;
  uint32_t n = static_cast<uint32_t>(IRQn);
  return (static_cast<uint32_t>(NVIC->ISER[n >> 5U]) >> (n & 0x1FU)) & 1U;
}

/* The barriers make sure the line is off before the caller goes on. */
__STATIC_INLINE void NVIC_DisableIRQ(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) >= 0) {
    uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ICER[n >> 5U] = 1U << (n & 0x1FU);
    __DSB();
    __ISB();
  }
}

__STATIC_INLINE uint32_t NVIC_GetPendingIRQ(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) < 0) return 0U;
  uint32_t n = static_cast<uint32_t>(IRQn);
  return (static_cast<uint32_t>(NVIC->ISPR[n >> 5U]) >> (n & 0x1FU)) & 1U;
}

__STATIC_INLINE void NVIC_SetPendingIRQ(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) >= 0) {
    uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ISPR[n >> 5U] = 1U << (n & 0x1FU);
  }
}

__STATIC_INLINE void NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) >= 0) {
    uint32_t n = static_cast<uint32_t>(IRQn);
    NVIC->ICPR[n >> 5U] = 1U << (n & 0x1FU);
  }
}

__STATIC_INLINE uint32_t NVIC_GetActive(IRQn_Type IRQn) {
  if (static_cast<int32_t>(IRQn) < 0) return 0U;
  uint32_t n = static_cast<uint32_t>(IRQn);
  return (static_cast<uint32_t>(NVIC->IABR[n >> 5U]) >> (n & 0x1FU)) & 1U;
}

/* Device interrupts keep their priority in the NVIC bytes, core exceptions 4
 * to 15 in the SCB bytes; only the upper __NVIC_PRIO_BITS of a byte exist. */
__STATIC_INLINE void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
  uint8_t byte = static_cast<uint8_t>((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU);
  if (static_cast<int32_t>(IRQn) >= 0) {
    NVIC->IP[static_cast<uint32_t>(IRQn)] = byte;
  } else {
    SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFU) - 4U] = byte;
  }
}

__STATIC_INLINE uint32_t NVIC_GetPriority(IRQn_Type IRQn) {
  uint32_t byte;
  if (static_cast<int32_t>(IRQn) >= 0) {
    byte = static_cast<uint32_t>(NVIC->IP[static_cast<uint32_t>(IRQn)]);
  } else {
    byte = static_cast<uint32_t>(SCB->SHP[(static_cast<uint32_t>(IRQn) & 0xFU) - 4U]);
  }
  return byte >> (8U - __NVIC_PRIO_BITS);
}

__STATIC_INLINE uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority,
                                             uint32_t SubPriority) {
  uint32_t group = PriorityGroup & 0x07U;
  uint32_t preempt_bits =
      ((7U - group) > __NVIC_PRIO_BITS) ? static_cast<uint32_t>(__NVIC_PRIO_BITS) : (7U - group);
  uint32_t sub_bits = ((group + __NVIC_PRIO_BITS) < 7U)
                          ? 0U
                          : (group - 7U + static_cast<uint32_t>(__NVIC_PRIO_BITS));
  return ((PreemptPriority & ((1U << preempt_bits) - 1U)) << sub_bits) |
         (SubPriority & ((1U << sub_bits) - 1U));
}

__STATIC_INLINE void NVIC_DecodePriority(uint32_t Priority, uint32_t PriorityGroup,
                                         uint32_t *const pPreemptPriority,
                                         uint32_t *const pSubPriority) {
  uint32_t group = PriorityGroup & 0x07U;
  uint32_t preempt_bits =
      ((7U - group) > __NVIC_PRIO_BITS) ? static_cast<uint32_t>(__NVIC_PRIO_BITS) : (7U - group);
  uint32_t sub_bits = ((group + __NVIC_PRIO_BITS) < 7U)
                          ? 0U
                          : (group - 7U + static_cast<uint32_t>(__NVIC_PRIO_BITS));
  *pPreemptPriority = (Priority >> sub_bits) & ((1U << preempt_bits) - 1U);
  *pSubPriority = Priority & ((1U << sub_bits) - 1U);
}

/* Requests a system reset and waits for it. */
__STATIC_INLINE void NVIC_SystemReset(void) {
  __DSB();
  SCB->AIRCR = (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) |
               (static_cast<uint32_t>(SCB->AIRCR) & SCB_AIRCR_PRIGROUP_Msk) |
               SCB_AIRCR_SYSRESETREQ_Msk;
  __DSB();
  for (;;) {
    __NOP();
  }
}

/* Starts SysTick with an interrupt every `ticks` processor clocks, at the
 * lowest priority. Returns 1 if the reload does not fit in 24 bits. */
__STATIC_INLINE uint32_t SysTick_Config(uint32_t ticks) {
  if ((ticks - 1U) > SysTick_LOAD_RELOAD_Msk) return 1U;
  SysTick->LOAD = ticks - 1U;
  NVIC_SetPriority(SysTick_IRQn, (1U << __NVIC_PRIO_BITS) - 1U);
  SysTick->VAL = 0U;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0U;
}

#ifdef __cplusplus
}
#endif

#endif /* CORE_CM4_H */
