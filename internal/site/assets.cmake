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

embedFiles(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/assets_embedded.cpp DIR ${QV_SITE_ASSETS_DIR}
           COMMENT "Embedding the site's assets")
target_sources(site PRIVATE ${CMAKE_CURRENT_LIST_DIR}/assets.cpp
                            ${CMAKE_CURRENT_BINARY_DIR}/assets_embedded.cpp)
