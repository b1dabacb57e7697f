#include "internal/version/version.h"

// Generated at build time by build_identity.cmake; defines buildCommit and buildTime.
#include "build_identity.h"

namespace version {

const std::string_view Commit = buildCommit;
const std::string_view BuildTime = buildTime;

std::string String() {
  std::string s(Version);
  s += " (commit ";
  s += Commit;
  s += ", built ";
  s += BuildTime;
  s += ")";
  return s;
}

}  // namespace version
