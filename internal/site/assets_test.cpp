/*
 * Checks the embedded text files by content rather than by mere presence. Each test except
 * UnknownNamesFail fetches its file through read, cuts the copy into lines, sections, URLs or CSS
 * selectors with the small parsers defined here, and compares the pieces with literals and with
 * URLs built from the identity constants. UnknownNamesFail calls ReadAsset directly, because it
 * needs the error that read turns into a test failure. The tests share constants and helpers but
 * no mutable state, so they can run in any order.
 */
#include "internal/site/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "tessel/text.h"

namespace site {
namespace {

using identity::SiteOrigin;

// Only the two tests at the end that loop over this array, for line endings and for leftover
// placeholders, apply to a file because it is listed here. A new text asset gets those checks once
// its name is added.
constexpr std::string_view assetNames[] = {"site.css", "robots.txt", "security.txt", "sitemap.xml",
                                           "llms.txt"};

// The licence tag every file carries, each in the comment syntax of its format.
constexpr std::string_view licenceTag = "SPDX-License-Identifier: CC-BY-4.0";

// Returns a copy the caller owns. A missing file is recorded as a failure and yields an empty
// string, so the caller keeps running and its own comparisons fail as well.
std::string read(std::string_view name) {
  std::expected<std::string_view, tessel::Error> bytes = ReadAsset(name);
  if (!bytes) {
    // ADD_FAILURE is used because the fatal ASSERT macros only compile in functions that return
    // void.
    ADD_FAILURE() << "ReadAsset(" << name << "): " << bytes.error().Message();
    return "";
  }
  return std::string(*bytes);
}

// Joins two views, for which operator+ is not available before C++26. The result is a std::string,
// so more text can follow with a plain +, as in cat("Sitemap: ", SiteOrigin) + "/sitemap.xml".
std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

// lines splits text at each LF; a final LF ends the last line rather than starting one.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  // "a\n\nb" gives "a", "", "b"; "a\n" gives just "a"; empty text gives no lines at all.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(0, end));
    // When the last line has no LF, end equals the size and end + 1 would pass it; remove_prefix
    // beyond the size is undefined behaviour, hence the min.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// substr clamps its count, so an s shorter than prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The size test must come first: with a longer suffix the unsigned subtraction would wrap around
// and substr would throw std::out_of_range.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(ReadAssetTest, RobotsTxt) {
  std::vector<std::string> want = {
      "# SPDX-License-Identifier: CC-BY-4.0",        "User-agent: *", "Allow: /", "",
      cat("Sitemap: ", SiteOrigin) + "/sitemap.xml",
  };
  // Comparing whole vectors also rejects extra or reordered lines. lines hides whether the last LF
  // is present, which EveryFileIsLFTextWithOneFinalLF checks instead.
  EXPECT_EQ(lines(read("robots.txt")), want);
}

TEST(ReadAssetTest, SecurityTxt) {
  // The expiry is a literal here, so renewing it in the asset means changing this test in the same
  // commit.
  std::vector<std::string> want = {
      "# SPDX-License-Identifier: CC-BY-4.0",
      cat("Contact: mailto:", identity::SecurityContact),
      "Expires: 2027-02-12T05:00:00Z",
      "Preferred-Languages: en",
      cat("Canonical: ", SiteOrigin) + "/.well-known/security.txt",
      cat("Policy: ", SiteOrigin) + "/docs/security/",
  };
  EXPECT_EQ(lines(read("security.txt")), want);
}

TEST(ReadAssetTest, SitemapListsFifteenRootPages) {
  std::string sitemap = read("sitemap.xml");
  std::vector<std::string> head(lines(sitemap));
  // resize pads a short file with empty strings, so a truncated sitemap fails the comparison below
  // instead of being read out of range.
  head.resize(3);
  EXPECT_EQ(head, (std::vector<std::string>{
                      R"(<?xml version="1.0" encoding="UTF-8"?>)",
                      "<!-- SPDX-License-Identifier: CC-BY-4.0 -->",
                      R"(<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">)",
                  }));
  EXPECT_TRUE(endsWith(sitemap, "</url>\n</urlset>\n"));

