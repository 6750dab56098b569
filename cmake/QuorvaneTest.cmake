# quorvane_add_test(NAME SOURCES... LIBS ...): one QtTest executable, run offscreen by CTest.
# In a sanitizer build, QUORVANE_SANITIZER_LOG (a path prefix) makes every sanitized process of a
# test, child processes included, also leave its report in a file, so none can go unseen.
set(QUORVANE_SANITIZER_LOG "" CACHE STRING "Path prefix for sanitizer report files (sanitizer builds)")
function(quorvane_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${ARG_LIBS})
    target_compile_definitions(${name} PRIVATE QUORVANE_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data")
    add_test(NAME ${name} COMMAND ${name})
    set(log "")
    if(QUORVANE_SANITIZE AND QUORVANE_SANITIZER_LOG)
        set(log ":log_path=${QUORVANE_SANITIZER_LOG}")
    endif()
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FATAL_WARNINGS=0;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0${log};UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1${log};LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0"
        TIMEOUT 600)
endfunction()
