// The image check on the real image and on copies of it with one fault
// planted: a vector word, an initial value, a symbol name, a map attribution.
#include "imagecheck/budgets.h"
#include "imagecheck/checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace imagecheck {
namespace {

namespace fs = std::filesystem;

// Runs the image checks on the built firmware and on temporary copies with a planted fault. The
// fixture skips its tests when the ELF or the map has not been built. Addresses are looked up in
// the undamaged ELF; a copy is then changed at a load address or in a symbol name, parsed again
// from disk and handed to the check under test. Findings are compared as text, and in the loops
// over faults by count too, so a check that reports more than the planted fault fails like one
// that misses it.
const fs::path kImageDir = fs::path(VBOARD_SOURCE_DIR) / "build" / "image";
const fs::path kElf = kImageDir / "firmware.elf";
const fs::path kMap = kImageDir / "firmware.map";

// Yields an empty string when the file cannot be opened; binary mode keeps the bytes as they are
// on disk.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the order of the findings and ends each with a newline. No findings give "", so comparing
// with "" both asserts a clean result and prints every finding when it fails.
std::string joined(const std::vector<Finding> &findings) {
  std::string all;
  for (const auto &f : findings)
    all += f.check + ": " + f.message + "\n";
  return all;
}

// A private copy of the image that a test may damage.
class Patched {
public:
  // The process id keeps test processes running side by side apart; within one process the tag
  // does, so two live copies need different tags.
  explicit Patched(const std::string &tag)
      : path_(fs::temp_directory_path() /
              ("imagecheck_" + tag + "_" + std::to_string(::getpid()) + ".elf")) {
    fs::copy_file(kElf, path_, fs::copy_options::overwrite_existing);
  }
  ~Patched() { fs::remove(path_); }
  // A second object with the same path would delete the file while the first still uses it.
  Patched(const Patched &) = delete;
  Patched &operator=(const Patched &) = delete;

  const fs::path &path() const { return path_; }

  void write(std::uint64_t offset, const void *bytes, std::size_t n) {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the image to nothing. The stream closes on return, so the change is on disk before a caller
    // parses the copy.
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(static_cast<const char *>(bytes), static_cast<std::streamsize>(n));
  }
  // Overwrites the value the image loads at a flash address.
  void load_word(std::uint32_t address, std::uint32_t value, unsigned width = 4) {
    // The ELF headers translate the flash address into a file offset. Only the first width bytes
    // of value are written: value 2 with width 1 stores the single byte 02 and leaves the
    // neighbours alone. The width may not exceed 4, the size of value.
    const ElfFile elf(path_);
    const auto offset = elf.file_offset_of_load(address);
    ASSERT_TRUE(offset.has_value());
    write(*offset, &value, width); // little-endian host, like the chip
  }
  // Renames a symbol in place; the new name must not be longer.
  void rename(const std::string &from, const std::string &to) {
    const ElfFile elf(path_);
    const auto found = elf.symbols_named(from);
    ASSERT_FALSE(found.empty()) << from;
    // A longer name would run over the string that follows in the string table.
    ASSERT_LE(to.size(), from.size());
    std::string padded = to;
    // The padding covers the whole old name and its terminator. Renaming Rx_Byte to _ZTIv writes 8
    // bytes, five letters and three NULs, so nothing of the old name is left and no other string
    // moves.
    padded.resize(from.size() + 1, '\0');
    for (const Symbol *s : found)
      write(s->name_offset, padded.data(), padded.size());
  }

private:
  fs::path path_;
};

class ImageCheck : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::exists(kElf) || !fs::exists(kMap))
      GTEST_SKIP() << kElf << " not built; `make image` builds it";
  }
  // Reads the undamaged image, so a rename in a copy does not affect it. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value; an absent name therefore
  // fails the test and yields 0.
  std::uint32_t address_of(const std::string &name) {
    const ElfFile elf(kElf);
    const auto found = elf.symbols_named(name);
    EXPECT_FALSE(found.empty()) << name;
    return found.empty() ? 0U : found.front()->value;
  }
};

TEST_F(ImageCheck, TheBuiltImagePassesEveryCheck) {
  const ElfFile elf(kElf);
  const LinkMap map(kMap);
  EXPECT_EQ(joined(check_all(elf, map)), "");
}

// `make debug` shows source lines and variables: the image carries full
// debug information, and it costs no flash: the flash figure is what the
// chip loads, byte for byte the flat binary.
TEST_F(ImageCheck, CarriesDebugInformationThatCostsNoFlash) {
  const ElfFile elf(kElf);
  // GCC writes .debug_macro at -g3 but not at plain -g, so this list asks for more than line
  // numbers.
  for (const char *name : {".debug_info", ".debug_line", ".debug_macro"})
    EXPECT_NE(elf.section(name), nullptr) << name;
  EXPECT_EQ(image_sizes(elf).flash, fs::file_size(kImageDir / "firmware.bin"));
}

