#ifndef INTERNAL_WEB_ENCODING_H_
#define INTERNAL_WEB_ENCODING_H_

// Content codings of prepared answers: which bodies are worth compressing, the compressed
// forms that the build prepares for them, and the choice among those forms that a request's
// Accept-Encoding makes.

#include <cstddef>
#include <span>
#include <string_view>

namespace web {

// contentCoding is a form in which a prepared body can be sent.
enum class contentCoding { identity, gzip, br };

// negotiateCoding returns the coding that an Accept-Encoding field value asks for among
// br, gzip and identity, by the rules of RFC 9110, section 12.5.3: tokens and the q
// parameter in any letter case, white space around the separators, "x-gzip" for gzip,
// "*" for every coding not named, q=0 refusing. The highest weight wins and equal
// weights go to br, then gzip, then identity; identity, unless named or covered by "*",
// is taken only when no coding is acceptable. A value that refuses every coding, identity
// included, still gets identity, and so does a value that breaks the grammar: a broken
// header must never cost a visitor the page.
contentCoding negotiateCoding(std::string_view acceptEncoding);

// minCompressedBody is the smallest body worth compressing: below it the saving is less
// than the Content-Encoding and Vary fields cost.
constexpr std::size_t minCompressedBody = 1024;

// worthCompressing reports whether a prepared body of this content type and size gets
// compressed forms. Images are already compressed.
bool worthCompressing(std::string_view contentType, std::size_t size);

// precompressed holds the compressed forms of one prepared body, made when the program
// was built from the same render that start-up makes. identityETag names the body they
// encode, so start-up attaches them only to the body they belong to. The views point
// into the program's read-only data; each tag is the quoted SHA-256 hex of its bytes.
struct precompressed {
  std::string_view identityETag;
  std::string_view br, brETag;
  std::string_view gzip, gzipETag;
};

// precompressedBodies returns the table the build generated, sorted by identityETag.
std::span<const precompressed> precompressedBodies();

// findPrecompressed returns the entry of table for the body whose tag is identityETag,
// or null. table must be sorted by identityETag.
const precompressed* findPrecompressed(std::span<const precompressed> table,
                                       std::string_view identityETag);

}  // namespace web

#endif  // INTERNAL_WEB_ENCODING_H_
