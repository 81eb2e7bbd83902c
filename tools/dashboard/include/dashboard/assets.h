// The page's files, built into the program: a request names one of these or
// nothing at all; no request path ever reaches the file system.
#pragma once

#include <optional>
#include <string_view>

namespace dashboard {

struct Asset {
  std::string_view path; // "/", "/app.js", ...
  std::string_view content_type;
  std::string_view body;
};

std::optional<Asset> find_asset(std::string_view path);

} // namespace dashboard
