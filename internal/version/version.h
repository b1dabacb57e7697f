#ifndef INTERNAL_VERSION_VERSION_H_
#define INTERNAL_VERSION_VERSION_H_

// The build identity of the executable, fixed when it is built.

#include <string>
#include <string_view>

namespace version {

// Version is the site's own release version, not the engine release its pages present.
inline constexpr std::string_view Version = "v0.1.0-preview.32";
// Commit is the full source revision the build was made from: 40 lower-case hexadecimal
// digits, all zeros when the build was made outside a Git checkout.
extern const std::string_view Commit;
// BuildTime is when the built revision was committed (or SOURCE_DATE_EPOCH, when the
// build sets it), in RFC 3339 UTC with whole seconds, such as "2026-08-24T18:44:58Z".
// Taking the commit's time rather than the clock's keeps two builds of one revision
// identical; outside a checkout it is "1970-01-01T00:00:00Z".
extern const std::string_view BuildTime;

// String returns "<Version> (commit <Commit>, built <BuildTime>)".
std::string String();

}  // namespace version

#endif  // INTERNAL_VERSION_VERSION_H_
