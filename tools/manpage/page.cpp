#include "tools/manpage/page.h"

#include <array>
#include <optional>
#include <vector>

#include "tessel/text.h"
#include "tools/manpage/markdown.h"

namespace manpage {
namespace {

using tessel::Error;

// The README's sections the page is made of, and the columns of its two tables.
constexpr std::string_view whatSection = "What it is";
constexpr std::string_view configSection = "Configuration";
constexpr std::string_view signalSection = "Signals and exit statuses";
// The reference sections set as they are, each under its own heading on the page.
constexpr struct {
  std::string_view title, heading;
} references[] = {
    {"Logs", "LOGS"},     {"### Metrics", "METRICS"}, {"### Probes", "PROBES"},
    {"Limits", "LIMITS"}, {"Files", "FILES"},
};
constexpr std::string_view flagColumn = "Flag";
constexpr std::string_view envColumn = "Environment variable";
constexpr std::string_view defaultColumn = "Default";
constexpr std::string_view meaningColumn = "Meaning";
constexpr std::string_view statusColumn = "Status";
constexpr std::string_view whenColumn = "When";

// Roff's own escapes for the characters of the README that are not plain ASCII text.
constexpr struct {
  std::string_view utf8, roff;
} specials[] = {
    {"\u2013", "\\(en"},
    {"\u2014", "\\(em"},
    {"\u2019", "\\(cq"},
};

// sentence returns s with a full stop, unless it ends with one.
std::string sentence(std::string s) {
  if (!s.ends_with('.')) s += '.';
  return s;
}

std::expected<std::vector<Block>, Error> section(std::string_view readme, std::string_view title) {
  auto blocks = Section(readme, title);
  if (!blocks) return std::unexpected(Error::Wrap("manpage: README", blocks.error()));
  return blocks;
}

// tableSection is a section of paragraphs around one table: the paragraphs before and
// after it set in roff, the table's rows (the header first), and where its N named
// columns are.
template <std::size_t N>
struct tableSection {
  std::string before, after;
  std::vector<std::vector<std::string>> rows;
  std::array<std::size_t, N> at{};
};

// readTableSection reads the section title of readme, which must hold exactly one table,
// with a column for each of names.
template <std::size_t N>
std::expected<tableSection<N>, Error> readTableSection(std::string_view readme,
                                                       std::string_view title,
                                                       const std::string_view (&names)[N]) {
  auto blocks = section(readme, title);
  if (!blocks) return std::unexpected(blocks.error());
  tableSection<N> t;
  const std::string where = "manpage: section " + std::string(title);
  for (Block& b : *blocks) {
    if (b.Rows.empty()) {
      (t.rows.empty() ? t.before : t.after) += ".PP\n" + Roff(b.Paragraph) + "\n";
    } else if (t.rows.empty()) {
      t.rows = std::move(b.Rows);
    } else {
      return std::unexpected(Error::New(where + " has more than one table"));
    }
  }
  if (t.rows.empty()) return std::unexpected(Error::New(where + " has no table"));
  for (std::size_t i = 0; i < N; ++i) {
    const std::optional<std::size_t> c = Column(t.rows.front(), names[i]);
    if (!c) return std::unexpected(Error::New("manpage: no column " + std::string(names[i])));
    t.at[i] = *c;
  }
  return t;
}

// options renders the configuration section: OPTIONS, one entry per row of the table, and
// ENVIRONMENT, one entry per variable. A row without a variable is a switch, which takes
// no value.
std::expected<std::string, Error> options(std::string_view readme) {
  const std::string_view names[] = {flagColumn, envColumn, defaultColumn, meaningColumn};
  auto t = readTableSection(readme, configSection, names);
  if (!t) return std::unexpected(t.error());
  const auto [flag, env, fallback, meaning] = t->at;

  // The paragraphs after the table are about the settings as a whole and where they come
  // from, so they close the ENVIRONMENT section.
  std::string opts = ".SH OPTIONS\n" + t->before, environment = ".SH ENVIRONMENT\n";
  for (std::size_t r = 1; r < t->rows.size(); ++r) {
    const std::vector<std::string>& row = t->rows[r];
    const std::string flagRoff = Roff(row[flag]);
    opts += ".TP\n" + flagRoff + (row[env].empty() ? "" : " \\fIvalue\\fR") + "\n" +
            sentence(Roff(row[meaning]));
    if (!row[fallback].empty()) opts += " Default: " + Roff(row[fallback]) + ".";
    if (!row[env].empty()) {
      opts += " Environment: " + Roff(row[env]) + ".";
      environment += ".TP\n" + Roff(row[env]) + "\nThe value of " + flagRoff +
                     " when the flag is not given.\n";
    }
    opts += "\n";
  }
  return opts + environment + t->after;
}

// statuses renders the section on signals: its paragraphs as SIGNALS, its table as EXIT
// STATUS.
std::expected<std::string, Error> statuses(std::string_view readme) {
  const std::string_view names[] = {statusColumn, whenColumn};
  auto t = readTableSection(readme, signalSection, names);
  if (!t) return std::unexpected(t.error());
  const auto [status, when] = t->at;
  std::string out = ".SH SIGNALS\n" + t->before + t->after + ".SH EXIT STATUS\n";
  for (std::size_t r = 1; r < t->rows.size(); ++r) {
    out += ".TP\n" + Roff(t->rows[r][status]) + "\n" + sentence(Roff(t->rows[r][when])) + "\n";
  }
  return out;
}

// description renders the paragraphs of the section that says what the program is.
std::expected<std::string, Error> description(std::string_view readme) {
  auto blocks = section(readme, whatSection);
  if (!blocks) return std::unexpected(blocks.error());
  std::string out = ".SH DESCRIPTION\n";
  for (const Block& b : *blocks) {
    if (!b.Rows.empty()) {
      return std::unexpected(
          Error::New("manpage: section " + std::string(whatSection) + " may hold only paragraphs"));
    }
    out += ".PP\n" + Roff(b.Paragraph) + "\n";
  }
  return out;
}

// codeBlock sets the lines of a fenced code block as they are, unfilled.
std::string codeBlock(std::string_view lines);

// reference renders one section of the README under heading: its paragraphs, its code
// blocks as they are, and each row of a table as an entry tagged with its first cell, the
// cells between in parentheses, and its last cell as the text.
std::expected<std::string, Error> reference(std::string_view readme, std::string_view title,
                                            std::string_view heading) {
  auto blocks = section(readme, title);
  if (!blocks) return std::unexpected(blocks.error());
  std::string out = ".SH " + std::string(heading) + "\n";
  for (const Block& b : *blocks) {
    if (!b.Code.empty()) {
      out += codeBlock(b.Code);
    } else if (b.Rows.empty()) {
      out += ".PP\n" + Roff(b.Paragraph) + "\n";
    } else {
      for (std::size_t r = 1; r < b.Rows.size(); ++r) {
        const std::vector<std::string>& row = b.Rows[r];
        out += ".TP\n" + Roff(row.front());
        if (row.size() > 2) {
          std::string middle;
          for (std::size_t c = 1; c + 1 < row.size(); ++c) {
            if (!middle.empty()) middle += ", ";
            middle += row[c];
          }
          out += " (" + Roff(middle) + ")";
        }
        out += "\n" + (row.size() > 1 ? sentence(Roff(row.back())) : std::string()) + "\n";
      }
    }
  }
  return out;
}

// appendEscaped appends text with the characters roff reads as its own escaped; in a code
// span, hyphens become minus signs and a comma may end a line.
void appendEscaped(std::string& out, std::string_view text, bool inCode) {
  while (!text.empty()) {
    bool special = false;
    for (const auto& s : specials) {
      if (text.starts_with(s.utf8)) {
        out += s.roff;
        text.remove_prefix(s.utf8.size());
        special = true;
        break;
      }
    }
    if (special) continue;
    const char c = text.front();
    text.remove_prefix(1);
    if (c == '\\') {
      out += "\\e";
    } else if (inCode && c == '-') {
      out += "\\-";
    } else if (inCode && c == ',') {
      out += ",\\:";
    } else {
      out += c;
    }
  }
}

// code returns text escaped as a code span's content, without a change of font.
std::string code(std::string_view text) {
  std::string out;
  appendEscaped(out, text, true);
  return out;
}

std::string codeBlock(std::string_view lines) {
  std::string out = ".PP\n.nf\n";
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    std::string text;
    appendEscaped(text, line, true);
    // The block is not filled, so a comma needs no break point after it.
    for (std::size_t at = text.find(",\\:"); at != std::string::npos; at = text.find(",\\:", at)) {
      text.erase(at + 1, 2);
    }
    if (text.starts_with('.') || text.starts_with('\'')) text.insert(0, "\\&");
    out += text + "\n";
  }
  return out + ".fi\n";
}

// unlinked returns markdown with each link outside code spans replaced by its text, and
// by its address in angle brackets after it unless it points into the same document.
std::string unlinked(std::string_view markdown) {
  std::string out;
  bool inCode = false;
  while (!markdown.empty()) {
    const char c = markdown.front();
    if (c == '`') inCode = !inCode;
    if (!inCode && c == '[') {
      const std::size_t close = markdown.find("](");
      const std::size_t end = close == std::string_view::npos ? close : markdown.find(')', close);
      if (end != std::string_view::npos &&
          markdown.substr(1, close - 1).find('[') == std::string_view::npos) {
        const std::string_view text = markdown.substr(1, close - 1);
        const std::string_view target = markdown.substr(close + 2, end - close - 2);
        out += text;
        if (!target.starts_with('#')) out += " <" + std::string(target) + ">";
        markdown.remove_prefix(end + 1);
        continue;
      }
    }
    out += c;
    markdown.remove_prefix(1);
  }
  return out;
}

}  // namespace

