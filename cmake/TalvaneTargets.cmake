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

set(TVN_PRODUCT_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src)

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
  # Every library under src/ is product code, except the development
  # server's and the lab's, which are tools of this repository.
  cmake_path(IS_PREFIX TVN_PRODUCT_SOURCE_DIR "${dir}" NORMALIZE under_src)
  if(under_src AND NOT dir MATCHES "/src/cmd/talvane-(lab|server)(/|$)")
    tvn_mark_product(${name})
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

# tvn_tests_run_talvane(PREFIX STEM...): these tests run the real
# executable, which they find through TVN_TALVANE_EXE.
function(tvn_tests_run_talvane prefix)
  foreach(short IN LISTS ARGN)
    set(target tvn_${prefix}_${short}_test)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE TVN_TALVANE_EXE="$<TARGET_FILE:talvane>")
      add_dependencies(${target} talvane)
    endif()
  endforeach()
endfunction()

# tvn_tests_share_service_control(PREFIX STEM...): under Wine, a process
# that runs the service dispatcher outside the manager while the manager
# starts a service can take over that service's control connection: it runs
# as that service, and the real one never connects. Tests that do the one
# never run beside tests that start services, nor beside each other.
function(tvn_tests_share_service_control prefix)
  if(NOT WIN32 OR NOT TVN_BUILD_TESTS)
    return()
  endif()
  foreach(short IN LISTS ARGN)
    if(TEST ${prefix}.${short})
      set_tests_properties(${prefix}.${short} PROPERTIES RESOURCE_LOCK service_control_connection)
    endif()
  endforeach()
endfunction()

# Test support (simulated machines, fakes, doubles) is never part of the
# product. Product targets are marked with tvn_mark_product, test support
# with the TVN_TEST_SUPPORT property; tvn_check_test_support_links, run once
# the whole tree is configured, fails the configuration when any product
# target reaches test support through its links, however indirectly.
function(tvn_mark_product target)
  set_property(TARGET ${target} PROPERTY TVN_PRODUCT TRUE)
  set_property(GLOBAL APPEND PROPERTY TVN_PRODUCT_TARGETS ${target})
endfunction()

function(tvn_mark_test_support target)
  set_property(TARGET ${target} PROPERTY TVN_TEST_SUPPORT TRUE)
endfunction()

# Sets `out` to the chain "a -> b -> c" from `target` to the first test
# support target it links, or to "" when it links none.
function(tvn_find_test_support_link out target chain visited_var)
  set(visited ${${visited_var}})
  if(target IN_LIST visited)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  list(APPEND visited ${target})
  set(${visited_var} ${visited} PARENT_SCOPE)
  get_target_property(is_support ${target} TVN_TEST_SUPPORT)
  if(is_support)
    set(${out} "${chain}" PARENT_SCOPE)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND links ${interface})
  endif()
  foreach(link IN LISTS links)
    # $<LINK_ONLY:x> and similar wrappers name the target inside.
    string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
    if(TARGET ${link})
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      tvn_find_test_support_link(found ${link} "${chain} -> ${link}" visited)
      if(found)
        set(${visited_var} ${visited} PARENT_SCOPE)
        set(${out} "${found}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${visited_var} ${visited} PARENT_SCOPE)
  set(${out} "" PARENT_SCOPE)
endfunction()

function(tvn_check_test_support_links)
  get_property(products GLOBAL PROPERTY TVN_PRODUCT_TARGETS)
  foreach(product IN LISTS products)
    set(visited)
    tvn_find_test_support_link(found ${product} ${product} visited)
    if(found)
      message(SEND_ERROR "product target ${product} links test support: ${found}")
    endif()
  endforeach()
endfunction()
