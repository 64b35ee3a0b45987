# The sanitizer reports of an ASan test run: every process a test starts (test programs, testers,
# hosts, test servers) writes its report into one folder, named by the asan test preset
# (CMakePresets.json: ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS log_path), instead of into a log
# that a test deletes with its temporary folder.
#   cmake -DMODE=reset -DDIR=<folder> -P SanitizerLogs.cmake   empties the folder before the tests
#   cmake -DMODE=check -DDIR=<folder> -P SanitizerLogs.cmake   fails listing every report found
if(NOT DIR)
    message(FATAL_ERROR "SanitizerLogs.cmake: DIR is not set")
endif()

# Without the preset's options the reports would go to standard error and the logs of the tests'
# temporary folders, and finding none here would prove nothing.
foreach(variable ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS)
    string(FIND "$ENV{${variable}}" "log_path=${DIR}/" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${variable} does not send reports to ${DIR}/ (it is \"$ENV{${variable}}\"): "
                            "run the tests with ctest --preset asan")
    endif()
endforeach()

if(MODE STREQUAL "reset")
    file(REMOVE_RECURSE "${DIR}")
    file(MAKE_DIRECTORY "${DIR}")
elseif(MODE STREQUAL "check")
    file(GLOB reports LIST_DIRECTORIES false "${DIR}/*")
    list(LENGTH reports count)
    if(count EQUAL 0)
        message(STATUS "no sanitizer report in ${DIR}")
        return()
    endif()
    # One line per report (the process and its summary), then the first report whole.
    set(listing "")
    foreach(report ${reports})
        file(STRINGS "${report}" summary REGEX "^SUMMARY: ")
        get_filename_component(name "${report}" NAME)
        string(APPEND listing "  ${name}: ${summary}\n")
    endforeach()
    list(GET reports 0 first)
    file(READ "${first}" text LIMIT 60000)
    message(FATAL_ERROR "${count} sanitizer reports in ${DIR}:\n${listing}\nThe first, ${first}:\n${text}")
else()
    message(FATAL_ERROR "SanitizerLogs.cmake: MODE must be reset or check")
endif()
