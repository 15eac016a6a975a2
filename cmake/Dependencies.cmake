# Third-party packages.
#
# Windows (the cross-build of cmake/toolchain-mingw64.cmake): only what the
# folders built for Windows so far need (VESKO_WINDOWS_FOLDERS in the top
# CMakeLists.txt): threads, nlohmann-json, the headers the ground library's
# loaders declare libcurl, libcrypto and simdjson against, and GoogleTest.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DependenciesWindows.cmake)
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
