# Our FFmpeg build: its prefix comes from scripts/build-ffmpeg, which builds it
# when the cache holds no complete copy. The imported target brimlo::ffmpeg
# carries the include paths, the libraries and a run path to them.
set(BRIMLO_FFMPEG_PREFIX "" CACHE PATH "Prefix of our FFmpeg build (default: ask scripts/build-ffmpeg)")
if(NOT BRIMLO_FFMPEG_PREFIX)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-ffmpeg
                    OUTPUT_VARIABLE _prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "scripts/build-ffmpeg failed")
    endif()
    set(BRIMLO_FFMPEG_PREFIX "${_prefix}" CACHE PATH "" FORCE)
endif()

find_package(PkgConfig REQUIRED)
# pkg_check_modules keeps what it found in the cache, libraries included: a
# new prefix (another patch set) is looked up afresh, or the tree would still
# link the old build's libraries.
if(NOT BRIMLO_FFMPEG_PREFIX STREQUAL BRIMLO_FF_CHECKED_PREFIX)
    unset(__pkg_config_checked_BRIMLO_FF CACHE)
    foreach(_lib avformat avcodec avutil swscale swresample)
        unset(pkgcfg_lib_BRIMLO_FF_${_lib} CACHE)
    endforeach()
    set(BRIMLO_FF_CHECKED_PREFIX "${BRIMLO_FFMPEG_PREFIX}" CACHE INTERNAL "")
endif()
set(ENV{PKG_CONFIG_PATH} "${BRIMLO_FFMPEG_PREFIX}/lib/pkgconfig")
pkg_check_modules(BRIMLO_FF REQUIRED IMPORTED_TARGET GLOBAL
    libavformat libavcodec libavutil libswscale libswresample)
if(NOT BRIMLO_FF_libavcodec_VERSION STREQUAL "62.28.102")
    message(FATAL_ERROR "libavcodec ${BRIMLO_FF_libavcodec_VERSION} found; our build is 62.28.102 (${BRIMLO_FFMPEG_PREFIX})")
endif()
# The headers are reached through a link in the build folder, so a new build
# of FFmpeg whose headers did not change (a patch to its sources) leaves every
# compile command as it was and the compiler cache serves them.
file(CREATE_LINK "${BRIMLO_FFMPEG_PREFIX}/include" "${CMAKE_BINARY_DIR}/ffmpeg-include" SYMBOLIC)
set_target_properties(PkgConfig::BRIMLO_FF PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR}/ffmpeg-include")
# Our FFmpeg's pkg-config files carry its run path (-Wl,-rpath,<cache>) as a
# link option, which would go into every installed program and library and
# ahead of their own folders. It is left out: in the build tree CMake's own
# run paths reach the cache (the libraries are linked by their full paths);
# installed, the tree's private folder (cmake/BrimloInstall.cmake).
get_target_property(_ff_link_options PkgConfig::BRIMLO_FF INTERFACE_LINK_OPTIONS)
if(_ff_link_options)
    list(FILTER _ff_link_options EXCLUDE REGEX "^-Wl,-rpath")
    set_target_properties(PkgConfig::BRIMLO_FF PROPERTIES INTERFACE_LINK_OPTIONS "${_ff_link_options}")
endif()
add_library(brimlo::ffmpeg ALIAS PkgConfig::BRIMLO_FF)
set(BRIMLO_FFMPEG_LIBDIR "${BRIMLO_FFMPEG_PREFIX}/lib")
