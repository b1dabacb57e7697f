#ifndef TESTS_DECODE_H_
#define TESTS_DECODE_H_

// Decoders of the content codings the site prepares, for tests that check a compressed
// body against the bytes it stands for. Header-only; a test that includes it links
// libbrotlidec and zlib.

#include <brotli/decode.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testproc {

// maxDecoded bounds what a decoder writes; the site's bodies are far smaller.
inline constexpr std::size_t maxDecoded = 1 << 20;

// unbrotli decodes a whole brotli stream, or returns nothing when in is not exactly one.
inline std::optional<std::string> unbrotli(std::string_view in) {
  std::string out(maxDecoded, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// gunzip decodes one whole gzip member, or returns nothing when in is not exactly one.
inline std::optional<std::string> gunzip(std::string_view in) {
  z_stream z{};
  constexpr int gzipWindowBits = 15 + 16;
  if (inflateInit2(&z, gzipWindowBits) != Z_OK) return std::nullopt;
  std::string out(maxDecoded, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace testproc

#endif  // TESTS_DECODE_H_
