/*
 * Extracts the input sections from a linker map and finds the one that covers an address. Both
 * constructors hand the text to parse, which fills sections_ or throws MapError; section_at then
 * searches that list in map order. The text is needed only during parsing, because names and files
 * are copied into strings.
 */
#include "imagecheck/link_map.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace imagecheck {

namespace {

constexpr std::string_view kMemoryMap = "Linker script and memory map";

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> hex(std::string_view s) {
  // Needs the prefix and at least one digit. Trailing characters or a value above 32 bits also
  // give an empty result, which lets parse tell an address column from other text.
  if (s.size() < 3 || s.substr(0, 2) != "0x") return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size() || v > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

} // namespace

LinkMap::LinkMap(const std::filesystem::path &path) {
  std::ifstream in(path);
  if (!in) throw MapError(fmt::format("{}: cannot open", path));
  std::stringstream text;
  text << in.rdbuf();
  parse(text.str(), path.string());
}

LinkMap::LinkMap(std::string_view text, const std::string &origin) { parse(text, origin); }

// Input sections are indented by one space under their output section:
//  " .text.name  0xADDR  0xSIZE  file", or, for a long name, the name alone
// with address, size and file on the next line.
void LinkMap::parse(std::string_view text, const std::string &origin) {
  // GNU ld lists discarded sections before this heading, in the same layout, so the search for
  // sections must start after it.
  const std::size_t start = text.find(kMemoryMap);
  if (start == std::string_view::npos)
    throw MapError(fmt::format("{}:1: expected a linker map with '{}'", origin, kMemoryMap));
  std::string pending;
  std::size_t pos = text.find('\n', start);
  while (pos != std::string_view::npos && pos < text.size()) {
    const std::size_t next = text.find('\n', pos + 1);
    const std::string_view line =
        text.substr(pos + 1, (next == std::string_view::npos ? text.size() : next) - pos - 1);
    pos = next;

    const auto f = fields(line);
    if (!pending.empty()) {
      // The name stood alone on the line before, so the columns move down by one: address, size,
      // file. The pending name is dropped after this line whether or not it fits.
      if (f.size() >= 3 && hex(f[0]) && hex(f[1]))
        sections_.push_back({pending, *hex(f[0]), *hex(f[1]), std::string(f[2])});
      pending.clear();
      continue;
    }
    // Output sections begin in column 0, and lines such as " *fill*" or " *(.text)" have no dot
    // after the space, so none of them is recorded.
    if (line.size() < 2 || line[0] != ' ' || line[1] != '.') continue;
    if (f.size() == 1) {
      pending = std::string(f[0]);
    } else if (f.size() >= 4 && hex(f[1]) && hex(f[2])) {
      sections_.push_back({std::string(f[0]), *hex(f[1]), *hex(f[2]), std::string(f[3])});
    }
  }
  if (sections_.empty())
    throw MapError(fmt::format("{}: expected input sections after '{}'", origin, kMemoryMap));
}

const InputSection *LinkMap::section_at(std::uint32_t address) const {
  const std::uint32_t a = address & ~1U;
  // Subtracting first avoids the overflow that addr + size could cause near the top of the address
  // space.
  for (const auto &s : sections_)
    if (s.size != 0 && a >= s.addr && a - s.addr < s.size) return &s;
  return nullptr;
}

} // namespace imagecheck
