// The input sections of a linker map: which object or archive member each
// piece of the image came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace imagecheck {

struct MapError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InputSection {
  std::string name; // .text.hesapla
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  std::string file; // an object, or an archive member as archive.a(member.o)
};

class LinkMap {
public:
  // Throws MapError when the file is unreadable or has no memory map.
  explicit LinkMap(const std::filesystem::path &path);
  // Parses map text; `origin` names it in error messages.
  LinkMap(std::string_view text, const std::string &origin);

  const std::vector<InputSection> &sections() const { return sections_; }
  // The input section that holds the address (bit 0 ignored), if any.
  const InputSection *section_at(std::uint32_t address) const;

private:
  void parse(std::string_view text, const std::string &origin);
  std::vector<InputSection> sections_;
};

} // namespace imagecheck
