# Helpers shared by every module: warnings as errors on our own code, test registration.

# Our code only: third-party headers come in as system includes and stay quiet.
function(varo_warnings target)
  # g++ 12 reports a false new/delete mismatch on Asio coroutine frames at -O2.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers -Wno-mismatched-new-delete)
  # Sanitizer instrumentation makes g++ 12 see uninitialised reads inside the standard library
  # (std::regex's std::function members) that do not exist.
  if(VARO_ASAN)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# varo_include_root(target): gives `target` an include root of its own that holds only its own
# folder, under the name it is included by (host/acp -> "acp/...", util -> "util/..."). Another
# target sees these headers only by linking `target`, so every use of a module is named in DEPS.
# The repository root, whichever project includes this file (the fuzzers configure on their own).
get_filename_component(VARO_REPO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(varo_include_root target)
  file(RELATIVE_PATH rel ${VARO_REPO_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^host/" "" rel "${rel}")
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${rel} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# varo_library(name SOURCES ... DEPS ...): a module library; its users include its headers as
# "<folder>/<header>.h" (see varo_include_root).
function(varo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${A_SOURCES})
  varo_include_root(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  varo_warnings(${name})
endfunction()

# varo_test(name SOURCES ... DEPS ... LABELS unit|integration|e2e)
# One executable per module suite; each test case runs as its own CTest test so that
# `ctest -j` spreads them over the cores.
function(varo_test name)
  if(NOT VARO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;ENVIRONMENT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} varo_test_support)
  varo_warnings(${name})
  # One label per test: gtest_discover_tests flattens list-valued properties.
  list(GET A_LABELS 0 label)
  set(properties LABELS ${label} TIMEOUT ${A_TIMEOUT})
  # ENVIRONMENT (one VAR=value) replaces what the caller's environment says for each test, as
  # a program whose leaks LeakSanitizer cannot read needs its leak check off even when the test
  # command turns it on for everything.
  if(A_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  # Listing a sanitized program's tests can pass the default 5 s on a loaded 2-core machine.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# varo_screenshots(name SOURCES ... DEPS ... [COST n]): a program that writes pictures into
# <build>/screenshots under a real X server without a screen (xvfb-run, Mesa), registered as an
# integration test; `scripts/screenshots` runs every such program in one go. Mesa's drivers are
# loaded and unloaded at run time, so what they keep past exit has no module left to suppress by:
# leaks are checked by the offscreen view tests instead. COST starts a long one early in a fresh
# clone, which has no record of test times.
function(varo_screenshots name)
  if(NOT VARO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} varo_test_support)
  target_compile_definitions(${name} PRIVATE
    VARO_SCREENSHOT_DIR="${PROJECT_BINARY_DIR}/screenshots")
  varo_warnings(${name})
  find_program(XVFB_RUN xvfb-run)
  if(XVFB_RUN)
    add_test(NAME ${name}
      COMMAND ${XVFB_RUN} -a -s "-screen 0 1920x1080x24" $<TARGET_FILE:${name}>)
    set(cost)
    if(A_COST)
      set(cost COST ${A_COST})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT 300 ${cost}
      ENVIRONMENT "QT_QPA_PLATFORM=xcb;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  endif()
endfunction()

# varo_bench(name SOURCES ... DEPS ...): built by default, run by hand.
function(varo_bench name)
  if(NOT VARO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  varo_warnings(${name})
endfunction()
