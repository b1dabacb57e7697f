#include "internal/site/assets.h"

#include <optional>
#include <string>

namespace site {

// lookupEmbedded returns the bytes stored under path ("assets/site.css"), or nothing. It is
// defined in the source that tools/embed generates from the assets directory.
std::optional<std::string_view> lookupEmbedded(std::string_view path);

std::expected<std::string_view, tessel::Error> ReadAsset(std::string_view name) {
  std::string path = "assets/";
  path += name;
  if (std::optional<std::string_view> bytes = lookupEmbedded(path)) return *bytes;
  return std::unexpected(tessel::Error::Wrap("open " + path, ErrNotExist));
}

}  // namespace site
