# One static library per source folder, one test executable per *_test.cpp.
#
# Files ending in _win32.cpp / _win32_test.cpp are built for Windows only;
# files ending in _posix.cpp / _posix_test.cpp for the native build only.

function(tvn_collect_sources out_var dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(result)
  foreach(file IN LISTS all)
    get_filename_component(name ${file} NAME_WE)
    if(name MATCHES "_test$" OR name STREQUAL "main")
      continue()
    endif()
    if(name MATCHES "_win32$" AND NOT WIN32)
      continue()
    endif()
    if(name MATCHES "_posix$" AND WIN32)
      continue()
    endif()
    list(APPEND result ${file})
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# tvn_add_library(NAME DIR [LIBS ...])
function(tvn_add_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  tvn_collect_sources(sources ${dir})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC tvn_options ${ARG_LIBS})
  else()
    # A folder whose code is headers only (or not yet written).
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE tvn_options ${ARG_LIBS})
  endif()
endfunction()

# The headers every test compiles (GoogleTest and the common standard
# headers) are parsed once per tree: each test executable reuses the
# precompiled header of tvn_test_pch, which has the same compile options.
# Only headers from outside this project go in, so editing our own headers
# never rebuilds it.
function(tvn_add_test_pch)
  if(NOT TVN_BUILD_TESTS OR TARGET tvn_test_pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/tvn_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's own object.\n")
  add_library(tvn_test_pch OBJECT ${source})
  target_link_libraries(tvn_test_pch PRIVATE tvn_options GTest::gmock GTest::gtest)
  target_precompile_headers(tvn_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map>
    <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
    <vector>)
endfunction()

# tvn_add_tests(PREFIX DIR [LIBS ...]): each DIR/*_test.cpp becomes the
# executable tvn_<prefix>_<stem> and the ctest test <prefix>.<stem>.
function(tvn_add_tests prefix dir)
  if(NOT TVN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(file IN LISTS tests)
    get_filename_component(stem ${file} NAME_WE)
    if(stem MATCHES "_win32_test$" AND NOT WIN32)
      continue()
    endif()
    if(stem MATCHES "_posix_test$" AND WIN32)
      continue()
    endif()
    string(REGEX REPLACE "_test$" "" short ${stem})
    set(target tvn_${prefix}_${short}_test)
    add_executable(${target} ${file})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} tvn_test_support GTest::gmock GTest::gtest_main)
    target_precompile_headers(${target} REUSE_FROM tvn_test_pch)
    add_test(NAME ${prefix}.${short} COMMAND ${target})
    set_tests_properties(${prefix}.${short} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