  std::vector<std::string> locs;
  for (std::size_t at = sitemap.find("<loc>"); at != std::string::npos;
       at = sitemap.find("<loc>", at + 1)) {
    std::size_t end = sitemap.find("</loc>", at);
    // Without this stop, a missing close tag would turn the length below into a huge number and
    // the substr would take the rest of the file.
    ASSERT_NE(end, std::string::npos);
    // 5 is the length of "<loc>". With the tag at 10 and its close at 40, the URL starts at 15 and
    // is 40 - 10 - 5 = 25 bytes long.
    locs.push_back(sitemap.substr(at + 5, end - at - 5));
  }
  // Which pages, and in which order, the web library's route table checks; here each is
  // an absolute URL of the root mount.
  EXPECT_EQ(locs.size(), 15u);
  // The overview page is the origin plus a single slash, which satisfies both the prefix and the
  // suffix check.
  for (const std::string& loc : locs) {
    EXPECT_TRUE(startsWith(loc, cat(SiteOrigin, "/"))) << loc;
    EXPECT_TRUE(endsWith(loc, "/")) << loc;
    EXPECT_FALSE(startsWith(loc, cat(SiteOrigin, "/quorra-vesk/"))) << loc;
  }

  // Each url holds its loc and nothing else: no dates, frequencies or priorities.
  std::size_t urls = 0;
  // The closing bracket in the search text keeps "<urlset" from being counted.
  for (std::size_t at = sitemap.find("<url>"); at != std::string::npos;
       at = sitemap.find("<url>", at + 1)) {
    ++urls;
  }
  EXPECT_EQ(urls, locs.size());
  for (std::string_view tag : {"<lastmod>", "<changefreq>", "<priority>"}) {
    EXPECT_EQ(sitemap.find(tag), std::string::npos) << tag;
  }
}

// The heading keeps its "#" marks, and the body keeps blank lines and code fences as they stand.
struct llmsSection {
  std::string heading;
  std::vector<std::string> body;
};

// llmsSections returns the headings of llms.txt and, for each, the lines under it; lines
// inside fenced code blocks are never headings.
std::vector<llmsSection> llmsSections(std::string_view text) {
  std::vector<llmsSection> out;
  bool fenced = false;
  for (const std::string& line : lines(text)) {
    // The toggle comes before the heading test, so a shell comment such as "# build" inside a
    // fence stays in the body. The fence lines themselves go to the body too, since they do not
    // start with "#".
    if (startsWith(line, "```")) fenced = !fenced;
    if (!fenced && startsWith(line, "#")) {
      out.push_back({line, {}});
    } else if (!out.empty()) {
      // Lines ahead of the first heading belong to no section and are dropped.
      out.back().body.push_back(line);
    }
  }
  return out;
}

TEST(ReadAssetTest, LLMsTxtSectionsInOrder) {
  std::string llms = read("llms.txt");
  std::vector<std::string> headings;
  for (const llmsSection& s : llmsSections(llms)) headings.push_back(s.heading);
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "# Quorra Vesk",
                          "## Status",
                          "## Primary resources",
                          "## Template model",
                          "## Security and assurance",
                          "## Running proof",
                          "## Project boundaries",
                          "## Licensing and claims",
                      }));

  // Under the title: a blank line, the three-line block quote, a blank line, the licence.
  std::vector<std::string> top = lines(llms);
  // The checks below index up to top[6], so a shorter file has to stop the test here.
  ASSERT_GE(top.size(), 7u);
  EXPECT_EQ(top[1], "");
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(startsWith(top[i], "> ")) << top[i];
  EXPECT_EQ(top[5], "");
  EXPECT_EQ(top[6], "<!-- SPDX-License-Identifier: CC-BY-4.0 -->");

  // The LF is part of the release text, so the two commands and the closing fence must follow one
  // another directly; a line added between them breaks the match.
  std::string release = "@v1.0.0-rc.1\n";
  EXPECT_NE(llms.find(cat("```sh\ngo get ", identity::RuntimeModulePath) + release +
                      cat("go install ", identity::CompilerCommandPath) + release + "```\n"),
            std::string::npos);
}

