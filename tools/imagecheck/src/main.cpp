// imagecheck: checks the linked firmware image (vector table, initialised
// data, no heap/exceptions/RTTI, run-time library double routines).
//
//   imagecheck firmware.elf firmware.map [--skip-missing] [--flash-budget N] [--ram-budget N]
//
// Exit status: 0 all checks pass, 1 a check fails, 2 bad usage or an
// unreadable file, 77 (with --skip-missing) when the image has not been built.
#include "imagecheck/budgets.h"
#include "imagecheck/checks.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

// Parses the command line, loads both files, then prints the findings of all checks to standard
// output. Usage and file errors go to standard error instead. Options and file names may come in
// any order.
int main(int argc, char **argv) {
  std::vector<std::string_view> files;
  bool skip_missing = false;
  imagecheck::Budgets budgets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--skip-missing") {
      skip_missing = true;
    } else if (arg == "--flash-budget" || arg == "--ram-budget") {
      std::uint32_t bytes = 0;
      // An option at the end of the line gets an empty value, which the test below rejects.
      const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
      // The whole argument must be a decimal number that fits 32 bits: 64K, -1 and 4294967296 are
      // all refused. A budget of 0 is accepted and is a real limit, not the absence of one.
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        fmt::print(stderr, "imagecheck: {} expects a number of bytes, got '{}'\n", arg, value);
        return 2;
      }
      (arg == "--flash-budget" ? budgets.flash : budgets.ram) = bytes;
      // Steps over the value, which would otherwise be taken for a file name.
      ++i;
    } else if (arg.starts_with("-")) {
      fmt::print(stderr, "imagecheck: unknown option {}\n", arg);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    fmt::print(stderr, "usage: imagecheck firmware.elf firmware.map [--skip-missing] "
                       "[--flash-budget N] [--ram-budget N]\n");
    return 2;
  }
  const std::filesystem::path elf_path(files[0]);
  const std::filesystem::path map_path(files[1]);
  // Only the ELF file decides on skipping. If it exists but the map does not, the run ends with
  // status 2.
  if (skip_missing && !std::filesystem::exists(elf_path)) {
    fmt::print("imagecheck: {} not built; skipped (make image builds it)\n", elf_path.string());
    return 77;
  }
  try {
    // Both files are loaded before a check runs, so an unreadable one gives an error and no
    // partial findings.
    const imagecheck::ElfFile elf(elf_path);
    const imagecheck::LinkMap map(map_path);
    auto findings = imagecheck::check_all(elf, map);
    for (auto &f : imagecheck::check_budgets(elf, budgets))
      findings.push_back(std::move(f));
    for (const auto &f : findings)
      fmt::print("FAIL {}: {}\n", f.check, f.message);
    if (!findings.empty()) {
      fmt::print("imagecheck: {}: {} finding(s)\n", elf_path.string(), findings.size());
      return 1;
    }
    // check_budgets returns findings only, so the totals are computed again for the message.
    const auto sizes = imagecheck::image_sizes(elf);
    fmt::print("imagecheck: {}: vector table, .data, no heap/exceptions/RTTI, run-time "
               "double routines, flash {} B and static RAM {} B within budget: all good\n",
               elf_path.string(), sizes.flash, sizes.ram);
    return 0;
  } catch (const imagecheck::ElfError &e) {
    fmt::print(stderr, "imagecheck: {}\n", e.what());
  } catch (const imagecheck::MapError &e) {
    fmt::print(stderr, "imagecheck: {}\n", e.what());
  }
  // Reached only from the two handlers above, since the try block returns on its other paths.
  return 2;
}
