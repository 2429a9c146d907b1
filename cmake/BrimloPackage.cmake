# The Debian package of the install tree (cmake/BrimloInstall.cmake), made by
# `cpack` in the build folder: brimlo-player_<version>-<release>_<arch>.deb,
# installed under /usr. Its dependencies are dpkg-shlibdeps's list for every
# program and library in it (our private libraries, found through their run
# paths inside the package, add nothing of their own) plus what is used without
# being linked: the speech model and the translation pair the captions use, the
# desktop tools the default-player association runs, the subtitle library
# opened at run time and the software rasterizer. PackageKit, which installs
# further translation pairs when the person agrees, is recommended.
# shared-mime-info's own trigger (and desktop-file-utils', where it is
# installed) refreshes the MIME database (and the desktop's entry cache) when
# the package comes or goes.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brimlo-player)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "media player that plays damaged and growing files")
set(CPACK_PACKAGE_DESCRIPTION
    "BrimloPlayer plays video and audio files with its own playback engine, including\n files still being written, partly downloaded or damaged.")
set(CPACK_PACKAGE_CONTACT "BrimloPlayer developers <packages@brimloplayer.dev>")
# Installed through DESTDIR with the real prefix, so the install step's own
# paths (the desktop entry's program) are those of the installed package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "apertium, apertium-en-es, pocketsphinx-en-us, xdg-utils, shared-mime-info, libass9, libgl1-mesa-dri")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "packagekit, qt6-translations-l10n")
include(CPack)
