# Warnings and sanitizers applied per target; on Windows every program gets
# the project's manifest (UTF-8 as its narrow character set).
function(mmt_target_options target)
  get_target_property(type ${target} TYPE)
  if(WIN32 AND type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/windows/program.rc)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      # GCC 12 reports std::string concatenation as overlapping memcpy (a known false positive).
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(MMT_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(MMT_SANITIZE)
      target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
  endif()
endfunction()

# The tests' own code is built for a short build, not for speed: at -O3 the
# expanded test macros take half as long again to compile, and the work a test
# measures or waits for runs in the libraries, which keep the build type's
# optimisation.
function(mmt_test_target_options target)
  mmt_target_options(${target})
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
    if(MMT_TEST_PCH)
      # Qt's targets compile with -fPIC; the shared precompiled header needs
      # the same code model in every test.
      target_compile_options(${target} PRIVATE -fPIC)
    endif()
  endif()
endfunction()

# One test executable per module, registered with CTest as one entry: a
# process per test case would run each suite's fixtures again for every case
# (several seconds each for the map fixtures). GoogleTest's own output names
# every failing case; run one with --gtest_filter. TARGET and FILTER register
# a part of another test program under its own name.
function(mmt_register_test name)
  cmake_parse_arguments(ARG "" "TARGET;FILTER" "LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TARGET)
    set(ARG_TARGET ${name})
  endif()
  set(filter "")
  if(ARG_FILTER)
    set(filter "--gtest_filter=${ARG_FILTER}")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_TARGET} --gtest_brief=1 ${filter})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  # The tracker window keeps its state in the user's config folder: each
  # test program gets its own, never the account's.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
                       "XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-config/${name};${ARG_ENVIRONMENT}")
endfunction()

# The big library headers nearly every test file includes, compiled once
# for all tests: each test file then compiles about a second faster. `owner`
# makes the header; the targets that reuse it must be built with the same
# flags (mmt_test_target_options).
set(MMT_TEST_PCH_HEADERS <gtest/gtest.h> <opencv2/core.hpp> <opencv2/imgproc.hpp> <filesystem>
    <fstream> <functional> <optional> <regex> <sstream> <string> <vector>)
function(mmt_test_pch owner)
  if(MMT_TEST_PCH)
    target_precompile_headers(${owner} PRIVATE ${MMT_TEST_PCH_HEADERS})
  endif()
endfunction()
function(mmt_reuse_test_pch target owner)
  if(MMT_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

function(mmt_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mmt_test_support ${ARG_LIBS} GTest::gtest_main)
  mmt_test_target_options(${name})
  mmt_reuse_test_pch(${name} mmt_test_support)
  target_compile_definitions(${name} PRIVATE MMT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  mmt_register_test(${name} LABELS "${ARG_LABELS}")
endfunction()
