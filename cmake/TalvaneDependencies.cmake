# Third-party libraries, all from Debian packages (scripts/deps installs them).

# libgcrypt: SHA-256, X25519 and the secure random source.
find_path(TVN_GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
if(WIN32)
  # The executable is linked statically: name the archives, since CMake's
  # Windows platform files would otherwise prefer the DLL import libraries.
  find_library(TVN_GCRYPT_LIBRARY NAMES libgcrypt.a REQUIRED)
  find_library(TVN_GPG_ERROR_LIBRARY NAMES libgpg-error.a REQUIRED)
  set(ZLIB_USE_STATIC_LIBS ON)
else()
  find_library(TVN_GCRYPT_LIBRARY gcrypt REQUIRED)
  find_library(TVN_GPG_ERROR_LIBRARY gpg-error REQUIRED)
endif()
add_library(tvn_gcrypt INTERFACE)
target_include_directories(tvn_gcrypt SYSTEM INTERFACE ${TVN_GCRYPT_INCLUDE_DIR})
target_link_libraries(tvn_gcrypt INTERFACE ${TVN_GCRYPT_LIBRARY} ${TVN_GPG_ERROR_LIBRARY})
if(WIN32)
  # The static libgpg-error needs the Winsock library.
  target_link_libraries(tvn_gcrypt INTERFACE ws2_32)
endif()

# zlib: deflate and CRC-32.
find_package(ZLIB REQUIRED)
if(WIN32 AND ZLIB_LIBRARY MATCHES "\\.dll\\.a$")
  message(FATAL_ERROR "zlib resolved to an import library: ${ZLIB_LIBRARY}")
endif()

# nlohmann-json is header-only. The cross compiler must not see the rest of
# /usr/include, so the Windows build gets a folder that holds only nlohmann/.
add_library(tvn_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(TVN_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(tvn_json_include ${CMAKE_BINARY_DIR}/third_party/include)
  file(COPY ${TVN_NLOHMANN_DIR}/nlohmann DESTINATION ${tvn_json_include})
  target_include_directories(tvn_json SYSTEM INTERFACE ${tvn_json_include})
else()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(tvn_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# The benchmarks use the test support library (the loopback servers), which
# needs GoogleTest too.
if(TVN_BUILD_TESTS OR (TVN_BUILD_BENCH AND NOT WIN32))
  if(CMAKE_CROSSCOMPILING)
    # No packaged GoogleTest for mingw: build the packaged sources with the
    # cross compiler.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

if(TVN_BUILD_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()

# HTTP(S): libcurl natively; the Windows build uses WinHTTP from the system,
# delay-loaded (TalvaneDelayImports.cmake).
add_library(tvn_http_client INTERFACE)
if(WIN32)
  target_link_libraries(tvn_http_client INTERFACE tvn_delayed_winhttp)
else()
  find_package(CURL REQUIRED)
  target_link_libraries(tvn_http_client INTERFACE CURL::libcurl)
endif()
