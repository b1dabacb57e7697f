#ifndef INTERNAL_PLATFORM_URLPATH_H_
#define INTERNAL_PLATFORM_URLPATH_H_

// The one canonical written form of a URL path.

#include <string>
#include <string_view>

namespace platform {

// escapePath is the canonical encoding of a decoded path: ASCII letters, digits and
// "-_.~$&+,/:;=@" are written as they are, every other byte as "%" and two upper-case
// hexadecimal digits. A path as written means exactly what it shows when it equals
// escapePath of its decoded form: nothing is escaped that need not be, and nothing that
// must be is left bare.
std::string escapePath(std::string_view decoded);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_URLPATH_H_
