# orva_add_gtest(NAME SOURCES... LIBS ...): one GoogleTest binary, registered with CTest per test case.
# Tests include the helpers of tests/support ("tests/support/Peer.h") and of their own folder, and the
# headers of what they link; every test links orva_test_support.
# Tests run with Qt's offscreen platform and the output folder as their working directory, so real
# processes and files next to the binaries are found the way the programs find them.
include(GoogleTest)

# Under ASan every test needs the sanitizer-log fixture (tests/sanitizers/): the reports of the
# processes it starts are emptied before the tests and looked for after them.
set(ORVA_TEST_FIXTURES)
if(ORVA_SANITIZE STREQUAL "address")
    set(ORVA_TEST_FIXTURES FIXTURES_REQUIRED orva_sanitizer_logs)
endif()

function(orva_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    orva_own_headers(${name} PRIVATE tests)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orva_test_support GTest::gtest GTest::gtest_main Threads::Threads)
    if(ORVA_SANITIZE STREQUAL "thread")
        target_link_libraries(${name} PRIVATE orva_tsan_process_start) # see tests/sanitizers/
    endif()
    target_compile_definitions(${name} PRIVATE ORVA_BIN_DIR="${ORVA_BIN_DIR}"
                                               ORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    # NO_PRETTY_VALUES: a parameterised test is named by its suffix alone, not followed by gtest's print
    # of the parameter's bytes ("GetParam() = 112-byte object <...>").
    gtest_discover_tests(${name} WORKING_DIRECTORY ${ORVA_BIN_DIR} NO_PRETTY_VALUES
                         PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120 ${ORVA_TEST_FIXTURES}
                         DISCOVERY_TIMEOUT 60)
endfunction()

# orva_add_qtest(NAME SOURCES... LIBS ...): one QtTest binary, one CTest entry.
function(orva_add_qtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    orva_own_headers(${name} PRIVATE tests)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} orva_test_support Qt6::Test Qt6::Widgets Threads::Threads)
    if(ORVA_SANITIZE STREQUAL "thread")
        target_link_libraries(${name} PRIVATE orva_tsan_process_start) # see tests/sanitizers/
    endif()
    target_compile_definitions(${name} PRIVATE ORVA_BIN_DIR="${ORVA_BIN_DIR}"
                                               ORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${ORVA_BIN_DIR})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 180 ${ORVA_TEST_FIXTURES})
endfunction()
