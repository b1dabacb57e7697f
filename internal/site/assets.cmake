# The embedded files and ReadAsset. tools/embed turns the files into a C++ source in the
# build directory, with the deployment identity filled in, and that source is compiled
# into the site library: the executable reads nothing from disk.

# A test build may embed another directory holding the same file names, for instance one
# whose site.css is empty, to see start-up refuse it.
set(QV_SITE_ASSETS_DIR ${CMAKE_CURRENT_LIST_DIR}/assets
    CACHE PATH "Directory whose files are embedded into the site executable")

if(NOT TARGET embed)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tools/embed ${PROJECT_BINARY_DIR}/tools/embed)
endif()

set(site_asset_names site.css robots.txt security.txt sitemap.xml llms.txt favicon.ico)
set(site_asset_files ${site_asset_names})
list(TRANSFORM site_asset_files PREPEND ${QV_SITE_ASSETS_DIR}/)
set(site_assets_source ${CMAKE_CURRENT_BINARY_DIR}/assets_embedded.cpp)

add_custom_command(
  OUTPUT ${site_assets_source}
  COMMAND embed ${site_assets_source} ${QV_SITE_ASSETS_DIR} ${site_asset_names}
  DEPENDS embed ${site_asset_files}
  COMMENT "Embedding the site's assets"
  VERBATIM)

target_sources(site PRIVATE ${CMAKE_CURRENT_LIST_DIR}/assets.cpp ${site_assets_source})
