# Tests live in a tests/ folder beside the code they test; each such folder is
# one GoogleTest program named after its component, registered with CTest.
#
#   brimlo_add_gtest(NAME SOURCES a_test.cpp ... LIBS target ...)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(BRIMLO_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)

function(brimlo_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE brimlo_test_support GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${BRIMLO_TEST_BIN_DIR})
    add_dependencies(${name} fixtures)
    set(env "QT_QPA_PLATFORM=offscreen;BRIMLO_FIXTURES=${BRIMLO_FIXTURES_DIR}")
    if(BRIMLO_SANITIZE STREQUAL "thread")
        list(APPEND env "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/tsan.supp")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                   ENVIRONMENT "${env}")
endfunction()
