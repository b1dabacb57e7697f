#ifndef INTERNAL_CONFIG_QUOTE_H_
#define INTERNAL_CONFIG_QUOTE_H_

// Double-quoted text for messages that name a value the user supplied.

#include <span>
#include <string>
#include <string_view>

namespace config {

// quote returns s in double quotes. A double quote and a backslash are escaped with a
// backslash; printable UTF-8 is kept as written; \a \b \f \n \r \t \v use their short
// escapes; other control bytes and bytes that are not valid UTF-8 become \xhh, other
// non-printable characters \uhhhh or \Uhhhhhhhh. The result is plain printable text,
// whatever s holds, so a message can never carry a raw line break or terminal control.
std::string quote(std::string_view s);

// quoteList returns "[", each element quoted by quote and separated by one space, then "]".
std::string quoteList(std::span<const std::string> list);

}  // namespace config

#endif  // INTERNAL_CONFIG_QUOTE_H_
