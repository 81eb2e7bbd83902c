/*
 * Escapes text byte by byte for XML content or quoted attributes, dropping the control characters
 * XML 1.0 forbids.
 */
#include "scenario/xml_text.h"

namespace scenario {

std::string xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    default:
      // Tested unsigned: where char is signed, UTF-8 bytes from 0x80 up are negative and would be
      // dropped too.
      if (u < 0x20 && c != '\n' && c != '\t' && c != '\r') break;
      out += c;
    }
  }
  return out;
}

} // namespace scenario
