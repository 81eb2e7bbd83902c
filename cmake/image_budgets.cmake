# The image's budgets: `make image` prints its figures against them, and the
# image check (a host test) fails when the image goes over one.
#
# Flash, 16 KB: the first erase sector of the STM32F407's flash (sectors 0
# to 3 are 16 KB each). The whole image fits in it with room to grow, so
# flashing erases one sector, and growth past it is a change someone decides
# on here rather than something found later. The image is about 12 KB: the
# HAL layer's clock, ADC, timer and serial set-up plus the run-time library's
# double-precision routines of the steering differential.
set(IMAGE_FLASH_BUDGET 16384 CACHE STRING "Flash budget of the image in bytes")
# Static RAM, 1 KB: .data and .bss; the rest of the 128 KB is the stack's and
# the link's reserve.
set(IMAGE_RAM_BUDGET 1024 CACHE STRING "Static RAM budget of the image in bytes")
# Worst-case stack, 512 B of the 1 KB the link reserves: half left as margin
# for what the figure cannot see (a debugger's monitor, a future handler).
set(IMAGE_STACK_BUDGET 512 CACHE STRING "Worst-case stack budget of the image in bytes")
