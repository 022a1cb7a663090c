# The Debian package of the desktop application (cpack -G DEB in a build directory): what
# `cmake --install` puts in place (the executable, the .desktop file, the icons) under /usr, with
# the package dependencies computed by dpkg-shlibdeps from the libraries the executable links.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tessary")
set(CPACK_PACKAGE_VENDOR "Quorbit")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Back up your Flickr photos & videos")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessary saves a person's Flickr photos and videos (their albums, another member's public \
albums, or photos from a search) to a folder on their own disk: the best available size, \
incremental runs, attribution records and a report of every run.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorbit <support@tessary.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TESSARY_SITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Keychain access goes through the Secret Service on the session bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
