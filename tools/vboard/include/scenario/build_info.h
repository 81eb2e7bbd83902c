// Which firmware build a run loads: its path, its build id (or a hash of the
// file when it has none) and when it was built, and the firmware sources
// changed since, so an edit that was never built does not pass unnoticed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace scenario {

struct FirmwareInfo {
  std::string path;  // absolute
  std::string id;    // "build id 3f2a..." or "sha 1a2b..." (FNV-1a 64 of the file)
  std::string built; // the file's time, "2026-12-17 12:34:56 UTC"
  // Sources under Core/ and platform/ newer than the file, relative to the
  // source tree, the newest first (at most a few).
  std::vector<std::string> newer_sources;
  // "build/host/libfirmware.so (build id 3f2a..., built 2026-12-17 12:34:56 UTC)"
  std::string str() const;
};

// Throws std::runtime_error when the file cannot be read.
FirmwareInfo describe_firmware(const std::filesystem::path &file,
                               const std::filesystem::path &source_dir);

} // namespace scenario