TEST(ReadAssetTest, LLMsTxtPrimaryResources) {
  struct resource {
    std::string_view title;
    std::string url;  // the whole URL, or its beginning when suffix is set
    // With a suffix, only the two ends of the URL are pinned and the directories between them are
    // free. The ends may share a slash: a tag URL ending in "/v1.0.0-rc.1/" and the suffix
    // "/SECURITY.md" both match ".../v1.0.0-rc.1/SECURITY.md".
    std::string_view suffix = {};
  };
  const resource want[] = {
      {"Project overview", cat(SiteOrigin, "/")},
      {"Technical guide", cat(SiteOrigin, "/docs/")},
      {"Tutorial trail map", cat(SiteOrigin, "/tutorials/")},
      {"Downloads and verification", cat(SiteOrigin, "/downloads/")},
      {"Agent Skill installation", cat(SiteOrigin, "/docs/agents/")},
      {"VS Code preview installation", cat(SiteOrigin, "/docs/editor/")},
      {"Step-by-step tutorial", cat(SiteOrigin, "/docs/tutorial/")},
      {"Go application integration tutorial", cat(SiteOrigin, "/docs/tutorial/application/")},
      {"News and dev notes", cat(SiteOrigin, "/news/")},
      {"v1 RC.1 native release", cat(SiteOrigin, "/news/v1-rc1-native-macos-and-linux/")},
      {"Oskel Helper production migration",
       cat(SiteOrigin, "/news/oskel-helper-moves-to-quorra-vesk/")},
      {"Beta 2 language-intelligence note", cat(SiteOrigin, "/news/beta-2-language-intelligence/")},
      {"Portable Agent Skill source", cat(identity::ToolingRepository, "/src/tag/skill/v0.1.0/"),
       "quorra-vesk"},
      {"VS Code preview source",
       cat(identity::ToolingRepository, "/src/tag/vscode/v0.1.0-preview.1/"), "vscode"},
      {"Runnable 0BSD tutorial starter", std::string(identity::TutorialStarterURL)},
      {"Security model", cat(SiteOrigin, "/docs/security/")},
      {"Security evidence ledger", cat(identity::SourceBrowseURL, "/src/tag/v1.0.0-rc.1/"),
       "/SECURITY_EVIDENCE.md"},
      {"Private vulnerability reporting", cat(SiteOrigin, "/.well-known/security.txt")},
      {"Project and stewardship", cat(SiteOrigin, "/docs/project/")},
      {"Canonical public source", std::string(identity::SourceBrowseURL)},
      {"Tolvern Tarnlow", cat(identity::TolvernURL, "projects/tarnlow/")},
      {"Security policy", cat(identity::SourceBrowseURL, "/src/tag/v1.0.0-rc.1/"), "/SECURITY.md"},
  };

  std::vector<std::string> items;
  for (const llmsSection& s : llmsSections(read("llms.txt"))) {
    if (s.heading != "## Primary resources") continue;
    for (const std::string& line : s.body) {
      // An item has to fit on one line; a wrapped continuation would not start with "- " and would
      // be lost from the description.
      if (startsWith(line, "- ")) items.push_back(line);
    }
  }
  // The loop uses one index for both lists, so unequal lengths must end the test before it starts.
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(want[i].title);
    // "- [Title](URL): description"
    std::string_view item = items[i];
    std::string head = "- [" + std::string(want[i].title) + "](";
    ASSERT_TRUE(startsWith(item, head)) << item;
    item.remove_prefix(head.size());
    // For "- [T](u): Text." the head "- [T](" is already gone, leaving "u): Text."; close is 1,
    // the URL is "u", and the description starts at 1 + 3 = 4.
    std::size_t close = item.find("): ");
    ASSERT_NE(close, std::string_view::npos) << item;
    std::string_view url = item.substr(0, close);
    std::string_view description = item.substr(close + 3);
    if (want[i].suffix.empty()) {
      EXPECT_EQ(url, want[i].url);
    } else {
      EXPECT_TRUE(startsWith(url, want[i].url)) << url;
      EXPECT_TRUE(endsWith(url, want[i].suffix)) << url;
    }
    // A space, parenthesis or bracket in the URL could end or confuse the Markdown link around it.
    EXPECT_EQ(url.find_first_of(" ()[]"), std::string_view::npos) << url;
    EXPECT_GE(description.size(), 20u) << description;
    EXPECT_TRUE(endsWith(description, ".")) << description;
  }
}

