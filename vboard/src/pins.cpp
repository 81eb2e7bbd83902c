/*
 * Parses a pin name such as PA5 or ph1 into a port index and pin number, giving nullopt for other
 * text.
 */
#include "vboard/pins.h"

#include <cctype>

namespace vboard {

std::optional<Pin> Pin::parse(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'P') return std::nullopt;
  const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  if (!((port >= 'A' && port <= 'E') || port == 'H')) return std::nullopt;
  unsigned n = 0;
  for (char c : text.substr(2)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // A leading zero, as in PA05, is refused, so only letter case can vary in a name.
  if (n > 15 || (text.size() == 4 && text[2] == '0')) return std::nullopt;
  return Pin{static_cast<std::uint8_t>(port - 'A'), static_cast<std::uint8_t>(n)};
}

} // namespace vboard
