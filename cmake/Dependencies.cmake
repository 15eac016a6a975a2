# Third-party packages.
#
# Windows (the cross-build of cmake/toolchain-mingw64.cmake): only what the
# folders built for Windows so far need (VESKO_WINDOWS_FOLDERS in the top
# CMakeLists.txt): threads, nlohmann-json, the headers the ground library's
# loaders declare libcurl, libcrypto and simdjson against, and GoogleTest.
if(WIN32)
  find_package(Threads REQUIRED)

  # The header-only pieces are the Linux host's packages, but the host's
  # include folders as a whole would put glibc's headers before mingw's. A
  # folder in the build tree holds links to just the header folders needed.
  set(VESKO_HOST_INCLUDE_DIRS /usr/include /usr/include/x86_64-linux-gnu)
  set(VESKO_WINDOWS_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
  file(MAKE_DIRECTORY ${VESKO_WINDOWS_INCLUDE})
  # Links <name> (a header folder, or one header) of the host into the
  # folder; `probe` is a file by which it is found.
  function(vesko_link_host_headers name probe)
    string(MAKE_C_IDENTIFIER "${name}" id)
    find_path(VESKO_HOST_HEADERS_${id} ${probe} PATHS ${VESKO_HOST_INCLUDE_DIRS}
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    file(CREATE_LINK ${VESKO_HOST_HEADERS_${id}}/${name} ${VESKO_WINDOWS_INCLUDE}/${name} SYMBOLIC)
  endfunction()
  vesko_link_host_headers(nlohmann nlohmann/json.hpp)
  vesko_link_host_headers(curl curl/curl.h)
  vesko_link_host_headers(openssl openssl/evp.h)
  vesko_link_host_headers(simdjson.h simdjson.h)

  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${VESKO_WINDOWS_INCLUDE})
  # The program defines libcurl's entry points itself (src/base/curl_loader.cpp):
  # CURL_STATICLIB keeps the headers from declaring them imports of a DLL.
  add_library(CURL::headers INTERFACE IMPORTED)
  target_include_directories(CURL::headers INTERFACE ${VESKO_WINDOWS_INCLUDE})
  target_compile_definitions(CURL::headers INTERFACE CURL_STATICLIB)
  # OpenSSL's headers read the build's configuration from
  # openssl/configuration.h, which the host has only for Linux (where a long
  # is 64 bits). This one states the libcrypto of OpenSSL's mingw64 target,
  # as far as the headers read it.
  set(VESKO_OPENSSL_CONFIG ${VESKO_WINDOWS_INCLUDE}/openssl-mingw64)
  file(CONFIGURE OUTPUT ${VESKO_OPENSSL_CONFIG}/openssl/configuration.h CONTENT [[
/* The configuration of OpenSSL 3 for 64-bit Windows (its mingw64 target):
   written by vesko's build for the public headers. */
#ifndef OPENSSL_CONFIGURATION_H
# define OPENSSL_CONFIGURATION_H
# define OPENSSL_CONFIGURED_API 30000
# define OPENSSL_THREADS
# define SIXTY_FOUR_BIT
# define RC4_INT unsigned int
#endif
]])
  file(CONFIGURE OUTPUT ${VESKO_OPENSSL_CONFIG}/openssl/opensslconf.h CONTENT [[
#ifndef OPENSSL_OPENSSLCONF_H
# define OPENSSL_OPENSSLCONF_H
# include <openssl/configuration.h>
# include <openssl/macros.h>
#endif
]])
  add_library(OpenSSL::headers INTERFACE IMPORTED)
  target_include_directories(OpenSSL::headers INTERFACE ${VESKO_WINDOWS_INCLUDE} ${VESKO_OPENSSL_CONFIG})
  add_library(simdjson::headers INTERFACE IMPORTED)
  target_include_directories(simdjson::headers INTERFACE ${VESKO_WINDOWS_INCLUDE})

  # GoogleTest and GoogleMock, built for Windows from Debian's sources
  # (libgtest-dev ships them); their targets carry the GTest:: names.
  find_path(VESKO_GOOGLETEST_SOURCE googletest/CMakeLists.txt PATHS /usr/src/googletest
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${VESKO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  return()
endif()

# Linux: everything from Debian 12's packages.
#
# Boost must be 1.81 (Boost.URL and the experimental channels); the 1.74
# runtime on the image must never be picked.
set(Boost_NO_SYSTEM_PATHS OFF)
# Boost comes from its static archives (Debian builds them position-independent):
# every shared library a program needs costs each start a mapping, its symbol
# relocations and page faults. Boost.Log's headers then use its static-link
# namespace, so nothing may define BOOST_LOG_DYN_LINK.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED
  COMPONENTS log log_setup system thread filesystem url date_time)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# The program is not linked against libcurl: src/base/curl_loader.cpp loads it
# at the first call, so commands that never open a connection do not pay for
# mapping its thirty-odd dependent libraries. Targets take only its headers.
add_library(CURL::headers INTERFACE IMPORTED)
target_include_directories(CURL::headers INTERFACE ${CURL_INCLUDE_DIRS})
# Nor against libcrypto: src/base/crypto.cpp loads it at its first signature.
add_library(OpenSSL::headers INTERFACE IMPORTED)
target_include_directories(OpenSSL::headers INTERFACE ${OPENSSL_INCLUDE_DIR})
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
# fmt and spdlog are only shared libraries here, and yaml-cpp's package names
# its shared one: the program takes fmt and spdlog header-only and links
# yaml-cpp's static archive (position-independent), so the agent frameworks
# that use them add nothing the loader maps at start-up.
set_property(TARGET spdlog::spdlog_header_only PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads fmt::fmt-header-only)
find_library(VESKO_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION_NONE ${VESKO_YAML_CPP_ARCHIVE}
                                          IMPORTED_LOCATION ${VESKO_YAML_CPP_ARCHIVE})
find_package(simdjson REQUIRED)
# Nor against libsimdjson: src/base/simdjson_loader.cpp loads it at the first
# validation of longer text.
add_library(simdjson::headers INTERFACE IMPORTED)
get_target_property(VESKO_SIMDJSON_INCLUDES simdjson::simdjson INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(VESKO_SIMDJSON_DEFINITIONS simdjson::simdjson INTERFACE_COMPILE_DEFINITIONS)
target_include_directories(simdjson::headers INTERFACE ${VESKO_SIMDJSON_INCLUDES})
target_compile_definitions(simdjson::headers INTERFACE ${VESKO_SIMDJSON_DEFINITIONS})
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# Libraries without CMake package files here come through pkg-config.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)
# Their static archives too, for the same reason as Boost's: the imported
# target links the archive instead of the shared library. None of them needs
# more than the threads library.
foreach(prefix RE2 XXHASH TREE_SITTER)
  find_library(VESKO_${prefix}_ARCHIVE NAMES lib${${prefix}_LIBRARIES}.a HINTS ${${prefix}_LIBRARY_DIRS} REQUIRED)
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${VESKO_${prefix}_ARCHIVE} Threads::Threads)
endforeach()
