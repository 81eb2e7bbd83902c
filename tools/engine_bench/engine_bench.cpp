// engine_bench [--image test_image.elf] [--engine-only] [--scale N] [--only spin|compute]
//              [--repeat N]
//
// Runs compute-bound functions of the emulated core's test image from a
// call to their return, on the instruction engine and on Unicorn (bare, and
// with one block hook as the emulated core runs it today), and prints guest
// instructions per host CPU second, the best of --repeat runs (3 by default:
// the machine is shared, and other work only ever slows a run down). The
// figures are for reading, not for checking.
#include "cores/emulated/engine/engine.h"
#include "vboard/emulated/elf_image.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint32_t kFlash = 0x08000000, kFlashSize = 0x100000;
constexpr std::uint32_t kSram = 0x20000000, kSramSize = 0x20000;
// a BKPT the call returns to, clear of the image's data and stack
constexpr std::uint32_t kReturn = kSram + 0x18000;
// The stack grows down from 0x20010000, away from the BKPT at 0x20018000.
constexpr std::uint32_t kStack = kSram + 0x10000;

// The function's bare name as the source spells it: a C++ symbol is
// demangled, its namespaces and parameter list dropped (the test image keeps
// its fixtures in an unnamed namespace).
std::string bare_name(const std::string &symbol) {
  // The demangler returns a malloc'd buffer, hence std::free as the deleter. A plain C symbol
  // fails to demangle and is returned unchanged.
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> d(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !d) return symbol;
  std::string n = d.get();
  const std::string unnamed = "(anonymous namespace)::";
  // This has to come before the cut at the first parenthesis, as the marker contains one itself:
  // `(anonymous namespace)::spin(unsigned int)` becomes `spin(unsigned int)`, then `spin`.
  for (auto at = n.find(unnamed); at != std::string::npos; at = n.find(unnamed))
    n.erase(at, unnamed.size());
  if (const auto paren = n.find('('); paren != std::string::npos) n.resize(paren);
  // Done after the parameters are gone, so a `::` inside a parameter type cannot be taken for the
  // function's own scope.
  if (const auto colons = n.rfind("::"); colons != std::string::npos) n.erase(0, colons + 2);
  return n;
}

// CPU time of the whole process, so time spent waiting for the processor is not counted. Only the
// difference of two readings is used.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Guest memory for a single run. Each measurement builds its own, so no run sees what an earlier
// one wrote, and it must outlive the engine that is given pointers into it.
struct Memory {
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0xFF);
  std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(kSramSize, 0);
  explicit Memory(const vboard::ElfImage &image) {
    // Segments are placed by load address and only into flash. No startup code runs before the
    // measured call, so SRAM holds zeros apart from the BKPT.
    for (const auto &s : image.segments())
      if (s.load_address - kFlash < kFlashSize)
        std::memcpy(&flash[s.load_address - kFlash], s.bytes.data(), s.bytes.size());
    const std::uint16_t bkpt = 0xBE00;
    std::memcpy(&sram[kReturn - kSram], &bkpt, 2);
  }
};

// `argument` is passed in r0, and the start of `name` is what --only is matched against.
struct Case {
  const char *name;
  std::uint32_t function;
  std::uint32_t argument;
};

struct Figure {
  std::uint64_t instructions = 0;
  double seconds = 0;
  // A run too short for the clock to see rates 0 instead of dividing by zero, and so never beats a
  // measured one.
  double rate() const { return seconds > 0 ? static_cast<double>(instructions) / seconds : 0; }
};

// Sets up a call by hand: argument, stack pointer, return address and entry point go straight into
// the registers, and the function's return lands on the BKPT.
Figure on_engine(const vboard::ElfImage &image, const Case &c) {
  Memory mem(image);
  vboard::engine::Engine e;
  e.map_flash(mem.flash.data(), kFlashSize);
  e.map_sram(mem.sram.data(), kSramSize);
  vboard::engine::SystemConfig cfg;
  // Grants full access to coprocessors 10 and 11, the FPU, without which floating-point
  // instructions would fault.
  cfg.cpacr = 0xFU << 20;
  e.configure(cfg);
  auto &s = e.state();
  s.r[0] = c.argument;
  s.r[13] = kStack;
  // Bit 0 marks Thumb state for the returning branch, so 0x20018000 is stored as 0x20018001.
  s.r[14] = kReturn | 1U;
  s.r[15] = c.function;
  const double t0 = cpu_seconds();
  const vboard::engine::Stop stop = e.run(~std::uint64_t{0} >> 2);
  Figure f;
  f.seconds = cpu_seconds() - t0;
  f.instructions = e.instructions();
  // Any other reason means the function did not return, and its figure would cover only part of
  // the work.
  if (stop.reason != vboard::engine::StopReason::bkpt)
    throw std::runtime_error(fmt::format("{}: the engine stopped at {:08x} (reason {}, fault {})",
                                         c.name, stop.pc, static_cast<int>(stop.reason),
                                         static_cast<int>(stop.fault)));
  return f;
}

// The count is not reported; the hook is there for the cost of one callback per executed block.
void count_block(uc_engine * /*uc*/, std::uint64_t /*addr*/, std::uint32_t /*size*/, void *user) {
  ++*static_cast<std::uint64_t *>(user);
}

