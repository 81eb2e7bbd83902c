/*
 * Adds up the flash and static RAM that the image's allocated sections take and turns a total
 * above its budget into a finding. check_budgets gets both totals from image_sizes, which main
 * also calls for its success line. A total equal to its budget passes, and a budget that was not
 * given is not checked.
 */
#include "imagecheck/budgets.h"

#include <elf.h>

#include <fmt/format.h>

#include <string_view>

namespace imagecheck {

namespace {

constexpr std::uint32_t kFlashStart = 0x08000000U, kFlashEnd = 0x08100000U;
constexpr std::uint32_t kRamStart = 0x20000000U, kRamEnd = 0x20020000U;
// The linker script's reserve for the stack and the heap: not static data.
constexpr std::string_view kReserve = "._user_heap_stack";

bool within(std::uint32_t a, std::uint32_t lo, std::uint32_t hi) { return a >= lo && a < hi; }

} // namespace

Sizes image_sizes(const ElfFile &elf) {
  Sizes s;
  for (const auto &sec : elf.sections()) {
    if ((sec.flags & SHF_ALLOC) == 0 || sec.size == 0 || sec.name == kReserve) continue;
    // A .data section at 0x20000000 loaded from 0x08004000 counts in both totals: its initial
    // values take flash and its variables take RAM. NOBITS sections such as .bss have no stored
    // bytes and count in RAM only.
    if (sec.type != SHT_NOBITS) {
      auto load = elf.load_address(sec);
      if (within(load.value_or(sec.addr), kFlashStart, kFlashEnd)) s.flash += sec.size;
    }
    if (within(sec.addr, kRamStart, kRamEnd)) s.ram += sec.size;
  }
  return s;
}

std::vector<Finding> check_budgets(const ElfFile &elf, const Budgets &budgets) {
  std::vector<Finding> out;
  const Sizes s = image_sizes(elf);
  auto check = [&](const char *what, std::uint32_t used, std::optional<std::uint32_t> budget) {
    if (budget && used > *budget)
      out.push_back({"budget", fmt::format("{} is {} B, over its budget of {} B by {} B (see "
                                           "cmake/image_budgets.cmake)",
                                           what, used, *budget, used - *budget)});
  };
  check("flash", s.flash, budgets.flash);
  check("static RAM", s.ram, budgets.ram);
  return out;
}

} // namespace imagecheck
