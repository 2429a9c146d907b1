# Tests live in a tests/ folder beside the code they test; each such folder is
# one GoogleTest program named after its component, registered with CTest.
#
#   brimlo_add_gtest(NAME SOURCES a_test.cpp ... LIBS target ...)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(BRIMLO_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)

# A test's time limit stops a hang; under a sanitizer, which slows our code
# several times over, it is three times as long.
function(brimlo_test_timeout var)
    if(BRIMLO_SANITIZE)
        math(EXPR _scaled "${${var}} * 3")
        set(${var} ${_scaled} PARENT_SCOPE)
    endif()
endfunction()

function(brimlo_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    brimlo_test_timeout(ARG_TIMEOUT)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE brimlo_test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BRIMLO_TEST_BIN_DIR})
    add_dependencies(${name} fixtures)
    # One environment entry only: gtest_discover_tests splits list values.
    # Fixtures are found through the path compiled into the test support
    # library; sanitizer options are compiled in as well.
    # Listing a program's tests starts it once; a sanitizer's build on a busy
    # machine can take longer than CMake's default 5 s for that, and a
    # discovery timeout stops the whole run rather than failing one test.
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
