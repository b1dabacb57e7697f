/*
 * Builds a handler for the site's own sources, whose encodings are filled with the precompressed
 * bodies before newHandler receives them.
 */
#include "internal/web/handler.h"
#include "internal/web/handler_internal.h"

namespace web {

std::expected<std::unique_ptr<Handler>, tessel::Error> New(
    std::span<const std::string> allowedHosts, std::string_view sourceRepository,
    std::shared_ptr<platform::Logger> logger, Clock now) {
  sources src = siteSources();
  src.encodings = precompressedBodies();
  return newHandler(allowedHosts, sourceRepository, std::move(logger), std::move(now), src);
}

}  // namespace web
