// The image's size budgets, checked on the linked ELF: flash (what the image
// loads into flash: vector table, code, constants, the initial values of
// .data) and static RAM (.data and .bss; the link's stack and heap reserve
// is not counted). Their figures and reasons live in cmake/image_budgets.cmake.
#pragma once

#include "imagecheck/checks.h"
#include "imagecheck/elf_file.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace imagecheck {

struct Budgets {
  std::optional<std::uint32_t> flash; // bytes; none: not checked
  std::optional<std::uint32_t> ram;
};

struct Sizes {
  std::uint32_t flash = 0;
  std::uint32_t ram = 0;
};
// Counts only what is loaded or reserved on the chip: debug information and
// other sections the image does not load count for nothing.
Sizes image_sizes(const ElfFile &elf);

// A "budget" finding for each figure over its budget.
std::vector<Finding> check_budgets(const ElfFile &elf, const Budgets &budgets);

} // namespace imagecheck
