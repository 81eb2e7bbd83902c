/*
 * Vehicle controller: names shared between the main module, the interrupt
 * handlers, the low-level init callbacks and the start-up code.
 *
 * Every variable below is defined in main.cpp with C linkage, so the vector
 * table, the HAL callbacks and the virtual board all find it by its plain name.
 */
#ifndef MAIN_H
#define MAIN_H

#include <stdint.h>

#include "stm32f4xx_hal.h"

/* Serial frame receiver: the write index stops at Rx_Limit (10), so the
 * assembly buffer and the published frame need one slot more than that. A
 * frame therefore carries at most 11 bytes. */
#define RX_LAST_SLOT 10U
#define RX_BUFFER_SLOTS (RX_LAST_SLOT + 1U)

#ifdef __cplusplus
extern "C" {
#endif

/* The single stop for a failed configuration call. */
void Error_Handler(void) __attribute__((noreturn));

/* Steering differential: lowers one drive output by the steering deviation
 * beyond the centre band. Returns the status of its first DAC write as float. */
float hesapla(int Read_ADC_1, int Read_ADC_2);

/* Configuration steps of the start sequence. */
void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DAC_Init(void);
void MX_TIM1_Init(void);
void MX_UART4_Init(void);
void MX_USART2_UART_Init(void);
void MX_USART3_Init(void);
void MX_ADC1_Init(void);

/* Analog sample collector (ADC interrupt) -> control pass. */
extern volatile uint16_t adcVal[6];
extern volatile uint8_t convEnd;
extern uint8_t cnt;

/* Named sample values, written only by the control pass's hand-off. */
extern uint16_t direksiyondeger1;
extern uint16_t direksiyondeger2;
extern uint16_t direksiyondeger3;
extern uint16_t gazdeger;
extern uint16_t okunandeger5;
extern uint16_t okunandeger6;

/* Throttle state of the control pass. */
extern unsigned short ADC_value_first;
extern unsigned short ADC_value_last;
extern unsigned short throotle;

/* Pulse-interval capture, in microseconds since the shared counter restarted. */
extern volatile uint32_t capture_value_TIM1_CH1;
extern volatile uint32_t capture_value_TIM1_CH2;
extern volatile uint32_t capture_value_TIM1_CH3;
extern volatile uint32_t capture_value_TIM1_CH4;

/* Serial frame receiver (USART2 interrupt). */
extern uint8_t Rx_Byte[1];
extern volatile unsigned int BufferIn[RX_BUFFER_SLOTS];
extern volatile unsigned int BufferIdx;
extern const volatile unsigned int Rx_Limit;
extern volatile unsigned int Paket[RX_BUFFER_SLOTS];
extern volatile unsigned int Rx_CRC;
extern volatile unsigned int idex;
extern volatile unsigned int PaketGeldiFlag;
extern volatile unsigned int TimeOutRxFlag;
extern volatile unsigned int TimeOutRxTime;

#ifdef __cplusplus
}
#endif

/*
 * Every stop (a failed configuration, a fault, an unexpected interrupt) ends
 * the control pass for good, and the drive outputs would otherwise keep the
 * last throttle command for ever: a vehicle that cannot be stopped. So each
 * stop first drops both drive commands to 0 by writing the two 12-bit data
 * holding registers directly. No HAL call: a fault may have left the handle or
 * the stack in any state. With no trigger configured the DAC moves the value
 * to its output one APB1 cycle later; before the DAC is clocked the writes are
 * ignored, and the outputs are not driven anyway.
 */
static inline void Drive_Outputs_Off(void) {
  DAC->DHR12R1 = 0U;
  DAC->DHR12R2 = 0U;
}

#endif /* MAIN_H */
