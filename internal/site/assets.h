#ifndef INTERNAL_SITE_ASSETS_H_
#define INTERNAL_SITE_ASSETS_H_

// The files compiled into the executable: the style sheet, the text files for crawlers,
// security researchers and agents, and the site's icon (drawn by scripts/favicon.py). They are
// turned into C++ at build time by tools/embed, which fills in the deployment identity, so nothing
// is read from disk at run time.
//
// The build embeds the directory named by the CMake cache variable QV_SITE_ASSETS_DIR,
// internal/site/assets by default. A test that needs an executable whose files break a
// start-up rule (an empty file, a style sheet that could end its style element) configures
// a build of its own with that variable pointing at a directory holding the same names.

#include <expected>
#include <string_view>

#include "tessel/error.h"

namespace site {

// ErrNotExist is the cause of every ReadAsset failure: no embedded file has that name.
inline const tessel::Error ErrNotExist = tessel::Error::New("file does not exist");

// ReadAsset returns the bytes of the embedded file "assets/" + name, such as "site.css".
// The bytes live as long as the program. An unknown name fails with
// "open assets/<name>: file does not exist", which wraps ErrNotExist.
std::expected<std::string_view, tessel::Error> ReadAsset(std::string_view name);

}  // namespace site

#endif  // INTERNAL_SITE_ASSETS_H_