// cssPreludes returns the text before each "{" of a style sheet, comments removed: the
// selectors of rules and the conditions of at-rules.
std::vector<std::string> cssPreludes(std::string_view css) {
  std::string text;
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (css.substr(i, 2) == "/*") {
      std::size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // Leaves i on the comment's final slash, and the loop's increment then steps past it.
      i = end + 1;
      continue;
    }
    text += css[i];
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') out.push_back(text.substr(start, i - start));
    // Each of these characters ends what came before it, so declarations never leak into the next
    // prelude. "@media (x){.a{b:c}}" yields "@media (x)" and ".a".
    if (text[i] == '{' || text[i] == '}' || text[i] == ';') start = i + 1;
  }
  return out;
}

// Shared by the CSS class scan and the placeholder scan; only ASCII characters count.
bool isNameChar(char c) {
  return tessel::isASCIIAlpha(c) || tessel::isASCIIDigit(c) || c == '-' || c == '_';
}

// Collects class names without their dot, merging repeats: ".docs-nav a.button:hover" gives
// "docs-nav" and "button".
std::set<std::string> cssClasses(std::string_view css) {
  std::set<std::string> out;
  for (const std::string& prelude : cssPreludes(css)) {
    for (std::size_t i = 0; i < prelude.size(); ++i) {
      if (prelude[i] != '.' || i + 1 >= prelude.size() || !isNameChar(prelude[i + 1]) ||
          tessel::isASCIIDigit(prelude[i + 1])) {
        continue;  // not a class: "0.2rem" in a media condition
      }
      std::size_t end = i + 1;
      while (end < prelude.size() && isNameChar(prelude[end])) ++end;
      out.insert(prelude.substr(i + 1, end - i - 1));
      // The increment then lands on end itself, which may be the dot of a chained class, as in
      // ".a.b".
      i = end - 1;
    }
  }
  return out;
}

TEST(ReadAssetTest, SiteCSSCanBeInlined) {
  std::string css = read("site.css");
  ASSERT_FALSE(css.empty());
  EXPECT_TRUE(startsWith(css, "/* SPDX-License-Identifier: CC-BY-4.0 */\n"));
  for (std::size_t i = 0; i < css.size(); ++i) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and pass the c <
    // 0x80 test.
    unsigned char c = static_cast<unsigned char>(css[i]);
    // ASCII without NUL, and therefore valid UTF-8.
    ASSERT_TRUE(c != 0 && c < 0x80) << "byte " << int(c) << " at " << i;
  }
  // HTML tag names and CSS keywords ignore case, so "</STYLE" would end the element just as well.
  const std::string lower = tessel::asciiLowerCopy(css);
  EXPECT_EQ(lower.find("</style"), std::string::npos);
  // The sheet loads nothing: the policy refuses fonts outright, and a page needs no images.
  for (std::string_view banned : {"url(", "@import", "@font-face", "image-set("}) {
    EXPECT_EQ(lower.find(banned), std::string::npos) << banned;
  }
}

