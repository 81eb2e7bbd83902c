// What the flashable image must hold, checked on the linked ELF: the vector
// table, the initialised data, no heap, exceptions or RTTI, and the
// double-precision routines of the steering differential from the run-time
// library.
#pragma once

#include "imagecheck/elf_file.h"
#include "imagecheck/link_map.h"

#include <string>
#include <vector>

namespace imagecheck {

struct Finding {
  std::string check; // vectors, data, forbidden, runtime
  std::string message;
};

// 98 words from 0x08000000: initial stack pointer 0x20020000, Reset and the
// core exception handlers by name, ADC/TIM1 CC/USART2 at IRQ 18/27/38, IRQ 79
// zero, every other device word at Default_Handler; Thumb bit on every entry.
std::vector<Finding> check_vectors(const ElfFile &elf);
// .data holds exactly Rx_Limit (10), SystemCoreClock (16000000), uwTickPrio
// (16) and uwTickFreq (1), with those values in the load image at _sidata.
std::vector<Finding> check_data(const ElfFile &elf);
// No heap (malloc, free, _sbrk, operator new/delete), no exception support
// (__cxa_*, _Unwind_*, __gxx_personality*) and no RTTI (typeinfo) symbols.
std::vector<Finding> check_forbidden(const ElfFile &elf);
// __aeabi_dmul, __aeabi_dadd, __aeabi_i2d, __aeabi_f2d and __aeabi_d2f are
// in the image, and the map places each in a libgcc.a member.
std::vector<Finding> check_runtime(const ElfFile &elf, const LinkMap &map);

std::vector<Finding> check_all(const ElfFile &elf, const LinkMap &map);

} // namespace imagecheck
