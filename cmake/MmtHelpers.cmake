# Warnings and sanitizers applied per target.
function(mmt_target_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
    if(MMT_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(MMT_SANITIZE)
      target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
  endif()
endfunction()

# One test executable per module, registered with CTest through gtest_discover_tests.
function(mmt_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mmt_test_support ${ARG_LIBS} GTest::gtest_main)
  mmt_target_options(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MMT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
