#ifndef INTERNAL_PLATFORM_TEXT_H_
#define INTERNAL_PLATFORM_TEXT_H_

// Text operations over UTF-8 that need the system's character tables: white space,
// Unicode lower-casing, and the messages of the system and of value lists. Decoding,
// quoting and the ASCII rules are in tessel/text.h, which this builds on.

#include <span>
#include <string>
#include <string_view>

#include "tessel/error.h"
#include "tessel/text.h"

namespace platform {

// isSpace is the white space of the text rules (tessel/text.h).
using tessel::isSpace;

// trimSpace returns s without leading and trailing white space (see isSpace). A byte that
// is not valid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// toLower returns s with every letter in lower case. Bytes that are not valid UTF-8 are
// replaced with U+FFFD, so the result is always valid UTF-8.
std::string toLower(std::string_view s);

// quoteList returns "[", each element quoted by quote and separated by one space, then "]".
std::string quoteList(std::span<const std::string> list);

// sysMessage is the system's text for errno value e, starting in lower case like every
// other message ("address already in use").
std::string sysMessage(int e);

// sysError is the failure of the system call op with errno value e: "bind: address already
// in use".
tessel::Error sysError(std::string_view op, int e);

}  // namespace platform

#endif  // INTERNAL_PLATFORM_TEXT_H_
