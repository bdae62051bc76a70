# Proves the build rule that keeps test support out of the product, on small
# projects that use this repository's target functions:
#   1. a product library that reaches test support through another library
#      fails to configure, naming the chain;
#   2. test support may link product libraries, and products each other;
#   3. a product file that includes a test-support header fails to compile.
# Run with: cmake -DTVN_ROOT=<source> -DWORK=<scratch folder> -P <this file>
cmake_minimum_required(VERSION 3.25)

function(write_project dir body)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/src/product ${dir}/src/other ${dir}/support)
  file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(rule LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${TVN_ROOT}/cmake)
add_library(tvn_options INTERFACE)
target_include_directories(tvn_options INTERFACE ${TVN_ROOT}/src)
include(TalvaneTargets)
${body}
tvn_check_test_support_links()
")
endfunction()

function(configure dir out_result out_output)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(support "add_library(support INTERFACE)
tvn_mark_test_support(support)
")

# 1. product -> other -> support.
write_project(${WORK}/reaches "${support}
tvn_add_library(other \${PROJECT_SOURCE_DIR}/src/other LIBS support)
tvn_add_library(product \${PROJECT_SOURCE_DIR}/src/product LIBS other)
")
configure(${WORK}/reaches result output)
if(result EQUAL 0)
  message(FATAL_ERROR "a product that links test support configured:\n${output}")
endif()
foreach(expected "product target other links test support: other -> support"
                 "product target product links test support: product -> other -> support")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${expected}\" in:\n${output}")
  endif()
endforeach()

# 2. support -> product, product -> other: allowed.
write_project(${WORK}/allowed "tvn_add_library(other \${PROJECT_SOURCE_DIR}/src/other)
tvn_add_library(product \${PROJECT_SOURCE_DIR}/src/product LIBS other)
${support}
target_link_libraries(support INTERFACE product)
")
configure(${WORK}/allowed result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "products without test support failed to configure:\n${output}")
endif()

# 3. A product file that includes test support without linking it.
write_project(${WORK}/includes "tvn_add_library(product \${PROJECT_SOURCE_DIR}/src/product)
")
file(WRITE ${WORK}/includes/src/product/uses_support.cpp
     "#include \"cmd/talvane/testing/test_support.h\"\nint usesSupport() { return 0; }\n")
configure(${WORK}/includes result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the include case failed to configure:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/includes/build
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(FIND "${output}" "test support is built only into tests, benchmarks and the lab" at)
if(result EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "a product file that includes test support was not refused:\n${output}")
endif()

file(REMOVE_RECURSE ${WORK})
message(STATUS "test support stays out of the product")
