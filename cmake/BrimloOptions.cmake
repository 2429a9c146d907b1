# Build options shared by every target.
option(BRIMLO_BENCH "Build the benchmarks in bench/" ON)
set(BRIMLO_SANITIZE "" CACHE STRING "Sanitizer to build with: address, thread, undefined or empty")

option(BRIMLO_WERROR "Fail the build on any compiler warning in our code (scripts/test sets it under CI)" OFF)

add_compile_options(-Wall -Wextra)

if(BRIMLO_SANITIZE)
    set(_san "-fsanitize=${BRIMLO_SANITIZE}")
    if(BRIMLO_SANITIZE STREQUAL "address")
        set(_san "${_san},undefined")
    endif()
    add_compile_options(${_san} -fno-omit-frame-pointer)
    # Undefined behaviour stops the program at its first report, so the test
    # that ran into it fails instead of printing a line and passing.
    if(BRIMLO_SANITIZE MATCHES "address|undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
    add_link_options(${_san})
    # GCC's flow warnings see the sanitizers' instrumentation, not our code:
    # under them it reports uninitialised values inside std::regex and
    # std::optional and out-of-bounds reads and copies the plain build does
    # not have.
    # The plain build keeps them; here they are off, so a sanitizer build
    # with BRIMLO_WERROR still builds every program.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overread)
    endif()
    # A sanitizer run is a checking run: a thread-owner violation stops it
    # as a debug build would (platform/OwnerCheck.hpp).
    add_compile_definitions(BRIMLO_OWNER_CHECKS_ABORT)
endif()

# -DBRIMLO_FUZZ=ON: the libFuzzer programs of fuzz/ (scripts/fuzz makes this
# build in build-fuzz/). Everything is compiled with the fuzzer's coverage
# hooks under AddressSanitizer and UndefinedBehaviorSanitizer; undefined
# behaviour stops the program, so the fuzzer keeps it as a crash.
option(BRIMLO_FUZZ "Build the libFuzzer programs in fuzz/ (Clang only)" OFF)
if(BRIMLO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "BRIMLO_FUZZ needs Clang (scripts/fuzz configures it)")
    endif()
    if(BRIMLO_SANITIZE)
        message(FATAL_ERROR "BRIMLO_FUZZ brings its own sanitizers; leave BRIMLO_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
