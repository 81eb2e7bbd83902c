/*
 * Describes a firmware file so that a run can say which build it used: its path, an identity, its
 * time of writing and the sources changed since. The identity is the GNU build id when the ELF
 * notes hold one, and otherwise a hash of the whole file. describe_firmware loads the file into
 * memory, and the ELF helpers read fields from that copy with bounds checks. It then walks two
 * source directories and lists files newer than the firmware.
 */
#include "scenario/build_info.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace scenario {

namespace fs = std::filesystem;

namespace {

template <typename T> std::optional<T> read_at(const std::string &bytes, std::uint64_t at) {
  // The order matters: `at` is compared first so that the subtraction cannot wrap. memcpy is used
  // below because a field may sit at an unaligned offset.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data() + at, sizeof(T));
  return v;
}

// The GNU build id note of a little-endian ELF file (the image and the
// shared object both are), from its section headers.
std::optional<std::string> gnu_build_id(const std::string &elf) {
  // 64 bytes is the size of a 64-bit ELF header. The magic is split into two literals because
  // "\x7fE" would be read as one longer hex escape. Byte 5 is 1 for little-endian data.
  if (elf.size() < 64 ||
      elf.compare(0, 4,
                  "\x7f"
                  "ELF") != 0 ||
      elf[5] != 1)
    return std::nullopt;
  // Byte 4 is the ELF class, 2 for 64-bit. The two classes keep the same fields at different
  // offsets and widths, so 32-bit values are widened to share the code below.
  const bool wide = elf[4] == 2;
  auto shoff = wide ? read_at<std::uint64_t>(elf, 0x28)
                    : std::optional<std::uint64_t>(read_at<std::uint32_t>(elf, 0x20).value_or(0));
  auto shentsize = read_at<std::uint16_t>(elf, wide ? 0x3A : 0x2E);
  auto shnum = read_at<std::uint16_t>(elf, wide ? 0x3C : 0x30);
  if (!shoff || !shentsize || !shnum) return std::nullopt;
  for (std::uint16_t i = 0; i < *shnum; ++i) {
    std::uint64_t sh = *shoff + std::uint64_t{i} * *shentsize;
    auto type = read_at<std::uint32_t>(elf, sh + 4);
    if (!type || *type != 7) continue; // SHT_NOTE
    auto off = wide ? read_at<std::uint64_t>(elf, sh + 0x18)
                    : std::optional<std::uint64_t>(read_at<std::uint32_t>(elf, sh + 0x10));
    auto size = wide ? read_at<std::uint64_t>(elf, sh + 0x20)
                     : std::optional<std::uint64_t>(read_at<std::uint32_t>(elf, sh + 0x14));
    if (!off || !size) continue;
    // Each note is a 12-byte header, then a name and a descriptor, both padded to 4 bytes. With a
    // name of 4 and a descriptor of 20, the next note starts 36 bytes on.
    for (std::uint64_t p = *off; p + 12 <= *off + *size;) {
      auto namesz = read_at<std::uint32_t>(elf, p), descsz = read_at<std::uint32_t>(elf, p + 4),
           ntype = read_at<std::uint32_t>(elf, p + 8);
      if (!namesz || !descsz || !ntype) break;
      std::uint64_t name = p + 12, desc = name + ((*namesz + 3) & ~3U);
      if (desc + *descsz > elf.size()) break;
      // Type 3 from owner "GNU" is the build id. The length is given explicitly because the name
      // includes its NUL.
      if (*ntype == 3 && *namesz == 4 && elf.compare(name, 4, std::string("GNU\0", 4)) == 0) {
        std::string id;
        for (std::uint32_t k = 0; k < *descsz; ++k)
          id += fmt::format("{:02x}", static_cast<unsigned char>(elf[desc + k]));
        return id;
      }
      p = desc + ((*descsz + 3) & ~3U);
    }
  }
  return std::nullopt;
}

// The 64-bit FNV-1a hash: xor the byte in, then multiply. It tells builds apart and is not
// cryptographic.
std::uint64_t fnv1a(const std::string &bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string utc(fs::file_time_type t) {
  // Cut to whole seconds below, since %S would otherwise print the fraction as well.
  auto sys = std::chrono::file_clock::to_sys(t);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     std::chrono::time_point_cast<std::chrono::seconds>(sys));
}

} // namespace

std::string FirmwareInfo::str() const { return fmt::format("{} ({}, built {})", path, id, built); }

FirmwareInfo describe_firmware(const fs::path &file, const fs::path &source_dir) {
  std::ifstream in(file, std::ios::binary);
  // An unreadable file is the one failure thrown from here on purpose; the file system calls below
  // take an error code instead.
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", file.string()));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  FirmwareInfo info;
  std::error_code ec;
  info.path = fs::absolute(file, ec).lexically_normal().string();
  if (auto id = gnu_build_id(bytes))
    info.id = "build id " + *id;
  else
    info.id = fmt::format("hash {:016x}", fnv1a(bytes));
  const auto built = fs::last_write_time(file, ec);
  info.built = ec ? std::string{"at an unknown time"} : utc(built);

  std::vector<std::pair<fs::file_time_type, std::string>> newer;
  // A missing directory is skipped, and an error during the walk ends it for that directory, so
  // the list may be short but the run is not stopped.
  for (const char *dir : {"Core", "platform"}) {
    if (!fs::is_directory(source_dir / dir, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(source_dir / dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      auto t = it->last_write_time(ec);
      if (!ec && t > built)
        newer.emplace_back(t, it->path().lexically_relative(source_dir).string());
    }
  }
  // Newest first, so the front entry, which run_command names in its warning, is the latest
  // change.
  std::sort(newer.begin(), newer.end(),
            [](const auto &a, const auto &b) { return a.first > b.first; });
  for (const auto &n : newer)
    info.newer_sources.push_back(n.second);
  return info;
}

} // namespace scenario
