// imagecheck: checks the linked firmware image (vector table, initialised
// data, no heap/exceptions/RTTI, run-time library double routines).
//
//   imagecheck firmware.elf firmware.map [--skip-missing]
//
// Exit status: 0 all checks pass, 1 a check fails, 2 bad usage or an
// unreadable file, 77 (with --skip-missing) when the image has not been built.
#include "imagecheck/checks.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

int main(int argc, char **argv) {
  std::vector<std::string_view> files;
  bool skip_missing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--skip-missing") {
      skip_missing = true;
    } else if (arg.starts_with("-")) {
      fmt::print(stderr, "imagecheck: unknown option {}\n", arg);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2) {
    fmt::print(stderr, "usage: imagecheck firmware.elf firmware.map [--skip-missing]\n");
    return 2;
  }
  const std::filesystem::path elf_path(files[0]);
  const std::filesystem::path map_path(files[1]);
  if (skip_missing && !std::filesystem::exists(elf_path)) {
    fmt::print("imagecheck: {} not built; skipped (make image builds it)\n", elf_path.string());
    return 77;
  }
  try {
    const imagecheck::ElfFile elf(elf_path);
    const imagecheck::LinkMap map(map_path);
    const auto findings = imagecheck::check_all(elf, map);
    for (const auto &f : findings)
      fmt::print("FAIL {}: {}\n", f.check, f.message);
    if (!findings.empty()) {
      fmt::print("imagecheck: {}: {} finding(s)\n", elf_path.string(), findings.size());
      return 1;
    }
    fmt::print("imagecheck: {}: vector table, .data, no heap/exceptions/RTTI, run-time "
               "double routines: all good\n",
               elf_path.string());
    return 0;
  } catch (const imagecheck::ElfError &e) {
    fmt::print(stderr, "imagecheck: {}\n", e.what());
  } catch (const imagecheck::MapError &e) {
    fmt::print(stderr, "imagecheck: {}\n", e.what());
  }
  return 2;
}
