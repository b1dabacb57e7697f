#ifndef INTERNAL_SITE_TESTUTIL_SKELETON_H_
#define INTERNAL_SITE_TESTUTIL_SKELETON_H_

// The checks that every page of the site must pass, whatever its content: the document
// frame, the head, the primary navigation, the main landmark, ids and the markup
// conventions of the shared stylesheet. A page test states what is its own in a Skeleton
// and checks the rest itself.
//
//   testutil::Document doc = testutil::Parse(html);
//   testutil::CheckSkeleton({.path = "/docs/", .title = "...", .description = "...",
//                            .current = "Docs", .mainClass = "docs"}, base, html, doc);
//   testutil::CheckDocsNav(doc, "On this page", {"overview", "syntax"});
//
// API:
//   Skeleton                     what a page states about its frame.
//   CheckSkeleton(s, base, html, doc)  checks the frame of html, parsed as doc, at base.
//   CheckDocsNav(doc, label, ids)      checks a page's in-page navigation and its targets.
//   IsReservedExternal(href)     an https URL or a mail address on a reserved .example domain.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/identity/identity.h"
#include "internal/site/testutil/html.h"
#include "internal/site/testutil/page.h"

namespace testutil {

// Skeleton is what one page says about its frame.
struct Skeleton {
  std::string_view path;  // the page's root-mount path, which its canonical URL names
  std::string_view title;
  std::string_view description;
  std::string_view current;                   // the primary navigation item marked current
  std::optional<std::string_view> mainClass;  // the main element's class, if it has one
  bool feed = false;                          // whether the head links the news feed
};

// CheckSkeleton checks html, a page rendered at base and parsed as doc: one document with
// a head that names the page, links its canonical URL and, on news pages only, the feed;
// exactly one current navigation item; one main landmark; unique ids that every
// aria-labelledby names; no inline style or script; one h1; description lists of term and
// description pairs; named asides; and code blocks that are focusable regions.
inline void CheckSkeleton(const Skeleton& s, std::string_view base, std::string_view html,
                          const Document& doc) {
  SCOPED_TRACE(base.empty() ? "root mount" : "prefixed mount");
  EXPECT_TRUE(html.starts_with("\n\n<!doctype html>\n<html lang=\"en\">\n<head>\n"))
      << html.substr(0, 60);
  EXPECT_TRUE(html.ends_with("</body>\n</html>\n"));
  EXPECT_EQ(html.find("<?"), std::string::npos) << "a template delimiter reached the page";
  ASSERT_EQ(doc.Error, "");
  ASSERT_EQ(CheckBalanced(doc), "");

  std::vector<const Token*> titles = FindAll(doc, "title");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(TextOf(doc, titles[0]), s.title);
  const Token* description = FindByAttr(doc, "meta", "name", "description");
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(Attr(*description, "content"), s.description);
  const Token* canonical = FindByAttr(doc, "link", "rel", "canonical");
  ASSERT_NE(canonical, nullptr);
  EXPECT_EQ(HrefOf(canonical), Cat(identity::SiteOrigin, s.path));
  const Token* feed = FindByAttr(doc, "link", "rel", "alternate");
  if (s.feed) {
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(Attr(*feed, "type"), "application/atom+xml");
    EXPECT_EQ(Attr(*feed, "title"), "Quorra Vesk news");
    EXPECT_EQ(HrefOf(feed), Cat(base, "/news/feed.xml"));
  } else {
    EXPECT_EQ(feed, nullptr) << "only news pages link the feed";
  }

  std::vector<std::string> current;
  for (const Token* a : FindAll(doc, "a")) {
    if (!HasAttr(*a, "aria-current")) continue;
    EXPECT_EQ(Attr(*a, "aria-current"), "page");
    current.push_back(TextOf(doc, a));
  }
  EXPECT_EQ(current, std::vector<std::string>{std::string(s.current)});

  std::vector<const Token*> mains = FindAll(doc, "main");
  ASSERT_EQ(mains.size(), 1u);
  EXPECT_EQ(Attr(*mains[0], "id"), "main");
  EXPECT_EQ(Attr(*mains[0], "class"), s.mainClass);
  EXPECT_EQ(FindAll(doc, "h1").size(), 1u);

  std::set<std::string> ids;
  for (const Token& t : doc.Tokens) {
    if (t.Kind != TokenKind::StartTag) continue;
    EXPECT_FALSE(HasAttr(t, "style")) << t.Name << " at " << t.Offset;
    EXPECT_NE(t.Name, "script");
    if (std::optional<std::string> id = Attr(t, "id")) {
      EXPECT_TRUE(ids.insert(*id).second) << "duplicate id " << *id;
    }
  }
  for (const Token& t : doc.Tokens) {
    if (std::optional<std::string> target = Attr(t, "aria-labelledby")) {
      EXPECT_TRUE(ids.contains(*target)) << "aria-labelledby names no element: " << *target;
    }
  }

  // Every description list groups one term with one description.
  for (const Token* dl : FindAll(doc, "dl")) {
    for (const Token* group : Children(doc, dl)) {
      EXPECT_EQ(group->Name, "div");
      std::vector<std::string> names;
      for (const Token* c : Children(doc, group)) names.push_back(c->Name);
      EXPECT_EQ(names, (std::vector<std::string>{"dt", "dd"}));
    }
  }
  // A note beside the text is named for assistive technology.
  for (const Token* aside : FindAll(doc, "aside")) {
    EXPECT_NE(Attr(*aside, "aria-label").value_or(""), "") << "aside at " << aside->Offset;
  }
  // A code block is a focusable, labelled region holding one code element and nothing else.
  for (const Token* pre : FindAll(doc, "pre")) {
    EXPECT_EQ(Attr(*pre, "tabindex"), "0");
    EXPECT_EQ(Attr(*pre, "role"), "region");
    EXPECT_TRUE(HasAttr(*pre, "aria-label"));
    std::vector<const Token*> inside = StartTags(doc, pre);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0]->Name, "code");
  }
}

