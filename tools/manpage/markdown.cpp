/*
 * Reads one section out of a Markdown text, line by line, and turns it into blocks, with two small
 * lookups for the cells of its tables. Section skips ahead to the heading, then sorts each trimmed
 * line by how it begins: table rows go through cells, other text joins a paragraph or a code
 * block. What carries over between lines is a few flags and the last element of blocks, which a
 * blank line closes unless it is code. A line that fits nowhere ends the read with an error naming
 * its number.
 */
#include "tools/manpage/markdown.h"

#include <algorithm>

#include "tessel/text.h"

namespace manpage {
namespace {

using tessel::Error;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// cells splits a table row at the bars outside code spans, without the outer bars.
std::vector<std::string> cells(std::string_view row) {
  row = trim(row);
  // The first character is dropped unseen, so the row must begin with a bar; Section passes only
  // such lines. "| a | b |" becomes " a | b ", which splits into "a" and "b".
  row.remove_prefix(1);
  if (row.ends_with('|')) row.remove_suffix(1);
  std::vector<std::string> out;
  bool inCode = false;
  std::size_t start = 0;
  // The index runs one past the end so that the last cell, which no bar closes, is stored too; an
  // empty row still yields one empty cell.
  for (std::size_t i = 0; i <= row.size(); ++i) {
    if (i < row.size() && row[i] == '`') inCode = !inCode;
    if (i == row.size() || (row[i] == '|' && !inCode)) {
      out.emplace_back(trim(row.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// headingLevel is the number of "#" that open line as a heading, or 0.
std::size_t headingLevel(std::string_view line) {
  const std::size_t n = line.find_first_not_of('#');
  // "### Metrics" gives 3, while "##" alone and "#tag" give 0, since a space must follow the
  // signs.
  return n != std::string_view::npos && n > 0 && line[n] == ' ' ? n : 0;
}

// isDelimiterRow reports whether every cell is a run of dashes, with optional colons.
bool isDelimiterRow(const std::vector<std::string>& row) {
  return std::all_of(row.begin(), row.end(), [](std::string_view cell) {
    // ":--:" is stripped to "--" and passes; ":" is stripped to nothing and does not.
    if (cell.starts_with(':')) cell.remove_prefix(1);
    if (cell.ends_with(':')) cell.remove_suffix(1);
    return !cell.empty() && cell.find_first_not_of('-') == std::string_view::npos;
  });
}

// refused reports whether line opens something Section does not read.
bool refused(std::string_view line) {
  if (line.starts_with("#") || line.starts_with("- ") || line.starts_with("* ") ||
      line.starts_with("> ")) {
    return true;
  }
  std::size_t digits = 0;
  while (digits < line.size() && tessel::isASCIIDigit(line[digits])) ++digits;
  // "12. x" is a list item and refused, while "3.5 ms" is plain text.
  return digits > 0 && line.substr(digits).starts_with(". ");
}

}  // namespace

std::expected<std::vector<Block>, Error> Section(std::string_view markdown,
                                                 std::string_view title) {
  const std::string heading =
      title.starts_with('#') ? std::string(title) : "## " + std::string(title);
  const std::size_t level = headingLevel(heading);
  std::vector<Block> blocks;
  bool found = false;
  bool open = false;    // the last block takes the next line
  bool inCode = false;  // inside a fenced code block, which takes every line as it is
  std::size_t lineNumber = 0, codeStart = 0;
  while (!markdown.empty()) {
    const std::size_t end = markdown.find('\n');
    const std::string_view raw = markdown.substr(0, end);
    markdown.remove_prefix(end == std::string_view::npos ? markdown.size() : end + 1);
    ++lineNumber;
    const std::string_view line = trim(raw);
    if (!found) {
      found = line == heading;
      continue;
    }
    // Tested before the headings, so that a line such as "# x" inside a fence does not end the
    // section.
    if (inCode) {
      if (line == "```") {
        inCode = false;
      } else {
        // Built from raw, not line, to keep indentation and trailing spaces; just the carriage
        // return of a CRLF ending goes.
        blocks.back().Code +=
            std::string(raw.ends_with('\r') ? raw.substr(0, raw.size() - 1) : raw);
        blocks.back().Code += '\n';
      }
      continue;
    }
    if (const std::size_t l = headingLevel(line); l > 0 && l <= level) break;
    if (line.empty()) {
      open = false;
      continue;
    }
    const std::string where = "markdown: line " + std::to_string(lineNumber) + ": ";
    if (line.starts_with("```")) {
      if (open)
        return std::unexpected(Error::New(where + "a code block needs a blank line before it"));
      blocks.emplace_back();
      inCode = true;
      codeStart = lineNumber;
      continue;
    }
    const bool row = line.starts_with('|');
    if (!row && refused(line)) {
      return std::unexpected(
          Error::New(where + "only paragraphs, tables and code blocks are read"));
    }
    // An open block with an empty Paragraph is a table, so the two sides differ exactly when the
    // line is of the other kind.
    if (open && row != blocks.back().Paragraph.empty()) {
      return std::unexpected(Error::New(where + "a table and a paragraph need a blank line"));
    }
    if (!open) blocks.emplace_back();
    open = true;
    Block& block = blocks.back();
    if (!row) {
      if (!block.Paragraph.empty()) block.Paragraph += ' ';
      block.Paragraph += line;
      continue;
    }
    std::vector<std::string> rowCells = cells(line);
    // Checked only while the header stands alone; a row of dashes further down is data.
    if (block.Rows.size() == 1 && isDelimiterRow(rowCells)) continue;
    if (!block.Rows.empty() && rowCells.size() != block.Rows.front().size()) {
      return std::unexpected(Error::New(where + "the row's cells do not match the header's"));
    }
    block.Rows.push_back(std::move(rowCells));
  }
  if (!found) return std::unexpected(Error::New("markdown: no section " + tessel::quote(heading)));
  if (inCode) {
    return std::unexpected(Error::New("markdown: line " + std::to_string(codeStart) +
                                      ": the code block is not closed"));
  }
  return blocks;
}

std::optional<std::size_t> Column(const std::vector<std::string>& header, std::string_view name) {
  // The match is exact, case included, and the first of two equal names wins.
  const auto it = std::find(header.begin(), header.end(), name);
  if (it == header.end()) return std::nullopt;
  return static_cast<std::size_t>(it - header.begin());
}

std::optional<std::string_view> CodeSpan(std::string_view cell) {
  if (cell.size() < 2 || !cell.starts_with('`') || !cell.ends_with('`')) return std::nullopt;
  cell = cell.substr(1, cell.size() - 2);
  // "`a` or `b`" also begins and ends with a tick; the inner ticks tell it from a single span. The
  // result points into the cell's text, which must outlive it.
  if (cell.find('`') != std::string_view::npos) return std::nullopt;
  return cell;
}

}  // namespace manpage