std::string Roff(std::string_view markdownText) {
  const std::string plain = unlinked(markdownText);
  std::string_view markdown = plain;
  std::string out;
  bool inCode = false;
  for (;;) {
    const std::size_t tick = markdown.find('`');
    appendEscaped(out, markdown.substr(0, tick), inCode);
    if (tick == std::string_view::npos) break;
    out += inCode ? "\\fR" : "\\fB";
    inCode = !inCode;
    markdown.remove_prefix(tick + 1);
  }
  if (inCode) out += "\\fR";
  // A line that begins with a period or an apostrophe would be read as a request.
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

std::expected<std::string, Error> Render(std::string_view readme, const Identity& id) {
  std::string page = ".\\\" Generated by tools/manpage from README.md. DO NOT EDIT.\n";
  std::string title;
  for (const char c : id.Program) title += tessel::asciiUpper(c);
  page += ".TH " + code(title) + " 1 \"" + code(id.Date) + "\" \"" + code(id.Program) + " " +
          code(id.Version) + "\" \"User Commands\"\n";
  // Left-aligned and unhyphenated: the page is full of flags, addresses and URLs.
  page += ".ad l\n.nh\n";
  page += ".SH NAME\n" + code(id.Program) + " \\- " + Roff(id.Summary) + "\n";
  page += ".SH SYNOPSIS\n\\fB" + code(id.Program) + "\\fR [\\fIoption\\fR]...\n";
  for (auto part : {description, options, statuses}) {
    auto text = part(readme);
    if (!text) return std::unexpected(text.error());
    page += *text;
  }
  for (const auto& r : references) {
    auto text = reference(readme, r.title, r.heading);
    if (!text) return std::unexpected(text.error());
    page += *text;
  }
  page +=
      ".SH SEE ALSO\n\\fBnginx\\fR(8), \\fBvarnishd\\fR(1), \\fBprometheus\\fR(1), "
      "\\fBcertbot\\fR(1), \\fBsystemd.service\\fR(5), \\fBsystemd.exec\\fR(5), "
      "\\fBsd_notify\\fR(3)\n";
  return page;
}

}  // namespace manpage
