# Compiler settings shared by every target, carried by one interface target.
add_library(tvn_options INTERFACE)
target_include_directories(tvn_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tvn_options INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlaps inside std::string::replace once it is
  # inlined at -O2 (GCC bug 105329); the warning has no true positives here.
  target_compile_options(tvn_options INTERFACE -Wno-restrict)
endif()

if(WIN32)
  target_compile_definitions(tvn_options INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_options(tvn_options INTERFACE -static)
  # mingw-w64 g++ 12 in C++23 mode emits the (now inline, constexpr)
  # std::type_info::operator== into objects that use typeid, while the static
  # libstdc++ still carries its own out-of-line copy; the two are the same
  # function, so let the linker keep the first.
  target_link_options(tvn_options INTERFACE -Wl,--allow-multiple-definition)
endif()

if(TVN_SANITIZE)
  target_compile_options(tvn_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tvn_options INTERFACE -fsanitize=address,undefined)
endif()

# Archives without member dates, owners or modes: the same objects give the
# same bytes whenever and wherever they are archived.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
# The MinGW makefile rules first gather a target's objects in an archive of
# their own (objects.a); that one too.
foreach(rule LINK_EXECUTABLE CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE)
  string(REPLACE "<CMAKE_AR> qc " "<CMAKE_AR> qcD " CMAKE_CXX_${rule} "${CMAKE_CXX_${rule}}")
endforeach()

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  target_link_options(tvn_options INTERFACE -s)
  # The release is reproducible: two builds of the same source give the same
  # bytes, whatever folder they ran in and whenever (scripts/check-reproducible).
  # Paths that reach the objects (__FILE__, debug and profile data) are written
  # relative to the source and build folders. GCC tries the last map first, so
  # the build folder, which may lie inside the source folder, comes last.
  target_compile_options(tvn_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>
    $<$<COMPILE_LANGUAGE:CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/>)
  if(WIN32)
    # No link time in the PE header (ld writes one by default for PE).
    target_link_options(tvn_options INTERFACE -Wl,--no-insert-timestamp)
  endif()
endif()
