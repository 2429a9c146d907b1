# The install tree, of the build tree's shape so the programs run from either:
#   bin/                          the player and the preview program
#   lib/libBrimloPlayerZovudArod.so
#   lib/BrimloPlayer/Frameworks/  the private frameworks folder
#   lib/BrimloPlayer/ffmpeg/      our FFmpeg libraries, for our programs only
#   share/BrimloPlayer/           string tables and shader sources
#   share/applications/, share/mime/packages/  the desktop entry and the MIME package
# Every run path is relative to the file that carries it ($ORIGIN), so an
# installed program maps nothing from the build tree or from the FFmpeg cache
# it was built against, and the tree works wherever it is put. "lib" is not
# the multiarch folder: the bundle finds its parts from bin/.. (Bundle.cpp).
set(BRIMLO_INSTALL_FFMPEG_DIR lib/BrimloPlayer/ffmpeg)

install(TARGETS BrimloPlayer BrimloPlayerQuickLook RUNTIME DESTINATION bin)
install(TARGETS BrimloPlayerZovudArod LIBRARY DESTINATION lib NAMELINK_SKIP)
install(TARGETS BrimloPlayerCaptionsUI LIBRARY DESTINATION lib/BrimloPlayer/Frameworks NAMELINK_SKIP)
# The private frameworks folder exists even when empty: the update loader
# looks there and reports finding nothing (updates come from the package manager).
install(DIRECTORY DESTINATION lib/BrimloPlayer/Frameworks)
install(DIRECTORY ${BRIMLO_SHARE_DIR}/ DESTINATION share/BrimloPlayer)

# The programs link the FFmpeg libraries directly as well as through the engine.
set_target_properties(BrimloPlayer BrimloPlayerQuickLook PROPERTIES
    INSTALL_RPATH "$ORIGIN/../lib;$ORIGIN/../${BRIMLO_INSTALL_FFMPEG_DIR}")
set_target_properties(BrimloPlayerZovudArod PROPERTIES INSTALL_RPATH "$ORIGIN/BrimloPlayer/ffmpeg")
set_target_properties(BrimloPlayerCaptionsUI PROPERTIES INSTALL_RPATH "")

# Our FFmpeg: each library under its run-time name (the soname link and the
# file it names; no development links), its run path turned from the cache
# folder it was built in to its own folder.
set(_ffmpeg_files)
set(_ffmpeg_real_names)
foreach(_lib avformat avcodec avutil swscale swresample)
    file(GLOB _soname "${BRIMLO_FFMPEG_LIBDIR}/lib${_lib}.so.[0-9]*")
    list(FILTER _soname INCLUDE REGEX "/lib${_lib}\\.so\\.[0-9]+$")
    list(LENGTH _soname _count)
    if(NOT _count EQUAL 1)
        message(FATAL_ERROR "no single lib${_lib}.so.N in ${BRIMLO_FFMPEG_LIBDIR}")
    endif()
    file(REAL_PATH "${_soname}" _real)
    get_filename_component(_real_name "${_real}" NAME)
    list(APPEND _ffmpeg_files "${_soname}" "${_real}")
    list(APPEND _ffmpeg_real_names "${_real_name}")
endforeach()
install(FILES ${_ffmpeg_files} DESTINATION ${BRIMLO_INSTALL_FFMPEG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(CODE "
    foreach(_name ${_ffmpeg_real_names})
        file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRIMLO_INSTALL_FFMPEG_DIR}/\${_name}\"
             NEW_RPATH \"$ORIGIN\")
    endforeach()")

# The desktop entry names the installed program, wherever the tree is installed.
install(CODE "
    set(BRIMLO_DESKTOP_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/BrimloPlayer\")
    configure_file(\"${PROJECT_SOURCE_DIR}/BrimloPlayer/dev.brimloplayer.BrimloPlayer.desktop.in\"
                   \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/dev.brimloplayer.BrimloPlayer.desktop\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/dev.brimloplayer.BrimloPlayer.desktop\")")
install(FILES ${PROJECT_SOURCE_DIR}/BrimloPlayer/mime/dev.brimloplayer.BrimloPlayer.xml DESTINATION share/mime/packages)
