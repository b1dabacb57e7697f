# The Debian package, built with `cpack -G DEB` in a build tree: the executable in
# /usr/bin, the systemd unit, its environment file and the nginx sites as configuration
# files, the manual page, the README, the copyright file, the changelog and the examples (all installed by
# deploy/CMakeLists.txt, which also sets the package's name, version and maintainer). The
# version is the program's own, so `quorra-vesk-site -version` names the installed package.

set(CPACK_PACKAGE_NAME ${QV_PACKAGE})
set(CPACK_PACKAGE_VERSION ${QV_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${QV_PACKAGE_SUMMARY})
# Debian wants the lines of the long description no longer than 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "One self-contained server that serves the Quorra Vesk website on a loopback
port, behind a TLS reverse proxy. It comes with a hardened systemd template
unit (quorra-vesk-site@PORT) and an nginx site for two instances, installed
in /etc/nginx/sites-available for the operator to enable.")
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QV_PACKAGE_HOMEPAGE})
# The dependencies are the packages of the shared libraries the executable links (the C
# and C++ libraries, libcrypto, Boost.URL), as dpkg-shlibdeps finds them on the release
# that builds the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts do what dh_installsystemd's would for a template unit: systemd
# reloads its units after install, upgrade and removal, an upgrade restarts the running
# instances one at a time and a removal stops them; a purge also removes what the
# README's commands linked to the package's files.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
