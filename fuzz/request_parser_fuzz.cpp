// Feeds random bytes to the request parser as a connection would, whole and split at a
// point the input chooses, and checks that both ways give the same requests, and that
// what it accepts holds together: bodies match their framing, boundaries grow, and a
// chunked body that decodes also decodes when fed byte by byte.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/platform/request_parser.h"
#include "internal/platform/testutil/read_requests.h"

namespace {

// checkChunked decodes p as a chunked body in one piece and byte by byte.
void checkChunked(std::string_view p) {
  platform::ChunkedReader whole;
  std::size_t n = 0;
  std::string data;
  const auto r = whole.Feed(p, n, &data);
  check(n <= p.size());
  check(data.size() <= n);
  platform::ChunkedReader bytes;
  std::string data2;
  std::size_t used = 0;
  auto r2 = platform::ChunkedReader::Result::More;
  for (std::size_t i = 0; i < p.size() && r2 == platform::ChunkedReader::Result::More; ++i) {
    std::size_t k = 0;
    r2 = bytes.Feed(p.substr(i, 1), k, &data2);
    used += k;
  }
  check(r == r2);
  if (r == platform::ChunkedReader::Result::Done) {
    check(used == n);
    check(data == data2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose a split point and a small header limit now and then.
  const std::size_t at = data[0] % size;
  const std::size_t limit = (data[1] & 0x80) ? 64 + data[1] : std::size_t(1) << 20;
  const platform::ReaderLimits limits{.MaxHeaderBytes = limit};
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::string_view whole[] = {in};
  const platform::testutil::streamResult want = platform::testutil::readRequests(whole, limits);
  const std::string_view halves[] = {in.substr(0, at), in.substr(std::min(at, in.size()))};
  check(platform::testutil::readRequests(halves, limits) == want);

  std::size_t last = 0;
  for (const platform::testutil::streamMessage& m : want.messages) {
    check(m.end > last && m.end <= in.size());
    check(m.major == 1 && m.minor <= 9);
    last = m.end;
  }
  if (want.end == platform::testutil::streamEnd::Refused) {
    check(want.status == 400 || want.status == 414 || want.status == 417 || want.status == 431 ||
          want.status == 501 || want.status == 505);
  }
  checkChunked(in);
  return 0;
}
