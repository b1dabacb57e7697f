#ifndef INTERNAL_IDENTITY_IDENTITY_H_
#define INTERNAL_IDENTITY_IDENTITY_H_

// The deployment identity of the site: every origin, host name, module path and contact
// the program publishes comes from here, and from nowhere else.

#include <string_view>

namespace identity {

// SiteOrigin is the public https origin of the site, without a trailing slash. Canonical
// URLs, the feed's ids and links and the text files' absolute URLs begin with it.
inline constexpr std::string_view SiteOrigin = "https://quorravesk.example";
// SiteHost is the host name of SiteOrigin.
inline constexpr std::string_view SiteHost = "quorravesk.example";
// TolvernURL is the maker's home page; it ends with "/".
inline constexpr std::string_view TolvernURL = "https://tolvern.example/";
// TolvernHost is the maker's host name, which also hosts the module import paths.
inline constexpr std::string_view TolvernHost = "tolvern.example";
// CodeHost is the maker's public code host.
inline constexpr std::string_view CodeHost = "https://git.tolvern.example";
// CompilerModulePath and RuntimeModulePath are the engine's import paths.
inline constexpr std::string_view CompilerModulePath = "tolvern.example/quorra-vesk";
inline constexpr std::string_view RuntimeModulePath = "tolvern.example/quorra-vesk/tessel";
// CompilerCommandPath is the path the module tool installs the compiler command from.
inline constexpr std::string_view CompilerCommandPath =
    "tolvern.example/quorra-vesk/cmd/veskwright";
// SourceRepository is the compiler's public Git repository, the default of the
// source-repository setting.
inline constexpr std::string_view SourceRepository =
    "https://git.tolvern.example/tolvern/quorra-vesk.git";
// SourceBrowseURL is the same repository for readers.
inline constexpr std::string_view SourceBrowseURL =
    "https://git.tolvern.example/tolvern/quorra-vesk";
// ToolingRepository holds the agent skill and the editor client.
inline constexpr std::string_view ToolingRepository =
    "https://git.tolvern.example/tolvern/quorra-vesk-tools";
// TutorialStarterURL is the runnable 0BSD tutorial starter.
inline constexpr std::string_view TutorialStarterURL =
    "https://git.tolvern.example/tolvern/quorra-vesk-starter";
// SecurityContact is the address for private vulnerability reports.
inline constexpr std::string_view SecurityContact = "security@quorravesk.example";
// Release is the engine release the pages present, not the site's own version.
inline constexpr std::string_view Release = "v1.0.0-rc.1";
// Author is the person who builds and stewards the engine.
inline constexpr std::string_view Author = "Maren Tolvern";
// DefaultAllowedHosts is the built-in Host allow-list.
inline constexpr std::string_view DefaultAllowedHosts =
    "quorravesk.example,www.quorravesk.example,tolvern.example,www.tolvern.example,"
    "localhost,127.0.0.1,[::1]";

}  // namespace identity

#endif  // INTERNAL_IDENTITY_IDENTITY_H_
