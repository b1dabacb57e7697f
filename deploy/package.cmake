# The Debian package, built with `cpack -G DEB` in a build tree: the executable in
# /usr/bin, the systemd unit, its environment file as a configuration file, and the nginx
# site as an example. The package's version is the program's own, from
# internal/version/version.h, so `quorra-vesk-site -version` names the installed package.

headerConstant(siteVersion ${PROJECT_SOURCE_DIR}/internal/version/version.h Version)
if(NOT siteVersion MATCHES "^v([0-9].*)$")
  message(FATAL_ERROR
          "internal/version/version.h: Version ${siteVersion} does not begin with v and a digit")
endif()
# Debian orders 0.1.0~preview.32 before 0.1.0; 0.1.0-preview.32 would mean a Debian
# revision.
string(REPLACE "-" "~" debianVersion "${CMAKE_MATCH_1}")

headerConstant(siteOrigin ${QV_IDENTITY_HEADER} SiteOrigin)
headerConstant(contact ${QV_IDENTITY_HEADER} SecurityContact)

set(CPACK_PACKAGE_NAME quorra-vesk-site)
set(CPACK_PACKAGE_VERSION ${debianVersion})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "website of the Quorra Vesk template engine")
set(CPACK_PACKAGE_DESCRIPTION
    "One self-contained server that serves the Quorra Vesk website on a loopback port,
behind a TLS reverse proxy. It comes with a hardened systemd template unit
(quorra-vesk-site@PORT) and an example nginx site for two instances.")
set(CPACK_PACKAGE_CONTACT "Quorra Vesk site <${contact}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${siteOrigin})
# The dependencies are what the executable links dynamically: the C library alone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