// The limit is inclusive: a budget equal to the measured size passes, and one byte less is a
// finding. Measuring first keeps the test valid as the firmware grows. The whole text is compared,
// which also fixes the order, flash before RAM.
TEST_F(ImageCheck, GoingOverABudgetIsAFinding) {
  const ElfFile elf(kElf);
  const Sizes sizes = image_sizes(elf);
  EXPECT_EQ(joined(check_budgets(elf, {sizes.flash, sizes.ram})), "");
  EXPECT_EQ(joined(check_budgets(elf, {sizes.flash - 1, sizes.ram - 1})),
            fmt::format("budget: flash is {} B, over its budget of {} B by 1 B (see "
                        "cmake/image_budgets.cmake)\n"
                        "budget: static RAM is {} B, over its budget of {} B by 1 B (see "
                        "cmake/image_budgets.cmake)\n",
                        sizes.flash, sizes.flash - 1, sizes.ram, sizes.ram - 1));
}

// One wrong word in the vector table. The word index counts from the initial stack pointer, and
// device interrupts start at word 16, so IRQ 38 is word 54. The value field counts only when
// value_of is null.
struct VectorFault {
  const char *name;
  std::size_t word;
  const char *value_of; // symbol whose address goes into the word, or a number
  std::uint32_t value;
  std::vector<std::string> expected; // substrings of the finding
};

TEST_F(ImageCheck, ReportsTheVectorWordThatIsWrong) {
  const std::uint32_t table = address_of("g_pfnVectors");
  // The symbol of a Thumb function has bit 0 set in an ARM ELF, so its value can go into the table
  // as it stands; the thumb bit case clears that bit on purpose.
  const std::uint32_t reset = address_of("Reset_Handler");
  const std::vector<VectorFault> faults = {
      {"stack pointer",
       0,
       nullptr,
       0x2001FFF0U,
       {"word 0 (initial stack pointer)", "expected 0x20020000", "got 0x2001fff0"}},
      {"USART2 on the fallback",
       54,
       "Default_Handler",
       0,
       {"word 54 (IRQ 38, USART2)", "USART2_IRQHandler", "(Default_Handler)"}},
      {"thumb bit", 1, nullptr, reset & ~1U, {"word 1 (Reset)", "Thumb bit clear"}},
      {"IRQ 79 filled", 95, "Default_Handler", 0, {"word 95 (IRQ 79", "expected 0x00000000"}},
      {"stray handler",
       20,
       "ADC_IRQHandler",
       0,
       {"word 20 (IRQ 4)", "(Default_Handler)", "got", "(ADC_IRQHandler)"}},
      {"reserved word", 9, "SVC_Handler", 0, {"word 9 (reserved)", "expected 0x00000000"}},
      {"swapped core handlers",
       3,
       "NMI_Handler",
       0,
       {"word 3 (HardFault)", "(HardFault_Handler)", "(NMI_Handler)"}},
  };
  for (const auto &f : faults) {
    SCOPED_TRACE(f.name);
    // Each copy lives for one pass of the loop, so the faults never add up.
    Patched copy(std::string("vec") + std::to_string(f.word));
    const std::uint32_t value = f.value_of != nullptr ? address_of(f.value_of) : f.value;
    // Table entries are 4 bytes wide: word 54 lies 216 bytes after the start of the table.
    copy.load_word(table + static_cast<std::uint32_t>(f.word * 4U), value);
    const auto findings = check_vectors(ElfFile(copy.path()));
    // Exactly one finding also shows that the untouched words pass. The assertion must be fatal,
    // since findings[0] is read next.
    ASSERT_EQ(findings.size(), 1U) << joined(findings);
    for (const auto &part : f.expected)
      EXPECT_NE(findings[0].message.find(part), std::string::npos)
          << findings[0].message << " lacks " << part;
  }
}

// Startup code copies .data from flash to RAM, so an initial value is changed where it is stored
// in flash, not at the variable's own address.
TEST_F(ImageCheck, ReportsAWrongInitialValueReadFromTheLoadImage) {
  struct Case {
    const char *var;
    std::uint32_t value;
    // Bytes to overwrite. uwTickFreq takes 1, because a 4-byte write would also change the three
    // bytes after it.
    unsigned width;
    const char *expected;
  };
  const ElfFile elf(kElf);
  const Section *data = elf.section(".data");
  ASSERT_NE(data, nullptr);
  const std::uint32_t sidata = address_of("_sidata");
  for (const Case c : {Case{"Rx_Limit", 11U, 4, "Rx_Limit starts at 11, expected 10"},
                       Case{"uwTickFreq", 2U, 1, "uwTickFreq starts at 2, expected 1"},
                       Case{"SystemCoreClock", 168000000U, 4,
                            "SystemCoreClock starts at 168000000, expected 16000000"}}) {
    SCOPED_TRACE(c.var);
    Patched copy(std::string("data_") + c.var);
    // A variable sits as far into the load image as into .data: one 8 bytes past data->addr has
    // its initial value at _sidata + 8.
    copy.load_word(sidata + (address_of(c.var) - data->addr), c.value, c.width);
    const auto findings = check_data(ElfFile(copy.path()));
    ASSERT_EQ(findings.size(), 1U) << joined(findings);
    EXPECT_NE(findings[0].message.find(c.expected), std::string::npos) << findings[0].message;
  }
}

