// Text as an XML attribute or element holds it, for the reports CI reads
// (JUnit, Cobertura).
#pragma once

#include <string>
#include <string_view>

namespace scenario {

// The five markup characters escaped, and the control characters XML 1.0
// cannot hold at all dropped.
std::string xml_text(std::string_view s);

} // namespace scenario