TEST(ReadAssetTest, SiteCSSPalette) {
  std::string css = read("site.css");
  std::size_t open = css.find(":root {\n");
  ASSERT_NE(open, std::string::npos);
  // Takes the first closing brace that stands alone on a line, so the root block must not contain
  // a nested block closed that way.
  std::size_t close = css.find("\n}\n", open);
  ASSERT_NE(close, std::string::npos);
  std::string root = css.substr(open, close - open);

  const struct {
    std::string_view property, value;
  } palette[] = {
      {"--paper", "#fffaf0"},       {"--paper-deep", "#f0e7d6"}, {"--ink", "#171717"},
      {"--muted", "#615d56"},       {"--rule", "#c9bda8"},       {"--accent", "#b93620"},
      {"--accent-dark", "#7d2114"}, {"--gold", "#9b6a17"},       {"--vesk-paper", "#fff4df"},
      {"--code", "#201f1d"},        {"--code-ink", "#fff8e8"},
  };
  for (const auto& p : palette) {
    SCOPED_TRACE(p.property);
    // The leading LF and two spaces tie the match to the start of a line, which makes the sheet's
    // indentation part of what is tested.
    std::string declaration = "\n  " + std::string(p.property) + ": " + std::string(p.value) + ";";
    EXPECT_NE(root.find(declaration), std::string::npos);
    // Declared once, so no later declaration quietly overrides it.
    std::string name = std::string(p.property) + ":";
    // First and last match coincide only when there is at most one. The colon keeps "--paper:"
    // from matching "--paper-deep:" or a use such as var(--paper).
    EXPECT_EQ(css.find(name), css.rfind(name));
  }
  EXPECT_NE(root.find("\n  color-scheme: light;"), std::string::npos);
  EXPECT_EQ(css.find("prefers-color-scheme"), std::string::npos);
}

TEST(ReadAssetTest, SiteCSSStylesEveryComponentClass) {
  std::set<std::string> classes = cssClasses(read("site.css"));
  // These names must all appear in selectors; further classes in the sheet are accepted, so
  // removing one from the sheet means removing it here.
  for (std::string_view name :
       {"skip-link",    "site-header",    "brand",         "site-footer",  "eyebrow",
        "hero",         "lede",           "status",        "persona-mark", "status-coda",
        "button-row",   "button",         "secondary",     "section",      "section-grid",
        "prose",        "principles",     "build-chain",   "vesk-note",    "dedication",
        "craft-grid",   "source-note",    "code-caption",  "docs",         "docs-layout",
        "docs-nav",     "docs-article",   "news-list",     "meta",         "trail-list",
        "news-article", "step-label",     "runtime-proof", "table-scroll", "note",
        "warning",      "definition-list"}) {
    EXPECT_TRUE(classes.contains(std::string(name))) << "no selector for ." << name;
  }
}

TEST(ReadAssetTest, EveryFileIsLFTextWithOneFinalLF) {
  for (std::string_view name : assetNames) {
    SCOPED_TRACE(name);
    std::string bytes = read(name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(endsWith(bytes, "\n"));
    EXPECT_FALSE(endsWith(bytes, "\n\n"));
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    // The char overload matters: the literal "\0" passed as a C string would be empty and would be
    // found at once.
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    EXPECT_NE(bytes.find(licenceTag), std::string::npos);
  }
}

TEST(ReadAssetTest, NoPlaceholderIsLeft) {
  for (std::string_view name : assetNames) {
    SCOPED_TRACE(name);
    std::string bytes = read(name);
    for (std::size_t at = bytes.find('@'); at != std::string::npos; at = bytes.find('@', at + 1)) {
      std::size_t end = at + 1;
      while (end < bytes.size() && isNameChar(bytes[end])) ++end;
      // A placeholder is a non-empty name between two at signs. "@NAME@" fails, while "@media ("
      // stops at the space and "@v1.0.0-rc.1" stops at the first dot, so both pass.
      EXPECT_FALSE(end > at + 1 && end < bytes.size() && bytes[end] == '@')
          << bytes.substr(at, end - at + 1);
    }
  }
}

TEST(ReadAssetTest, UnknownNamesFail) {
  // Lookup is by exact name, without case folding or path clean-up. "assets/site.css" fails
  // because the prefix is added again, giving "assets/assets/site.css".
  for (std::string_view name : {"missing.txt", "", "SITE.CSS", "site.css/", "/site.css",
                                "assets/site.css", "../site.css", "security.txt.", "feed.xml"}) {
    SCOPED_TRACE(name);
    std::expected<std::string_view, tessel::Error> got = ReadAsset(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), cat("open assets/", name) + ": file does not exist");
    EXPECT_EQ(got.error().Unwrap(), ErrNotExist);
  }
}

}  // namespace
}  // namespace site