// `instructions` is the engine's count for the same function and argument. Counting here would
// need a hook on each instruction, which would distort the time.
Figure on_unicorn(const vboard::ElfImage &image, const Case &c, bool hook,
                  std::uint64_t instructions) {
  Memory mem(image);
  uc_engine *uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) throw std::runtime_error("uc_open");
  // The model has to be chosen before memory and registers are touched, since those calls
  // initialise the CPU.
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  uc_mem_map_ptr(uc, kFlash, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, mem.flash.data());
  // The same host buffer appears again at address 0, so 0x100 and 0x08000100 read the same byte.
  uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, mem.flash.data());
  uc_mem_map_ptr(uc, kSram, kSramSize, UC_PROT_ALL, mem.sram.data());
  std::uint64_t blocks = 0;
  uc_hook h = 0;
  // The range given as begin 1, end 0 is Unicorn's way of asking for all addresses.
  if (hook)
    uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&count_block), &blocks, 1, 0);
  std::uint32_t r0 = c.argument, sp = kStack, lr = kReturn | 1U;
  uc_reg_write(uc, UC_ARM_REG_R0, &r0);
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_LR, &lr);
  const double t0 = cpu_seconds();
  // Bit 0 of the start address selects Thumb. Unicorn stops on reaching kReturn, before the BKPT
  // executes; the two zeros mean no time limit and no instruction limit.
  const uc_err err = uc_emu_start(uc, c.function | 1U, kReturn, 0, 0);
  Figure f;
  f.seconds = cpu_seconds() - t0;
  f.instructions = instructions;
  // Closed before the error is examined, so the handle is released on both paths.
  uc_close(uc);
  if (err != UC_ERR_OK)
    throw std::runtime_error(fmt::format("{}: Unicorn stopped: {}", c.name, uc_strerror(err)));
  return f;
}

} // namespace

int main(int argc, char **argv) {
  std::string path = VBOARD_TEST_IMAGE;
  bool engine_only = false;
  std::uint32_t scale = 1;
  std::string only;
  unsigned repeat = 3;
  // An option that lacks its value fails the `i + 1 < argc` test and ends in the usage message
  // with exit code 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--image" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--engine-only") {
      engine_only = true;
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1U, static_cast<unsigned>(std::stoul(argv[++i])));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--scale" && i + 1 < argc) {
      scale = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      fmt::print(stderr, "usage: engine_bench [--image test_image.elf] [--engine-only] [--scale N] "
                         "[--only spin|compute] [--repeat N]\n");
      return 2;
    }
  }
  try {
    const vboard::ElfImage image = vboard::ElfImage::load(path);
    // The first function symbol with a matching bare name wins. Cases are looked up before --only
    // is applied, so a missing `spin` ends the program even when only `compute` was asked for.
    const auto fn = [&](const char *name) {
      for (const vboard::ElfSymbol &s : image.symbols())
        if (s.function && bare_name(s.name) == name) return s.address;
      throw std::runtime_error(path + ": no function " + name);
    };
    // --scale multiplies the arguments: 3 passes 300000 to spin and 3000000 to compute.
    std::vector<Case> cases = {{"spin (64 NOPs, SUBS, BNE)", fn("spin"), 100000 * scale}};
    vboard::engine::VfpOp probe;
    if (vboard::engine::vfp_decode(0xEE300A00U, probe)) // VADD.F32: the FPU module is in
      cases.push_back({"compute (integer and FPU rounds)", fn("compute"), 1000000 * scale});
    else
      fmt::print("compute: left out, the FPU's data-processing instructions are not in yet\n");
    fmt::print("{:<36} {:>14} {:>16} {:>16} {:>16}\n", "case (guest instructions)", "instructions",
               "engine M/s", "Unicorn bare M/s", "Unicorn+hook M/s");
    for (const Case &c : cases) {
      // A prefix match on the case name; if nothing matches, only the heading is printed.
      if (!only.empty() && std::string_view(c.name).substr(0, only.size()) != only) continue;
      // The fastest of `repeat` runs.
      const auto best = [repeat](auto measure) {
        // The first run is taken outside the loop, so a repeat of 3 means this one and two more.
        Figure f = measure();
        for (unsigned k = 1; k < repeat; ++k)
          if (const Figure g = measure(); g.rate() > f.rate()) f = g;
        return f;
      };
      // The engine goes first because its instruction count is the numerator of both Unicorn
      // rates.
      const Figure e = best([&] { return on_engine(image, c); });
      // Text rather than numbers, so that the columns can show a dash under --engine-only.
      std::string bare = "-", hooked = "-";
      if (!engine_only) {
        bare = fmt::format(
            "{:.0f}",
            best([&] { return on_unicorn(image, c, false, e.instructions); }).rate() / 1e6);
        hooked = fmt::format(
            "{:.0f}",
            best([&] { return on_unicorn(image, c, true, e.instructions); }).rate() / 1e6);
      }
      fmt::print("{:<36} {:>14} {:>16.0f} {:>16} {:>16}\n", c.name, e.instructions, e.rate() / 1e6,
                 bare, hooked);
    }
  } catch (const std::exception &ex) {
    // The first failure ends the benchmark; rows already printed stand.
    fmt::print(stderr, "engine_bench: {}\n", ex.what());
    return 1;
  }
  return 0;
}
