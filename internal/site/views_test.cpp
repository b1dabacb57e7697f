/*
 * Checks path joining and the news table against rules that the compiler cannot enforce. A table
 * of mounts and paths drives MountPath, while displayOf rebuilds each display date from its
 * machine date, so that the two hand-written literals cannot drift apart. The last test changes a
 * returned vector to show that callers share no state.
 */
#include "internal/site/views.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace site {
namespace {

TEST(MountPathTest, PlacesASitePathUnderTheMount) {
  const struct {
    std::string_view name, base, path, want;
  } cases[] = {
      {"root mount keeps the path", "", "/news/feed.xml", "/news/feed.xml"},
      {"root mount, overview", "", "/", "/"},
      {"prefix, overview", "/quorra-vesk", "/", "/quorra-vesk/"},
      {"prefix, nested page", "/quorra-vesk", "/docs/security/", "/quorra-vesk/docs/security/"},
      {"prefix, file", "/quorra-vesk", "/assets/site.css", "/quorra-vesk/assets/site.css"},
      {"no slashes added", "/quorra-vesk", "docs/", "/quorra-veskdocs/"},
      {"no slashes removed", "/quorra-vesk", "//x", "/quorra-vesk//x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(MountPath(tc.base, tc.path), tc.want);
  }
}

// monthNames lets the test read a display date back.
constexpr std::string_view monthNames[] = {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};

// displayOf writes "2026-08-24" as "August 24, 2026".
std::string displayOf(std::string_view machine) {
  // The length check comes first, so the indexing and substr calls below stay in bounds.
  if (machine.size() != 10 || machine[4] != '-' || machine[7] != '-') return "malformed";
  int month = (machine[5] - '0') * 10 + (machine[6] - '0');
  // Keeps month - 1 within the twelve names: "08" gives 8, hence index 7, August.
  if (month < 1 || month > 12) return "malformed";
  std::string_view day = machine.substr(8, 2);
  if (day.front() == '0') day.remove_prefix(1);
  return std::string(monthNames[month - 1]) + " " + std::string(day) + ", " +
         std::string(machine.substr(0, 4));
}

TEST(NewsEntriesTest, AreNewestFirstWithMatchingDatesAndOneSentenceEach) {
  std::vector<NewsEntry> entries = NewsEntries();
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const NewsEntry& e = entries[i];
    SCOPED_TRACE(e.Slug);
    EXPECT_EQ(e.PublishedDisplay, displayOf(e.PublishedMachine));
    // Fixed-width year-month-day strings sort as text in date order. Equality is allowed because
    // two entries share 2026-08-12.
    if (i > 0) {
      EXPECT_LE(e.PublishedMachine, entries[i - 1].PublishedMachine);
    }
    EXPECT_FALSE(e.Title.empty());
    EXPECT_TRUE(e.Summary.ends_with(".")) << e.Summary;
    // Looks for a period followed by a space, so "RC.1," passes, but an abbreviation such as "e.g.
    // " would fail.
    EXPECT_EQ(e.Summary.find(". "), std::string::npos) << "more than one sentence: " << e.Summary;
    // The feed joins Slug into its URLs unescaped, so only characters that need no escaping may
    // appear.
    EXPECT_EQ(e.Slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos);
  }
}

TEST(NewsEntriesTest, ReturnsAFreshCopyEachCall) {
  std::vector<NewsEntry> first = NewsEntries();
  std::string title = first[0].Title;
  first[0].Title = "changed";
  first.pop_back();
  std::vector<NewsEntry> second = NewsEntries();
  EXPECT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].Title, title);
}

}  // namespace
}  // namespace site
