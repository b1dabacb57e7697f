// The fuzz build serves every prepared body in identity only: what the handler's
// request-dependent helpers do does not depend on the compressed forms, and making them
// would need the whole site rendered at build time.

#include "internal/web/encoding.h"

namespace web {

std::span<const precompressed> precompressedBodies() { return {}; }

}  // namespace web
