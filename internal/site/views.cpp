/*
 * Builds site paths for either mount and supplies the fixed table of news articles. The news index
 * pages and the Atom feed both take their entries from NewsEntries, while MountPath gives the
 * routes their final paths. Nothing here holds state, so the calls can come in any order.
 */
#include "internal/site/views.h"

namespace site {

std::string MountPath(std::string_view base, std::string_view p) {
  if (base.empty()) return std::string(p);
  if (p == "/") return std::string(base) + "/";
  // Plain joining relies on p starting with "/": "/quorra-vesk" and "docs/" would give
  // "/quorra-veskdocs/".
  return std::string(base) + std::string(p);
}

// The feed takes its updated time from the first entry and builds each entry's id from Slug, so
// changing a slug changes that article's identity for feed readers.
std::vector<NewsEntry> NewsEntries() {
  // Newest first. The last two share a date; their order is this order, and nothing sorts.
  return {
      {
          "v1-rc1-native-macos-and-linux",
          "2026-08-24",
          "August 24, 2026",
          "The v1 release candidate reaches macOS and Linux",
          "Quorra Vesk freezes its v1 contract in RC.1, with a notarised Apple Silicon disk "
          "image, a reproducible Linux archive, signed source tags and a public observation "
          "period before final v1.",
      },
      {
          "oskel-helper-moves-to-quorra-vesk",
          "2026-08-14",
          "August 14, 2026",
          "Oskel Helper moved to Quorra Vesk",
          "A production migration moved 47 complete page families into 106 typed components "
          "and launched through deterministic checks and a reversible blue-green cutover.",
      },
      {
          "beta-2-language-intelligence",
          "2026-08-12",
          "August 12, 2026",
          "Language intelligence joins the path",
          "Veskwright Beta 2 adds a reusable, editor-neutral language server, and the first "
          "agent skill and editor extension preview are ready for classroom and community "
          "feedback.",
      },
      {
          "beta-1-first-public-release",
          "2026-08-12",
          "August 12, 2026",
          "The first public beta is alive",
          "Beta 1 made Quorra Vesk installable through the ordinary module ecosystem, with "
          "signed source tags and a small production runtime.",
      },
  };
}

}  // namespace site
