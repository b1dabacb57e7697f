#ifndef TOOLS_MANPAGE_MARKDOWN_H_
#define TOOLS_MANPAGE_MARKDOWN_H_

// The little of Markdown that the README's reference sections use: paragraphs, tables,
// fenced code blocks, code spans and links, read so that the manual page and the tests take their
// text from the README itself instead of keeping a copy of it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/error.h"

namespace manpage {

// Block is one paragraph, one table or one fenced code block of a section. A paragraph's
// lines are joined by single spaces. A table keeps its header row first and drops the row
// of dashes under it; its cells are trimmed and keep their Markdown. A code block keeps
// its lines as they are, each with its line feed.
struct Block {
  std::string Paragraph;                       // empty for a table or code
  std::vector<std::vector<std::string>> Rows;  // empty for a paragraph or code
  std::string Code;                            // empty for a paragraph or a table
};

// Section returns the blocks under the heading "## title" of markdown, up to the next
// heading of that level or above; a title that begins with "#" is the whole heading
// ("### Metrics"). Anything else in the section (a list, a lower heading) is refused, so
// that no text is ever dropped on the way to the manual page.
std::expected<std::vector<Block>, tessel::Error> Section(std::string_view markdown,
                                                         std::string_view title);

// Column returns the index of the cell named name in a table's header row.
std::optional<std::size_t> Column(const std::vector<std::string>& header, std::string_view name);

// CodeSpan returns what a cell holds when it is one code span and nothing else
// ("`-listen`" gives "-listen"), and nothing otherwise.
std::optional<std::string_view> CodeSpan(std::string_view cell);

}  // namespace manpage

#endif  // TOOLS_MANPAGE_MARKDOWN_H_
