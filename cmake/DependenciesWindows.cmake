# Third-party libraries of the Windows cross-build (cmake/toolchain-mingw64.cmake),
# all static, cross-built from Debian's source packages by
# scripts/windows_deps.sh into a prefix outside the checkout;
# scripts/test_windows.sh passes that prefix in as VESKO_WINDOWS_DEPS. The
# targets carry the names the Linux side's packages give them, so the
# libraries' own CMakeLists read the same on both platforms.
find_package(Threads REQUIRED)

set(VESKO_WINDOWS_DEPS "" CACHE PATH "Prefix of the third-party libraries built for Windows")
if(NOT VESKO_WINDOWS_DEPS OR NOT EXISTS ${VESKO_WINDOWS_DEPS}/lib)
  message(FATAL_ERROR "VESKO_WINDOWS_DEPS must name the prefix scripts/windows_deps.sh built")
endif()
set(VESKO_DEPS_LIB ${VESKO_WINDOWS_DEPS}/lib)
set(VESKO_DEPS_INCLUDE ${VESKO_WINDOWS_DEPS}/include)
# Package files are read from the prefix as they are (their paths are the
# prefix's own), never re-rooted under the mingw tree.
list(APPEND CMAKE_FIND_ROOT_PATH ${VESKO_WINDOWS_DEPS})
set(vesko_from_prefix PATHS ${VESKO_DEPS_LIB}/cmake NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# A static archive of the prefix as an imported target `name`, with the
# include folder and what else it links.
function(vesko_prefix_archive name archive)
  cmake_parse_arguments(ARG "" "" "LINKS;DEFINES" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${VESKO_DEPS_LIB}/${archive})
  target_include_directories(${name} INTERFACE ${VESKO_DEPS_INCLUDE})
  if(ARG_LINKS)
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} INTERFACE ${ARG_DEFINES})
  endif()
endfunction()

# Boost's static archives, built against the static C++ runtime the program
# links; Boost.Log then uses its static-link namespace, so nothing may define
# BOOST_LOG_DYN_LINK.
set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED
  COMPONENTS log log_setup system thread filesystem url date_time ${vesko_from_prefix})

# Header-only libraries.
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${VESKO_DEPS_INCLUDE})
add_library(fmt::fmt-header-only INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt-header-only INTERFACE ${VESKO_DEPS_INCLUDE})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)
add_library(spdlog::spdlog_header_only INTERFACE IMPORTED GLOBAL)
target_include_directories(spdlog::spdlog_header_only INTERFACE ${VESKO_DEPS_INCLUDE})
target_compile_definitions(spdlog::spdlog_header_only INTERFACE SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog_header_only INTERFACE fmt::fmt-header-only Threads::Threads)

# libcurl over Schannel, with nghttp2, brotli and zlib. On Windows the program
# links it: the ground library's loader (src/base/curl_loader.cpp), which
# finds the shared library at the first call on Linux, is not built there.
vesko_prefix_archive(ZLIB::ZLIB libz.a)
vesko_prefix_archive(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
  LINKS ${VESKO_DEPS_LIB}/libnghttp2.a ${VESKO_DEPS_LIB}/libbrotlidec.a ${VESKO_DEPS_LIB}/libbrotlicommon.a
        ZLIB::ZLIB ws2_32 winmm advapi32 crypt32 bcrypt secur32 iphlpapi normaliz)
add_library(CURL::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(CURL::headers INTERFACE ${VESKO_DEPS_INCLUDE})
target_compile_definitions(CURL::headers INTERFACE CURL_STATICLIB)
set(VESKO_CURL_LINKED CURL::libcurl)

# OpenSSL's libcrypto (signatures, linked like libcurl rather than loaded) and
# libssl (the cluster's TLS transport).
vesko_prefix_archive(OpenSSL::Crypto libcrypto.a LINKS ws2_32 crypt32 advapi32 user32 bcrypt)
vesko_prefix_archive(OpenSSL::SSL libssl.a LINKS OpenSSL::Crypto)
add_library(OpenSSL::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(OpenSSL::headers INTERFACE ${VESKO_DEPS_INCLUDE})
set(VESKO_CRYPTO_LINKED OpenSSL::Crypto)

# simdjson, linked: the UTF-8 kernel calls its validator directly.
vesko_prefix_archive(simdjson::simdjson libsimdjson.a)
add_library(simdjson::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(simdjson::headers INTERFACE ${VESKO_DEPS_INCLUDE})
set(VESKO_SIMDJSON_STATIC_TARGET simdjson::simdjson CACHE STRING "" FORCE)

vesko_prefix_archive(yaml-cpp libyaml-cpp.a DEFINES YAML_CPP_STATIC_DEFINE)
# The names the Linux side's pkg-config gives these.
vesko_prefix_archive(PkgConfig::RE2 libre2.a LINKS Threads::Threads)
vesko_prefix_archive(PkgConfig::XXHASH libxxhash.a)
vesko_prefix_archive(PkgConfig::TREE_SITTER libtree-sitter.a)
vesko_prefix_archive(zstd::libzstd_static libzstd.a)
vesko_prefix_archive(RocksDB::rocksdb librocksdb.a LINKS zstd::libzstd_static shlwapi rpcrt4 Threads::Threads)

# GoogleTest and GoogleMock.
vesko_prefix_archive(GTest::gtest libgtest.a LINKS Threads::Threads)
vesko_prefix_archive(GTest::gmock libgmock.a LINKS GTest::gtest)
vesko_prefix_archive(GTest::gtest_main libgtest_main.a LINKS GTest::gtest)
vesko_prefix_archive(GTest::gmock_main libgmock_main.a LINKS GTest::gmock)
