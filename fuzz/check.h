#ifndef FUZZ_CHECK_H_
#define FUZZ_CHECK_H_

// check(ok) stops a fuzz run with the line and text of a broken promise, so that the
// fuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

[[noreturn]] inline void fail(const char* what, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}

}  // namespace fuzzcheck

#define check(ok) ((ok) ? void() : ::fuzzcheck::fail(#ok, __LINE__))

#endif  // FUZZ_CHECK_H_
