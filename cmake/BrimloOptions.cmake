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
    add_link_options(${_san})
endif()