// CheckDocsNav checks the in-page navigation of a guide: a docs-nav named label whose
// links are "#" and each of ids, in order. The first id marks the introduction, a div that
// opens the docs-article container; every other one a section headed by an h2.
inline void CheckDocsNav(const Document& doc, std::string_view label,
                         const std::vector<std::string_view>& ids) {
  const Token* nav = FindByAttr(doc, "nav", "class", "docs-nav");
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(Attr(*nav, "aria-label"), label);
  std::vector<std::string> want;
  for (std::string_view id : ids) want.push_back(Cat("#", id));
  EXPECT_EQ(HrefsIn(doc, nav), want);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const Token* target = FindByID(doc, ids[i]);
    ASSERT_NE(target, nullptr);
    if (i == 0) {
      EXPECT_EQ(target->Name, "div");
      const Token* article = nullptr;
      for (const Token& t : doc.Tokens) {
        if (t.Kind == TokenKind::StartTag && Attr(t, "class") == "docs-article") article = &t;
      }
      ASSERT_NE(article, nullptr);
      EXPECT_EQ(FirstChild(doc, article), target);
    } else {
      EXPECT_EQ(target->Name, "section");
      const Token* heading = FirstChild(doc, target);
      ASSERT_NE(heading, nullptr);
      EXPECT_EQ(heading->Name, "h2");
    }
  }
}

// IsReservedExternal accepts the external links a page may carry: https URLs and mail
// addresses on reserved .example domains.
inline bool IsReservedExternal(std::string_view href) {
  std::string_view host;
  if (href.starts_with("https://")) {
    host = href.substr(8);
    host = host.substr(0, host.find_first_of("/?#"));
  } else if (href.starts_with("mailto:") && href.find('@') != std::string_view::npos) {
    host = href.substr(href.find('@') + 1);
  } else {
    return false;
  }
  return host.ends_with(".example");
}

}  // namespace testutil

#endif  // INTERNAL_SITE_TESTUTIL_SKELETON_H_