TEST_F(ImageCheck, DataHoldsExactlyTheFourVariables) {
  // A renamed variable is both a stranger in .data and a missing one.
  Patched copy("data_names");
  // Both names have ten characters; only the final letter o becomes the digit 0, so the size and
  // address stay those of the real variable.
  copy.rename("uwTickPrio", "uwTickPri0");
  const auto all = joined(check_data(ElfFile(copy.path())));
  EXPECT_NE(all.find("uwTickPrio is not in .data"), std::string::npos) << all;
  EXPECT_NE(all.find("uwTickPri0 (4 bytes) is in .data"), std::string::npos) << all;
}

// Existing symbols are renamed to forbidden ones, so no special firmware build is needed. Each
// original must be in the image and at least as long as its new name, or rename() fails the test.
TEST_F(ImageCheck, ReportsHeapExceptionAndTypeinfoSymbols) {
  struct Case {
    const char *from;
    const char *to;
    const char *expected;
  };
  for (const Case c :
       {Case{"hesapla", "malloc", "malloc (heap)"}, Case{"throotle", "_sbrk", "_sbrk (heap)"},
        Case{"Rx_Byte", "_ZTIv", "_ZTIv (RTTI)"},
        Case{"gazdeger", "__cxa_x", "__cxa_x (exceptions)"},
        Case{"direksiyondeger1", "_Unwind_Resume", "_Unwind_Resume (exceptions)"}}) {
    SCOPED_TRACE(c.to);
    Patched copy(std::string("forbidden_") + c.from);
    copy.rename(c.from, c.to);
    const auto findings = check_forbidden(ElfFile(copy.path()));
    ASSERT_EQ(findings.size(), 1U) << joined(findings);
    EXPECT_NE(findings[0].message.find(c.expected), std::string::npos) << findings[0].message;
  }
}

// Damages one input at a time: first the map with the real ELF, then the ELF with the real map.
// Each half must give one finding, so the other runtime routines still pass.
TEST_F(ImageCheck, DoubleRoutinesMustBePresentAndComeFromTheRuntimeLibrary) {
  const ElfFile elf(kElf);
  const std::string map_text = slurp(kMap);

  // The multiply attributed to one of our objects instead of libgcc.a.
  std::string moved = map_text;
  const std::string member = "libgcc.a(_arm_muldf3.o)";
  // Every mention is replaced, so no line of the map still credits the library. Searching on from
  // the same position ends, because the replacement does not contain the searched text. Any
  // directory in front of libgcc.a stays, which is why the message is matched in two parts below.
  for (auto at = moved.find(member); at != std::string::npos; at = moved.find(member, at))
    moved.replace(at, member.size(), "main.cpp.obj");
  auto findings = check_runtime(elf, LinkMap(moved, "moved.map"));
  ASSERT_EQ(findings.size(), 1U) << joined(findings);
  EXPECT_NE(findings[0].message.find("__aeabi_dmul comes from "), std::string::npos);
  EXPECT_NE(findings[0].message.find("main.cpp.obj"), std::string::npos);

  Patched copy("runtime_missing");
  copy.rename("__aeabi_d2f", "__aeabi_d2X");
  findings = check_runtime(ElfFile(copy.path()), LinkMap(map_text, "firmware.map"));
  ASSERT_EQ(findings.size(), 1U) << joined(findings);
  EXPECT_NE(findings[0].message.find("__aeabi_d2f is not in the image"), std::string::npos);
}

// Uses plain TEST, not the fixture, so it runs even when no image has been built.
TEST(ImageCheckInputs, RejectsFilesThatAreNotWhatTheyClaim) {
  const fs::path junk =
      fs::temp_directory_path() / ("imagecheck_junk_" + std::to_string(::getpid()));
  { std::ofstream(junk) << "not an image\n"; }
  EXPECT_THROW(ElfFile{junk}, ElfError);
  EXPECT_THROW(LinkMap{junk}, MapError);
  // A file that does not exist must raise the same error type as one with the wrong contents.
  EXPECT_THROW(ElfFile{junk.string() + ".absent"}, ElfError);
  fs::remove(junk);
}

} // namespace
} // namespace imagecheck
