#ifndef TOOLS_MANPAGE_PAGE_H_
#define TOOLS_MANPAGE_PAGE_H_

// The manual page quorra-vesk-site(1), made from the README's reference sections: what the
// program is, its configuration table, its signals and exit statuses, its logs, metrics,
// probes and limits, and the files it is installed with. The README is the one home of
// that text; the page only sets it in roff.

#include <expected>
#include <string>
#include <string_view>

#include "tessel/error.h"

namespace manpage {

// Identity is what the page says besides the README: the program's name, the version the
// footer shows, the one-line summary of the NAME section and the date of the page
// (YYYY-MM-DD, the date of the build's commit).
struct Identity {
  std::string Program;
  std::string Version;
  std::string Summary;
  std::string Date;
};

// Render returns the page for the README text readme. It fails when a section it reads is
// missing, holds something other than paragraphs and the expected table, or when the
// configuration table lacks one of its columns.
std::expected<std::string, tessel::Error> Render(std::string_view readme, const Identity& id);

// Roff returns Markdown inline text as roff text: code spans in bold, with their hyphens
// as minus signs and a break point after each comma; a link as its text, followed by its
// address in angle brackets unless it points into the README itself; backslashes,
// dashes and a leading control character escaped.
std::string Roff(std::string_view markdown);

}  // namespace manpage

#endif  // TOOLS_MANPAGE_PAGE_H_
