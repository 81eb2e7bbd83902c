/*
 * Compares the linked image with fixed expectations and returns each mismatch as a Finding, so an
 * empty vector means a pass. check_all runs the vector table, .data, forbidden symbol and run-time
 * routine checks in turn; they share no state, and findings from one do not stop the next. The
 * first two read stored bytes through load_value, while the other two work from symbols, with the
 * linker map telling which file a routine came from. A missing table or .data section ends its own
 * check early; most other mismatches are collected, so one run shows them together.
 */
#include "imagecheck/checks.h"

#include <elf.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>

namespace imagecheck {

namespace {

constexpr std::uint32_t kFlashStart = 0x08000000U;
constexpr std::uint32_t kStackTop = 0x20020000U; // end of the 128 KB SRAM
// 1 + 15 + 82 words, so the table must be 98 x 4 = 392 bytes long.
constexpr std::size_t kVectorWords = 98;         // SP, 15 core exceptions, IRQ 0..81
// IRQ n sits at word 16 + n: IRQ 38 is word 54, at byte offset 216 of the table.
constexpr std::size_t kFirstIrqWord = 16;

// What a word of the table must hold.
struct Expected {
  // A handler word must hold the address of the function in handler_name, and a fallback word that
  // of Default_Handler. The other two kinds compare with a constant and leave the name empty.
  enum Kind { stack_top, handler, zero, fallback } kind;
  std::string_view handler_name; // for handler
};

struct WordRule {
  std::size_t word;
  // Empty for a device interrupt without an entry in kNamedWords; word_label then prints the IRQ
  // number instead.
  std::string_view label;
  Expected expected;
};

// Words with an entry of their own: the core exceptions and the three device
// interrupts the system serves. Every other device word leads to
// Default_Handler, except IRQ 79, where this device has no interrupt.
constexpr std::array<WordRule, 20> kNamedWords{{
    {0, "initial stack pointer", {Expected::stack_top, {}}},
    {1, "Reset", {Expected::handler, "Reset_Handler"}},
    {2, "NMI", {Expected::handler, "NMI_Handler"}},
    {3, "HardFault", {Expected::handler, "HardFault_Handler"}},
    {4, "MemManage", {Expected::handler, "MemManage_Handler"}},
    {5, "BusFault", {Expected::handler, "BusFault_Handler"}},
    {6, "UsageFault", {Expected::handler, "UsageFault_Handler"}},
    {7, "reserved", {Expected::zero, {}}},
    {8, "reserved", {Expected::zero, {}}},
    {9, "reserved", {Expected::zero, {}}},
    {10, "reserved", {Expected::zero, {}}},
    {11, "SVCall", {Expected::handler, "SVC_Handler"}},
    {12, "DebugMonitor", {Expected::handler, "DebugMon_Handler"}},
    {13, "reserved", {Expected::zero, {}}},
    {14, "PendSV", {Expected::handler, "PendSV_Handler"}},
    {15, "SysTick", {Expected::handler, "SysTick_Handler"}},
    {kFirstIrqWord + 18, "IRQ 18, ADC", {Expected::handler, "ADC_IRQHandler"}},
    {kFirstIrqWord + 27, "IRQ 27, TIM1 capture/compare", {Expected::handler, "TIM1_CC_IRQHandler"}},
    {kFirstIrqWord + 38, "IRQ 38, USART2", {Expected::handler, "USART2_IRQHandler"}},
    {kFirstIrqWord + 79, "IRQ 79, no interrupt on this device", {Expected::zero, {}}},
}};

// Falls back to Default_Handler for a word that kNamedWords does not list: word 40, which is IRQ
// 24, gets that rule.
WordRule rule_of(std::size_t word) {
  for (const auto &w : kNamedWords)
    if (w.word == word) return w;
  return {word, {}, {Expected::fallback, "Default_Handler"}};
}

std::string word_label(const WordRule &w) {
  if (!w.label.empty()) return fmt::format("word {} ({})", w.word, w.label);
  // The subtraction cannot wrap, because words 0 to 15 all have a label in kNamedWords and return
  // above. A new core entry needs a label too.
  return fmt::format("word {} (IRQ {})", w.word, w.word - kFirstIrqWord);
}

// Puts a name to an unexpected table word for the message. Both sides are compared without bit 0,
// so a Thumb address matches the start of its function; a value further into the symbol is shown
// as inside it.
std::string describe(const ElfFile &elf, std::uint32_t value) {
  if (value == 0U) return "0x00000000";
  const Symbol *s = elf.symbol_at(value);
  if (s == nullptr) return fmt::format("0x{:08x}", value);
  if ((s->value & ~1U) == (value & ~1U)) return fmt::format("0x{:08x} ({})", value, s->name);
  return fmt::format("0x{:08x} (inside {})", value, s->name);
}

// A handler the vector table may name: a function of that name defined by
// the system itself, not the weak fallback alias left in place.
const Symbol *strong_function(const ElfFile &elf, std::string_view name,
                              std::vector<Finding> &out) {
  // A null result has already been reported here, so callers skip the word without adding a
  // finding of their own.
  const Symbol *fn = elf.function(name);
  if (fn == nullptr) {
    out.push_back({"vectors", fmt::format("{} is not a function of the image", name)});
    return nullptr;
  }
  return fn;
}

} // namespace

std::vector<Finding> check_vectors(const ElfFile &elf) {
  std::vector<Finding> out;
  const auto *table = elf.symbols_named("g_pfnVectors").empty()
                          ? nullptr
                          : elf.symbols_named("g_pfnVectors").front();
  if (table == nullptr) {
    out.push_back({"vectors", "g_pfnVectors is not in the image"});
    return out;
  }
  // A wrong address or size is reported but does not end the check: the words are still read from
  // where the symbol says the table is.
  if (table->value != kFlashStart)
    out.push_back({"vectors", fmt::format("g_pfnVectors is at 0x{:08x}, expected 0x{:08x} (the "
                                          "start of flash, which boots through address 0)",
                                          table->value, kFlashStart)});
  if (table->size != kVectorWords * 4U)
    out.push_back({"vectors", fmt::format("g_pfnVectors is {} bytes, expected {} ({} words)",
                                          table->size, kVectorWords * 4U, kVectorWords)});

  // Looked up once, before the loop, so that a missing Default_Handler gives one finding and not
  // one for each of the 78 words that expect it.
  const Symbol *fallback = strong_function(elf, "Default_Handler", out);
  for (std::size_t word = 0; word < kVectorWords; ++word) {
    const WordRule rule = rule_of(word);
    // load_value takes load addresses. The symbol's run-time address serves here because the table
    // is expected to run from the flash it is stored in.
    const auto got = elf.load_value(table->value + static_cast<std::uint32_t>(word * 4U), 4);
    if (!got) {
      out.push_back({"vectors", fmt::format("{}: not in the load image", word_label(rule))});
      continue;
    }
    std::optional<std::uint32_t> want;
    std::string want_text;
    switch (rule.expected.kind) {
    case Expected::stack_top:
      want = kStackTop;
      want_text = fmt::format("0x{:08x} (_estack, the end of SRAM)", kStackTop);
      break;
    case Expected::zero:
      want = 0U;
      want_text = "0x00000000";
      break;
    case Expected::handler:
    case Expected::fallback: {
      const Symbol *fn = rule.expected.kind == Expected::fallback
                             ? fallback
                             : strong_function(elf, rule.expected.handler_name, out);
      // The lookup has already reported the missing function. For a fallback word that happened
      // before the loop.
      if (fn == nullptr) continue;
      // A weak alias that nothing overrides has the same address as Default_Handler, so equal
      // addresses show that the handler was not defined. Fallback words are left out because they
      // would match themselves.
      if (rule.expected.kind == Expected::handler && fallback != nullptr &&
          (fn->value & ~1U) == (fallback->value & ~1U)) {
        out.push_back({"vectors", fmt::format("{}: {} is still the weak alias of "
                                              "Default_Handler; the system must define it",
                                              word_label(rule), rule.expected.handler_name)});
        continue;
      }
      // Cortex-M takes bit 0 of a vector as the Thumb state, so a function at 0x08000400 must
      // appear as 0x08000401. Setting the bit here gives the same result whether or not the symbol
      // value carries it.
      want = fn->value | 1U;
      want_text = fmt::format("0x{:08x} ({})", fn->value | 1U, fn->name);
      break;
    }
    }
    // want holds a value here: each case above either sets it or moves on to the next word.
    if (*got == *want) continue;
    // The words are known to differ, so equality after setting bit 0 means that only this bit is
    // wrong, as with 0x08000400 where 0x08000401 is due. The stack pointer and zero words are no
    // code addresses and go to the general message.
    if (*want != 0U && rule.expected.kind != Expected::stack_top && (*got | 1U) == *want) {
      out.push_back({"vectors", fmt::format("{}: Thumb bit clear: got 0x{:08x}, expected {}; "
                                            "the core would fault on taking it",
                                            word_label(rule), *got, want_text)});
      continue;
    }
    out.push_back({"vectors", fmt::format("{}: expected {}, got {}", word_label(rule), want_text,
                                          describe(elf, *got))});
  }
  return out;
}

// Looks up each expected variable in .data, compares its size and stored initial value, then
// reports whatever else is in the section. Removing the expected names from the present map as
// they are found leaves the strays.
std::vector<Finding> check_data(const ElfFile &elf) {
  struct Var {
    std::string_view name;
    std::uint32_t size;
    std::uint32_t value;
  };
  constexpr std::array<Var, 4> kData{{
      {"Rx_Limit", 4, 10U},
      {"SystemCoreClock", 4, 16000000U},
      {"uwTickPrio", 4, 16U}, // no tick priority assigned yet
      {"uwTickFreq", 1, 1U},  // HAL_TICK_FREQ_1KHZ
  }};
  std::vector<Finding> out;
  const Section *data = elf.section(".data");
  if (data == nullptr) {
    out.push_back({"data", ".data is not in the image"});
    return out;
  }
  // By the usual STM32 start-up convention, _sidata is where the code that fills .data copies
  // from, so it has to equal the load address of the section.
  const auto sidata = elf.symbols_named("_sidata");
  const auto lma = elf.load_address(*data);
  if (sidata.empty() || !lma) {
    out.push_back({"data", "no _sidata or no load address for .data"});
    return out;
  }
  if (sidata.front()->value != *lma)
    out.push_back({"data", fmt::format("_sidata is 0x{:08x} but .data is loaded from 0x{:08x}",
                                       sidata.front()->value, *lma)});

  // Zero-sized markers (the run-time start files' __TMC_END__) hold no data.
  std::map<std::string, const Symbol *> present;
  // Keyed by name, so the strays left at the end are reported in alphabetical order.
  for (const auto &s : elf.symbols())
    if (s.type == STT_OBJECT && s.section == data->index && s.size != 0) present[s.name] = &s;

  std::uint32_t room = 0;
  for (const auto &v : kData) {
    // Rounds each size up to a multiple of 4 to allow for padding: 4 + 4 + 4 + 4 = 16 bytes, the
    // last being the one-byte uwTickFreq. It is added before the lookups so that a missing
    // variable does not lower the limit.
    room += (v.size + 3U) & ~3U;
    const auto it = present.find(std::string(v.name));
    if (it == present.end()) {
      out.push_back({"data", fmt::format("{} is not in .data", v.name)});
      continue;
    }
    const Symbol &s = *it->second;
    // Erased before the size check, so that a variable of the wrong size is not reported a second
    // time as a stray. s refers to the symbol and not to the map entry, so it stays valid.
    present.erase(it);
    if (s.size != v.size) {
      out.push_back({"data", fmt::format("{} is {} bytes, expected {}", v.name, s.size, v.size)});
      continue;
    }
    // The offset inside .data is the same in RAM and in flash: a variable at 0x20000004 in a
    // section at 0x20000000 has its initial value at _sidata + 4.
    const auto got = elf.load_value(sidata.front()->value + (s.value - data->addr), v.size);
    if (!got)
      out.push_back({"data", fmt::format("{}: no initial value in the load image", v.name)});
    else if (*got != v.value)
      out.push_back({"data", fmt::format("{} starts at {}, expected {} (load image at "
                                         "_sidata + {})",
                                         v.name, *got, v.value, s.value - data->addr)});
  }
  for (const auto &[name, s] : present)
    out.push_back({"data", fmt::format("{} ({} bytes) is in .data; only Rx_Limit, "
                                       "SystemCoreClock, uwTickPrio and uwTickFreq belong there",
                                       name, s->size)});
  // Catches bytes that no sized object symbol accounts for, which the loop above cannot see.
  if (data->size > room)
    out.push_back({"data", fmt::format(".data is {} bytes; the four variables need at most {}",
                                       data->size, room)});
  return out;
}

// Goes through the whole symbol table, undefined entries included, so a mere reference to a
// forbidden routine is a finding as well as a definition.
std::vector<Finding> check_forbidden(const ElfFile &elf) {
  struct Rule {
    std::string_view what;
    std::string_view name;
    // True matches the start of a name, which covers mangled names with differing tails: _Znwj
    // also matches _ZnwjSt11align_val_t. False needs the whole name, so that free does not match a
    // longer name beginning with it.
    bool prefix;
  };
  constexpr std::array<Rule, 22> kRules{{
      {"heap", "malloc", false},
      {"heap", "free", false},
      {"heap", "calloc", false},
      {"heap", "realloc", false},
      {"heap", "_malloc_r", false},
      {"heap", "_free_r", false},
      {"heap", "_calloc_r", false},
      {"heap", "_realloc_r", false},
      {"heap", "_sbrk", false},
      {"heap", "_sbrk_r", false},
      {"heap", "_Znwj", true}, // operator new
      {"heap", "_Znaj", true},
      {"heap", "_ZdlPv", true}, // operator delete
      {"heap", "_ZdaPv", true},
      {"exceptions", "__cxa_", true},
      {"exceptions", "_Unwind_", true},
      {"exceptions", "__gxx_personality", true},
      {"exceptions", "__aeabi_unwind_cpp_pr", true},
      {"RTTI", "_ZTI", true}, // typeinfo
      {"RTTI", "_ZTS", true}, // typeinfo name
      {"RTTI", "_ZTVN10__cxxabiv1", true},
      {"RTTI", "__dynamic_cast", false},
  }};
  std::vector<Finding> out;
  for (const auto &s : elf.symbols()) {
    for (const auto &r : kRules) {
      const bool hit = r.prefix ? s.name.starts_with(r.name) : s.name == r.name;
      if (!hit) continue;
      const std::string where =
          s.section == SHN_UNDEF ? "referenced" : fmt::format("defined at 0x{:08x}", s.value);
      out.push_back({"forbidden", fmt::format("{} ({}) is in the image, {}; the firmware uses no "
                                              "{}",
                                              s.name, r.what, where, r.what)});
    }
  }
  return out;
}

// The steering differential forms a product and a sum in double precision;
// the single-precision FPU cannot, so the run-time library's soft-double
// routines must be linked. A routine counts as the library's when the map
// attributes the code at its address to a member of libgcc.a: symbol type and
// binding cannot tell a library routine from one compiled here.
std::vector<Finding> check_runtime(const ElfFile &elf, const LinkMap &map) {
  constexpr std::array<std::string_view, 5> kRoutines{
      "__aeabi_i2d",  // the throttle, int to double
      "__aeabi_f2d",  // the steering deviation, float to double
      "__aeabi_dmul", // deviation x gain
      "__aeabi_dadd", // + throttle
      "__aeabi_d2f",  // rounded to float
  };
  std::vector<Finding> out;
  for (const auto name : kRoutines) {
    const Symbol *fn = elf.function(name);
    // function() also gives null when two functions share the name, so an ambiguous routine is
    // reported here too.
    if (fn == nullptr) {
      out.push_back({"runtime", fmt::format("{} is not in the image", name)});
      continue;
    }
    // The symbol value may carry the Thumb bit; section_at clears it before searching.
    const InputSection *in = map.section_at(fn->value);
    if (in == nullptr) {
      out.push_back({"runtime", fmt::format("{} at 0x{:08x}: the map shows no input section there",
                                            name, fn->value & ~1U)});
      continue;
    }
    // The map writes an archive member as libgcc.a(member.o), so the opening parenthesis ties the
    // match to a member of that archive.
    if (in->file.find("libgcc.a(") == std::string::npos)
      out.push_back({"runtime", fmt::format("{} comes from {}, expected the run-time library "
                                            "(libgcc.a)",
                                            name, in->file)});
  }
  return out;
}

std::vector<Finding> check_all(const ElfFile &elf, const LinkMap &map) {
  std::vector<Finding> out = check_vectors(elf);
  // A braced list is evaluated from left to right, so the findings keep this order after those for
  // the vectors.
  for (auto more : {check_data(elf), check_forbidden(elf), check_runtime(elf, map)})
    out.insert(out.end(), more.begin(), more.end());
  return out;
}

} // namespace imagecheck
