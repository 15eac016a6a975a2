#!/usr/bin/env bash
# Builds the third-party libraries of the 64-bit Windows build, cross-compiled
# with mingw-w64 (x86_64-w64-mingw32, posix threads) from Debian's own source
# packages, into a prefix kept outside the checkout.
#
#   bash scripts/windows_deps.sh [--check] [--jobs N] [LIBRARY...]
#   prefix=$(bash scripts/windows_deps.sh | tail -1)
#
# Libraries (all by default): boost zstd zlib brotli nghttp2 curl openssl re2
# rocksdb yaml-cpp simdjson xxhash tree-sitter googletest nlohmann-json fmt
# spdlog dtl. Everything is a static archive built with -O2, or headers.
#
# The prefix is ${XDG_CACHE_HOME:-$HOME/.cache}/vesko/windows-deps/<key>, or
# exactly $VESKO_WINDOWS_DEPS when that is set. The key is a hash of this
# script, the versions of the source packages Debian publishes (every library,
# whichever are asked for) and `x86_64-w64-mingw32-g++-posix --version`, so a
# prefix is reused until its recipe changes.
#
# A partial set is a complete prefix of its own: `windows_deps.sh boost` makes
# a prefix holding Boost alone, under the same key as the whole floor. A later
# run that asks for more copies the finished prefix to a staging folder beside
# it, builds only what is missing there and swaps the result into place; what
# is already built is never rebuilt, and a reader of the prefix always sees a
# finished one. The stamp file (.vesko-windows-deps-stamp) records the key and
# the libraries in it; a prefix without a stamp, or with another key's stamp,
# is half-built or stale and is built again. Builds hold a lock beside the
# prefix; a run that finds everything it asked for already built takes none.
#
# Sources and objects live in a temporary folder under ${TMPDIR:-/tmp}, removed
# at the end. Each library's build goes to its own log in the folder
# "<prefix>.logs" beside the prefix; on a failure the tail of that log is
# printed. Progress goes to stderr; the last line of stdout is the prefix.
#
# --check cross-compiles one small program per library, as a CMake consumer
# of the prefix would (package files where the library ships them, pkg-config
# where it does not), and runs each under Wine in a private, throwaway
# WINEPREFIX. It costs a Wine start-up and a CMake configure, so it is off by
# default.
#
# Host packages it needs are installed when missing (apt-get update once), and
# a deb-src entry for the mirrors of /etc/apt/sources.list.d/debian.sources is
# added so that `apt-get source` works. RocksDB's CMake picks up ccache by
# itself; with CCACHE_DISABLE set it does not.
set -euo pipefail

readonly TRIPLE=x86_64-w64-mingw32
readonly WIN_CC=${TRIPLE}-gcc-posix
readonly WIN_CXX=${TRIPLE}-g++-posix
SCRIPT_PATH=$(readlink -f "${BASH_SOURCE[0]}")
readonly SCRIPT_PATH

# Build order; a library comes after the ones it needs.
readonly ALL_LIBS=(boost zstd zlib brotli nghttp2 curl openssl re2 rocksdb yaml-cpp
                   simdjson xxhash tree-sitter googletest nlohmann-json fmt spdlog dtl)

# Debian source package and the upstream version it must have (a prefix of
# the Debian version, epoch included).
declare -A SOURCE_PACKAGE=(
  [boost]=boost1.81 [zstd]=libzstd [zlib]=zlib [brotli]=brotli [nghttp2]=nghttp2
  [curl]=curl [openssl]=openssl [re2]=re2 [rocksdb]=rocksdb [yaml-cpp]=yaml-cpp
  [simdjson]=simdjson [xxhash]=xxhash [tree-sitter]=tree-sitter
  [googletest]=googletest [nlohmann-json]=nlohmann-json3 [fmt]=fmtlib
  [spdlog]=spdlog [dtl]=dtl)
declare -A UPSTREAM_VERSION=(
  [boost]=1.81.0 [zstd]=1.5.4 [zlib]=1:1.2.13 [brotli]=1.0.9 [nghttp2]=1.52.0
  [curl]=7.88.1 [openssl]=3.0. [re2]=20220601 [rocksdb]=7.8.3 [yaml-cpp]=0.7.0
  [simdjson]=3.0.1 [xxhash]=0.8.1 [tree-sitter]=0.20.7 [googletest]=1.12.1
  [nlohmann-json]=3.11.2 [fmt]=9.1.0 [spdlog]=1:1.10.0 [dtl]=1.20)
declare -A NEEDS=([curl]="zlib brotli nghttp2" [rocksdb]=zstd [spdlog]=fmt)
# Header-only libraries whose Debian binary package holds exactly the
# headers of the source package: the fallback when the mirror has lost the
# source files but still serves the package built from them.
declare -A HEADER_PACKAGE=([dtl]=libdtl-dev)

note() { echo "windows-deps: $*" >&2; }
die() { note "error: $*"; exit 1; }

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$SCRIPT_PATH" >&2
  exit "${1:-0}"
}

# --- Command line ----------------------------------------------------------
RUN_CHECKS=0
JOBS=$(nproc)
REQUESTED=()
while (($#)); do
  case $1 in
    --check) RUN_CHECKS=1 ;;
    --jobs) JOBS=${2:?--jobs needs a number}; shift ;;
    --jobs=*) JOBS=${1#--jobs=} ;;
    -j?*) JOBS=${1#-j} ;;
    -h|--help) usage 0 ;;
    -*) note "unknown option $1"; usage 2 ;;
    *) [[ -n ${SOURCE_PACKAGE[$1]:-} ]] || die "unknown library '$1' (known: ${ALL_LIBS[*]})"
       REQUESTED+=("$1") ;;
  esac
  shift
done
[[ $JOBS =~ ^[1-9][0-9]*$ ]] || die "--jobs needs a positive number, not '$JOBS'"
((${#REQUESTED[@]})) || REQUESTED=("${ALL_LIBS[@]}")

# The requested libraries with everything they need, in build order.
closure() {
  local -A want=()
  local lib dep pending=("$@")
  while ((${#pending[@]})); do
    lib=${pending[0]}; pending=("${pending[@]:1}")
    [[ -n ${want[$lib]:-} ]] && continue
    want[$lib]=1
    for dep in ${NEEDS[$lib]:-}; do pending+=("$dep"); done
  done
  for lib in "${ALL_LIBS[@]}"; do [[ -n ${want[$lib]:-} ]] && echo "$lib"; done
  return 0
}
mapfile -t WANTED < <(closure "${REQUESTED[@]}")

# --- Host packages and Debian's source index -------------------------------
APT_UPDATED=0
apt_update_once() {
  ((APT_UPDATED)) && return 0
  note "apt-get update"
  apt-get update -q >&2 || die "apt-get update failed"
  APT_UPDATED=1
}

ensure_host_tools() {
  local -a missing=()
  local pair tool package
  local -a needed=(
    "bison:bison" "cmake:cmake" "ninja:ninja-build" "perl:perl" "python3:python3"
    "make:make" "dpkg-source:dpkg-dev" "xz:xz-utils" "flock:util-linux"
    "pkg-config:pkgconf" "$WIN_CC:gcc-mingw-w64-x86-64-posix" "$WIN_CXX:g++-mingw-w64-x86-64-posix"
    "${TRIPLE}-ar:binutils-mingw-w64-x86-64")
  ((RUN_CHECKS)) && needed+=("wine:wine" "wineserver:wine64")
  for pair in "${needed[@]}"; do
    tool=${pair%%:*} package=${pair#*:}
    command -v "$tool" >/dev/null 2>&1 || missing+=("$package")
  done
  # RE2's Unicode tables are generated from the Unicode Character Database.
  [[ -f /usr/share/unicode/UnicodeData.txt ]] || missing+=(unicode-data)
  ((${#missing[@]})) || return 0
  note "installing host packages: ${missing[*]}"
  apt_update_once
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2 \
    || die "could not install ${missing[*]}"
}

# apt-get source needs deb-src entries; they mirror the deb ones of
# debian.sources (same URIs, suites, components and key).
readonly DEB_SRC_LIST=/etc/apt/sources.list.d/vesko-deb-src.sources
ensure_deb_src() {
  local wanted
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    wanted=$(sed -n 's/^Types:.*/Types: deb-src/p; /^\(URIs\|Suites\|Components\|Signed-By\):/p; /^[[:space:]]*$/p' \
               /etc/apt/sources.list.d/debian.sources | cat -s)
  else
    wanted="Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  fi
  if [[ ! -f $DEB_SRC_LIST || $(<"$DEB_SRC_LIST") != "$wanted" ]]; then
    note "adding deb-src entries in $DEB_SRC_LIST"
    printf '%s\n' "$wanted" >"$DEB_SRC_LIST"
    APT_UPDATED=0
    apt_update_once
  fi
}

# Every published version of a library's source package with the right
# upstream version, newest first.
declare -A VERSIONS=()
list_versions() {
  local lib=$1 v sorted=() i
  while read -r v; do
    [[ $v == "${UPSTREAM_VERSION[$lib]}"* ]] || continue
    # insertion sort by Debian's version order, newest first
    for ((i = 0; i < ${#sorted[@]}; i++)); do
      dpkg --compare-versions "$v" gt "${sorted[i]}" && break
    done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done < <(apt-cache showsrc --only-source "${SOURCE_PACKAGE[$lib]}" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  echo "${sorted[*]}"
}

resolve_versions() {
  local lib
  for lib in "${ALL_LIBS[@]}"; do
    VERSIONS[$lib]=$(list_versions "$lib")
    if [[ -z ${VERSIONS[$lib]} ]] && ((!APT_UPDATED)); then
      apt_update_once
      VERSIONS[$lib]=$(list_versions "$lib")
    fi
    [[ -n ${VERSIONS[$lib]} ]] \
      || die "Debian publishes no source of ${SOURCE_PACKAGE[$lib]} ${UPSTREAM_VERSION[$lib]}*"
  done
}

compute_key() {
  local lib
  {
    cat "$SCRIPT_PATH"
    for lib in "${ALL_LIBS[@]}"; do echo "$lib ${SOURCE_PACKAGE[$lib]} ${VERSIONS[$lib]}"; done
    "$WIN_CXX" --version
  } | sha256sum | cut -c1-16
}

# --- Prefix and stamp ------------------------------------------------------
readonly STAMP_NAME=.vesko-windows-deps-stamp

# Libraries a finished prefix of this key holds, one a line; nothing when the
# prefix is missing, half-built or of another key.
stamped_libs() {
  local stamp=$1/$STAMP_NAME
  [[ -f $stamp ]] || return 0
  [[ $(sed -n 's/^key=//p' "$stamp") == "$KEY" ]] || return 0
  sed -n 's/^libs=//p' "$stamp" | tr ' ' '\n' | sed '/^$/d'
}

missing_libs() {
  local -A have=()
  local lib
  while read -r lib; do have[$lib]=1; done < <(stamped_libs "$PREFIX")
  for lib in "${WANTED[@]}"; do [[ -n ${have[$lib]:-} ]] || echo "$lib"; done
  return 0
}

# --- Build helpers (run inside a library's build, output to its log) ------
write_toolchain() {
  mkdir -p "$1/share/vesko-windows-deps"
  cat >"$1/share/vesko-windows-deps/toolchain.cmake" <<EOF
# Cross-compiles for 64-bit Windows with mingw-w64 (posix threads) and finds
# libraries in the prefix this file lies in before the mingw sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER ${WIN_CC})
set(CMAKE_CXX_COMPILER ${WIN_CXX})
set(CMAKE_RC_COMPILER ${TRIPLE}-windres)
set(CMAKE_AR ${TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TRIPLE}-ranlib CACHE FILEPATH "")
get_filename_component(VESKO_WINDOWS_DEPS_PREFIX "\${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "\${VESKO_WINDOWS_DEPS_PREFIX}" /usr/${TRIPLE})
list(APPEND CMAKE_PREFIX_PATH "\${VESKO_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# cmake_configure SOURCE_DIR [ARGS...]: configures the library's build folder.
cmake_configure() {
  local src=$1; shift
  cmake -S "$src" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$STAGE/share/vesko-windows-deps/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$STAGE" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@"
}

cmake_build() { cmake --build "$BUILD" -j "$JOBS" --target "$@"; }
cmake_install() { cmake --install "$BUILD"; }

# write_pc NAME VERSION LIBS [CFLAGS] [REQUIRES]: a relocatable pkg-config file.
write_pc() {
  mkdir -p "$STAGE/lib/pkgconfig"
  cat >"$STAGE/lib/pkgconfig/$1.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $1 for ${TRIPLE}
Version: $2
Requires.private: ${5:-}
Libs: -L\${libdir} $3
Cflags: -I\${includedir} ${4:-}
EOF
}

# fetch_source LIB: unpacks the newest fetchable source of LIB into
# $WORK/src/LIB and sets SRC. The security archive lists versions whose files
# it no longer serves, so older versions are tried in turn.
fetch_source() {
  local lib=$1 package=${SOURCE_PACKAGE[$1]} dir=$WORK/src/$1 v
  for v in ${VERSIONS[$lib]}; do
    rm -rf "$dir"; mkdir -p "$dir"
    echo "+ apt-get source $package=$v"
    if (cd "$dir" && apt-get source -q --only-source "$package=$v"); then
      SRC=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)
      echo "source $package $v" >"$WORK/used.$lib"
      return 0
    fi
  done
  if [[ -n ${HEADER_PACKAGE[$lib]:-} ]]; then
    for v in ${VERSIONS[$lib]}; do
      rm -rf "$dir"; mkdir -p "$dir"
      echo "+ apt-get download ${HEADER_PACKAGE[$lib]}=$v (its source files are not served)"
      if (cd "$dir" && apt-get download -q "${HEADER_PACKAGE[$lib]}=$v") \
         && dpkg-deb -x "$dir"/*.deb "$dir/unpacked"; then
        SRC=$dir/unpacked
        echo "binary ${HEADER_PACKAGE[$lib]} $v (built from $package $v)" >"$WORK/used.$lib"
        return 0
      fi
    done
  fi
  echo "no version of $package (${VERSIONS[$lib]}) could be fetched"
  return 1
}

# --- Libraries -------------------------------------------------------------
# Each build_LIB runs in a subshell with errexit, in $SRC (the unpacked
# source), with an empty $BUILD folder, and installs into $STAGE.

build_boost() {
  # Debian's source has neither b2's generated grammar nor the boost/ header
  # tree; b2 makes the tree while it stages.
  (cd tools/build && bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y)
  ./bootstrap.sh --with-toolset=gcc
  echo "using gcc : mingw : $WIN_CXX : <archiver>${TRIPLE}-ar <ranlib>${TRIPLE}-ranlib <rc>${TRIPLE}-windres ;" \
    >"$BUILD/user-config.jam"
  # The system layout names the archives as on Linux (libboost_log.a). System
  # is a header-only library with a stub archive; its CMake package file is
  # still what find_package(... COMPONENTS system) asks for.
  ./b2 -q -j"$JOBS" --user-config="$BUILD/user-config.jam" --build-dir="$BUILD/obj" \
    --stagedir="$BUILD/stage" --layout=system \
    --with-url --with-log --with-thread --with-filesystem --with-date_time --with-system \
    toolset=gcc-mingw target-os=windows address-model=64 architecture=x86 \
    link=static threading=multi runtime-link=static variant=release \
    cflags=-O2 cxxflags=-O2 stage
  mkdir -p "$STAGE/include" "$STAGE/lib"
  cp -rL boost "$STAGE/include/"
  cp -a "$BUILD"/stage/lib/*.a "$BUILD/stage/lib/cmake" "$STAGE/lib/"
  # The staged package files find the headers in the source root, a relative
  # path from the stage folder; here they are the prefix's include/.
  STAGED=$BUILD/stage/lib/cmake PREFIXED=$STAGE/lib/cmake SOURCE_ROOT=$(basename "$SRC") \
    find "$STAGE/lib/cmake" -name '*.cmake' -exec perl -pi -e '
      s/\Q$ENV{STAGED}\E/$ENV{PREFIXED}/g;
      s{"\$\{_BOOST_CMAKEDIR\}/(?:\.\./)+src/boost/\Q$ENV{SOURCE_ROOT}\E/"}{"\${_BOOST_CMAKEDIR}/../../include/"}g;
    ' {} +
  if grep -rlF "$WORK" "$STAGE/lib/cmake" || grep -rl 'src/boost/' "$STAGE/lib/cmake"; then
    echo "Boost's package files still name the build folder"
    return 1
  fi
}

build_zstd() {
  cmake_configure build/cmake -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=ON \
    -DZSTD_LEGACY_SUPPORT=OFF
  cmake_build libzstd_static
  cmake_install
}

build_zlib() {
  # Debian's source has no win32 makefile; the library is its top-level C files.
  local sources=(adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback
                 inffast inflate inftrees trees uncompr zutil)
  printf '%s\n' "${sources[@]}" |
    xargs -P "$JOBS" -I{} "$WIN_CC" -O2 -DNDEBUG -Wall -c {}.c -o "$BUILD/{}.o"
  local objects=("${sources[@]/#/$BUILD/}")
  mkdir -p "$STAGE/lib"
  "${TRIPLE}-ar" rcs "$STAGE/lib/libz.a" "${objects[@]/%/.o}"
  install -D -m644 -t "$STAGE/include" zlib.h zconf.h
  write_pc zlib "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' zlib.h)" -lz
}

build_brotli() {
  cmake_configure . -DBROTLI_DISABLE_TESTS=ON
  cmake_build brotlicommon-static brotlidec-static brotlienc-static
  # Only the static archives are built, under the names the shared ones would
  # have, so that consumers (curl's FindBrotli) find them as -lbrotlidec. The
  # decoder and encoder archives carry the common objects too: curl's package
  # file links brotlicommon before brotlidec, too early for a static link.
  local part
  mkdir -p "$STAGE/lib" "$BUILD/common"
  install -m644 "$BUILD/libbrotlicommon-static.a" "$STAGE/lib/libbrotlicommon.a"
  (cd "$BUILD/common" && "${TRIPLE}-ar" x ../libbrotlicommon-static.a)
  for part in dec enc; do
    cp "$BUILD/libbrotli$part-static.a" "$STAGE/lib/libbrotli$part.a"
    "${TRIPLE}-ar" rs "$STAGE/lib/libbrotli$part.a" "$BUILD"/common/*.obj
  done
  mkdir -p "$STAGE/include"
  cp -r c/include/brotli "$STAGE/include/"
  write_pc libbrotlicommon 1.0.9 -lbrotlicommon
  write_pc libbrotlidec 1.0.9 -lbrotlidec "" libbrotlicommon
  write_pc libbrotlienc 1.0.9 -lbrotlienc "" libbrotlicommon
}

build_nghttp2() {
  # mingw has both clock_gettime (winpthreads) and GetTickCount64, and with
  # both this version's nghttp2_time.c calls a helper it did not define; it
  # takes GetTickCount64 alone.
  cmake_configure . -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF -DWITH_LIBXML2=OFF \
    -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF
  cmake_build nghttp2_static
  cmake_install
  rm -rf "$STAGE/share/doc/nghttp2" "$STAGE/share/nghttp2"  # a README and an OCSP script
  rmdir --ignore-fail-on-non-empty "$STAGE/share/doc"
  # The static library's headers need NGHTTP2_STATICLIB on Windows, or they
  # declare every function as imported from a DLL.
  sed -i 's/^Cflags: \(.*\)/Cflags: \1 -DNGHTTP2_STATICLIB/' "$STAGE/lib/pkgconfig/libnghttp2.pc"
}

build_curl() {
  # Schannel for TLS, no CA file or folder of the build host compiled in.
  cmake_configure . -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
    -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DUSE_NGHTTP2=ON -DCURL_BROTLI=ON -DCURL_ZLIB=ON -DCURL_ZSTD=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB"
  cmake_build libcurl
  cmake_install
}

build_openssl() {
  # Out of the source tree; CC is prefixed by --cross-compile-prefix.
  cd "$BUILD"
  CC=gcc-posix perl "$SRC/Configure" mingw64 no-tests no-shared \
    --cross-compile-prefix="${TRIPLE}-" --prefix="$STAGE" --libdir=lib -O2
  make -j"$JOBS" build_libs
  make install_dev
}

build_re2() {
  # Debian's source lacks three generated tables.
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
  cmake_configure . -DRE2_BUILD_TESTING=OFF
  cmake_build re2
  cmake_install
  write_pc re2 "${UPSTREAM_VERSION[re2]}" -lre2 "" ""
}

build_rocksdb() {
  local ccache=()
  [[ -n ${CCACHE_DISABLE:-} ]] && ccache=(-DCCACHE_FOUND=OFF)
  # USE_RTTI as in Debian's Linux build: the program derives from RocksDB's
  # classes (a merge operator), which needs their type information.
  cmake_configure . "${ccache[@]}" -DWITH_ZSTD=ON -Dzstd_ROOT_DIR="$STAGE" \
    -DWITH_SNAPPY=OFF -DWITH_LZ4=OFF -DWITH_BZ2=OFF -DWITH_ZLIB=OFF -DWITH_GFLAGS=OFF \
    -DWITH_TESTS=OFF -DWITH_TOOLS=OFF -DWITH_CORE_TOOLS=OFF -DWITH_BENCHMARK_TOOLS=OFF \
    -DWITH_TRACE_TOOLS=OFF -DWITH_JNI=OFF -DROCKSDB_BUILD_SHARED=OFF -DUSE_RTTI=ON \
    -DFAIL_ON_WARNINGS=OFF -DPORTABLE=ON -DWITH_WINDOWS_UTF8_FILENAMES=ON \
    -DROCKSDB_INSTALL_ON_WINDOWS=ON
  cmake_build rocksdb
  cmake_install
}

build_yaml-cpp() {
  cmake_configure . -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_INSTALL=ON
  cmake_build yaml-cpp
  cmake_install
}

build_simdjson() {
  cmake_configure . -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
  cmake_build simdjson
  cmake_install
}

build_xxhash() {
  cmake_configure cmake_unofficial -DXXHASH_BUILD_XXHSUM=OFF
  cmake_build xxhash
  cmake_install
  # its pkg-config file names /usr as the prefix
  write_pc libxxhash "${UPSTREAM_VERSION[xxhash]}" -lxxhash
}

build_tree-sitter() {
  # The runtime is one translation unit; the CLI and bindings are not needed.
  local obj=$BUILD/lib.o
  "$WIN_CC" -O2 -DNDEBUG -std=gnu99 -Ilib/src -Ilib/include -c lib/src/lib.c -o "$obj"
  mkdir -p "$STAGE/lib"
  "${TRIPLE}-ar" rcs "$STAGE/lib/libtree-sitter.a" "$obj"
  install -D -m644 -t "$STAGE/include/tree_sitter" lib/include/tree_sitter/*.h
  write_pc tree-sitter "${UPSTREAM_VERSION[tree-sitter]}" -ltree-sitter
}

build_googletest() {
  cmake_configure . -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF \
    -Dgtest_build_samples=OFF -Dgmock_build_tests=OFF
  cmake_build gtest gtest_main gmock gmock_main
  cmake_install
}

build_nlohmann-json() {
  cmake_configure . -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=ON
  cmake_install
}

# write_version_file FILE VERSION COMPATIBILITY: CMake's package version file.
write_version_file() {
  cat >"$BUILD/version.cmake" <<'EOF'
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${FILE}" VERSION "${VERSION}" COMPATIBILITY "${COMPATIBILITY}" ARCH_INDEPENDENT)
EOF
  cmake -DFILE="$1" -DVERSION="$2" -DCOMPATIBILITY="$3" -P "$BUILD/version.cmake"
}

# fmt and spdlog are used header-only: their headers, and package files
# with the header-only targets their own CMake would export.
build_fmt() {
  local version dir=$STAGE/lib/cmake/fmt
  version=$(sed -n 's/^#define FMT_VERSION \([0-9]*\)/\1/p' include/fmt/core.h)
  version=$((version / 10000)).$((version / 100 % 100)).$((version % 100))
  mkdir -p "$STAGE/include" "$dir"
  cp -r include/fmt "$STAGE/include/"
  cat >"$dir/fmt-config.cmake" <<'EOF'
# fmt, header-only.
get_filename_component(_fmt_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET fmt::fmt-header-only)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
  set_target_properties(fmt::fmt-header-only PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1"
    INTERFACE_INCLUDE_DIRECTORIES "${_fmt_prefix}/include")
endif()
unset(_fmt_prefix)
EOF
  write_version_file "$dir/fmt-config-version.cmake" "$version" AnyNewerVersion
}

build_spdlog() {
  local version dir=$STAGE/lib/cmake/spdlog
  version=$(sed -n 's/^#define SPDLOG_VER_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)/\2/p' include/spdlog/version.h | paste -sd.)
  mkdir -p "$STAGE/include" "$dir"
  cp -r include/spdlog "$STAGE/include/"
  cat >"$dir/spdlogConfig.cmake" <<'EOF'
# spdlog, header-only, formatting with the external fmt (header-only too).
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_dependency(fmt CONFIG)
get_filename_component(_spdlog_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET spdlog::spdlog_header_only)
  add_library(spdlog::spdlog_header_only INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog_header_only PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL"
    INTERFACE_INCLUDE_DIRECTORIES "${_spdlog_prefix}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;fmt::fmt-header-only")
endif()
unset(_spdlog_prefix)
EOF
  write_version_file "$dir/spdlogConfigVersion.cmake" "$version" SameMajorVersion
}

build_dtl() {
  local headers
  headers=$(find . -type f -name dtl.hpp -path '*dtl/dtl.hpp' | head -1)
  [[ -n $headers ]] || { echo "dtl/dtl.hpp not found in $SRC"; return 1; }
  mkdir -p "$STAGE/include/dtl"
  cp "$(dirname "$headers")"/*.hpp "$STAGE/include/dtl/"
}

# build_one LIB: fetches and builds one library; meant for a subshell.
build_one() {
  local lib=$1
  fetch_source "$lib"
  BUILD=$WORK/build/$lib
  rm -rf "$BUILD"; mkdir -p "$BUILD"
  cd "$SRC"
  "build_$lib"
}

fmt_time() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# --- Checks under Wine -----------------------------------------------------
# One program per library; each prints one line and exits 0 when it worked.
write_check_sources() {
  local dir=$1
  mkdir -p "$dir"
  cat >"$dir/boost.cpp" <<'EOF'
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/from_stream.hpp>
#include <boost/thread.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

int main() {
  auto url = boost::urls::parse_uri("https://example.com:8443/a/b?x=1#f");
  if (!url || url->port() != "8443" || url->host() != "example.com") return 1;
  auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  boost::filesystem::create_directories(dir);
  auto file = dir / "check.log";
  std::istringstream settings("[Sinks.File]\nDestination=TextFile\nFileName=\"" +
                              file.generic_string() + "\"\nAutoFlush=true\nFormat=\"%Message%\"\n");
  boost::log::init_from_stream(settings);  // Boost.Log's setup library
  boost::log::add_common_attributes();
  boost::thread writer([] { BOOST_LOG_TRIVIAL(info) << "written from a boost::thread"; });
  writer.join();
  boost::log::core::get()->remove_all_sinks();
  std::ifstream in(file.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  boost::filesystem::remove_all(dir);
  if (text.find("written from a boost::thread") == std::string::npos) return 2;
  auto date = boost::posix_time::to_iso_extended_string(boost::posix_time::from_time_t(86400 * 365));
  if (date != "1971-01-01T00:00:00") return 3;
  std::cout << "url host " << url->host() << ", log line read back, " << date << "\n";
}
EOF
  cat >"$dir/zstd.cpp" <<'EOF'
#include <zstd.h>
#include <iostream>
#include <string>
#include <vector>

int main() {
  std::string text(100000, 'v');
  std::vector<char> packed(ZSTD_compressBound(text.size()));
  size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(n)) return 1;
  std::string back(text.size(), '\0');
  size_t m = ZSTD_decompress(back.data(), back.size(), packed.data(), n);
  if (ZSTD_isError(m) || back != text) return 2;
  std::cout << "zstd " << ZSTD_versionString() << ": " << text.size() << " -> " << n << " bytes and back\n";
}
EOF
  cat >"$dir/zlib.cpp" <<'EOF'
#include <zlib.h>
#include <iostream>
#include <string>
#include <vector>

int main() {
  std::string text(100000, 'z');
  uLongf n = compressBound(text.size());
  std::vector<Bytef> packed(n);
  if (compress2(packed.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6) != Z_OK) return 1;
  std::string back(text.size(), '\0');
  uLongf m = back.size();
  if (uncompress(reinterpret_cast<Bytef*>(back.data()), &m, packed.data(), n) != Z_OK || back != text) return 2;
  std::cout << "zlib " << zlibVersion() << ": " << text.size() << " -> " << n << " bytes and back\n";
}
EOF
  cat >"$dir/brotli.cpp" <<'EOF'
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <iostream>
#include <string>
#include <vector>

int main() {
  std::string text(100000, 'b');
  size_t n = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<uint8_t> packed(n);
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &n, packed.data())) return 1;
  std::string back(text.size(), '\0');
  size_t m = back.size();
  if (BrotliDecoderDecompress(n, packed.data(), &m, reinterpret_cast<uint8_t*>(back.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS || back != text) return 2;
  uint32_t v = BrotliDecoderVersion();
  std::cout << "brotli " << (v >> 24) << "." << ((v >> 12) & 0xfff) << "." << (v & 0xfff) << ": "
            << text.size() << " -> " << n << " bytes and back\n";
}
EOF
  cat >"$dir/nghttp2.cpp" <<'EOF'
#include <nghttp2/nghttp2.h>
#include <iostream>
#include <string>

static ssize_t collect(nghttp2_session*, const uint8_t* data, size_t length, int, void* out) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

int main() {
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(callbacks, collect);
  std::string wire;
  nghttp2_session* session;
  if (nghttp2_session_client_new(&session, callbacks, &wire) != 0) return 1;
  nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &settings, 1) != 0) return 2;
  if (nghttp2_session_send(session) != 0) return 3;
  nghttp2_session_del(session);
  nghttp2_session_callbacks_del(callbacks);
  if (wire.rfind(NGHTTP2_CLIENT_MAGIC, 0) != 0) return 4;
  std::cout << "nghttp2 " << nghttp2_version(0)->version_str << ": client preface and SETTINGS, "
            << wire.size() << " bytes\n";
}
EOF
  cat >"$dir/curl.cpp" <<'EOF'
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

static size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

static bool fetch(const std::string& url, std::string* body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) std::cerr << url << ": " << curl_easy_strerror(code) << "\n";
  return code == CURLE_OK;
}

// With an argument, also fetches that URL (a loopback HTTP server) and
// expects the text "served over loopback HTTP".
int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string tls = info->ssl_version ? info->ssl_version : "";
  if (tls.find("Schannel") == std::string::npos || tls.find("OpenSSL") != std::string::npos) return 2;
  if (!(info->features & CURL_VERSION_HTTP2) || !(info->features & CURL_VERSION_BROTLI) || !info->libz_version) return 3;
  CURL* easy = curl_easy_init();
  char* ca_file = nullptr;
  char* ca_path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &ca_file);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &ca_path);
  curl_easy_cleanup(easy);
  if (ca_file || ca_path) return 4;  // no CA locations of the build host
  auto file = std::filesystem::temp_directory_path() / "vesko-curl-check.txt";
  std::ofstream(file, std::ios::binary) << "fetched through file://";
  std::string body;
  bool read = fetch("file:///" + file.generic_string(), &body);
  std::filesystem::remove(file);
  if (!read || body != "fetched through file://") return 5;
  std::string over_http;
  if (argc > 1) {
    body.clear();
    if (!fetch(argv[1], &body) || body != "served over loopback HTTP") return 6;
    over_http = ", loopback HTTP read back";
  }
  std::cout << "curl " << info->version << " with " << tls << ", nghttp2 " << info->nghttp2_version
            << ", brotli " << info->brotli_version << ", zlib " << info->libz_version
            << "; no CA paths; file:// read back" << over_http << "\n";
  curl_global_cleanup();
}
EOF
  cat >"$dir/openssl.cpp" <<'EOF'
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <cstdio>
#include <iostream>
#include <string>

int main() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest("abc", 3, digest, &n, EVP_sha256(), nullptr)) return 1;
  std::string hex;
  char byte[3];
  for (unsigned i = 0; i < n; ++i) { std::snprintf(byte, sizeof byte, "%02x", digest[i]); hex += byte; }
  if (hex != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") return 2;
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return 3;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return 4;
  SSL_CTX_free(context);
  std::cout << OpenSSL_version(OPENSSL_VERSION) << ": SHA-256, RAND_bytes and a TLS client context\n";
}
EOF
  cat >"$dir/re2.cpp" <<'EOF'
#include <re2/re2.h>
#include <iostream>
#include <string>

int main() {
  std::string name;
  int number = 0;
  if (!RE2::FullMatch("vesko-2024", R"((\w+)-(\d+))", &name, &number) || name != "vesko" || number != 2024) return 1;
  // the generated Unicode tables: a script class and case folding
  if (!RE2::FullMatch("\xce\xb1\xce\xb2\xce\xb3", R"(\p{Greek}+)")) return 2;
  if (!RE2::FullMatch("\xce\xa3\xce\x91\xce\xa3", "(?i)\xcf\x83\xce\xb1\xcf\x82")) return 3;
  if (!RE2::PartialMatch("word", R"([[:alpha:]]+)")) return 4;
  std::cout << "re2: captures, \\p{Greek}, Unicode case folding, POSIX classes\n";
}
EOF
  cat >"$dir/rocksdb.cpp" <<'EOF'
#include <rocksdb/db.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/options.h>
#include <iostream>
#include <memory>
#include <string>

// Derived like the program's own merge operator: needs RocksDB's RTTI.
class CommaAppend : public rocksdb::AssociativeMergeOperator {
 public:
  bool Merge(const rocksdb::Slice&, const rocksdb::Slice* existing, const rocksdb::Slice& value,
             std::string* merged, rocksdb::Logger*) const override {
    *merged = existing ? existing->ToString() + "," + value.ToString() : value.ToString();
    return true;
  }
  const char* Name() const override { return "CommaAppend"; }
};

int main() {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.compression = rocksdb::kZSTD;  // Open refuses a compression it was not built with
  options.merge_operator = std::make_shared<CommaAppend>();
  if (!dynamic_cast<CommaAppend*>(options.merge_operator.get())) return 1;
  const std::string path = "rocksdb-d\xc3\xbc-\xe2\x82\xac";  // UTF-8 folder name "dü-€"
  rocksdb::DB* raw = nullptr;
  rocksdb::Status status = rocksdb::DB::Open(options, path, &raw);
  if (!status.ok()) { std::cerr << status.ToString() << "\n"; return 2; }
  std::unique_ptr<rocksdb::DB> db(raw);
  if (!db->Put({}, "key", "a").ok() || !db->Merge({}, "key", "b").ok()) return 3;
  if (!db->Flush({}).ok()) return 4;
  std::string value;
  if (!db->Get({}, "key", &value).ok() || value != "a,b") return 5;
  std::string files;
  db->GetProperty("rocksdb.num-files-at-level0", &files);
  db.reset();
  std::cout << "rocksdb: put, merge, flush (" << files << " zstd SST), get \"" << value << "\"\n";
}
EOF
  cat >"$dir/yaml-cpp.cpp" <<'EOF'
#include <yaml-cpp/yaml.h>
#include <iostream>

int main() {
  YAML::Node node = YAML::Load("name: vesko\nlist: [1, 2, 3]\n");
  if (node["name"].as<std::string>() != "vesko" || node["list"].size() != 3 || node["list"][2].as<int>() != 3) return 1;
  YAML::Emitter out;
  out << YAML::Flow << node["list"];
  std::cout << "yaml-cpp: loaded and emitted " << out.c_str() << "\n";
}
EOF
  cat >"$dir/simdjson.cpp" <<'EOF'
#include <simdjson.h>
#include <iostream>

int main() {
  simdjson::ondemand::parser parser;
  auto json = simdjson::padded_string(std::string(R"({"name":"vesko","n":[1,2,3]})"));
  simdjson::ondemand::document doc = parser.iterate(json);
  std::string_view name = doc["name"];
  int64_t sum = 0;
  for (int64_t v : doc["n"]) sum += v;
  if (name != "vesko" || sum != 6) return 1;
  std::cout << "simdjson " << simdjson::SIMDJSON_VERSION_MAJOR << "." << simdjson::SIMDJSON_VERSION_MINOR << "."
            << simdjson::SIMDJSON_VERSION_REVISION << " (" << simdjson::get_active_implementation()->name()
            << "): parsed\n";
}
EOF
  cat >"$dir/xxhash.cpp" <<'EOF'
#include <xxhash.h>
#include <iostream>

int main() {
  if (XXH64("", 0, 0) != 0xEF46DB3751D8E999ULL) return 1;
  if (XXH3_64bits("", 0) != 0x2D06800538D394C2ULL) return 2;
  if (XXH32("", 0, 0) != 0x02CC5D05U) return 3;
  std::cout << "xxhash " << XXH_versionNumber() << ": XXH32, XXH64 and XXH3 match their test vectors\n";
}
EOF
  cat >"$dir/tree-sitter.cpp" <<'EOF'
#include <tree_sitter/api.h>
#include <iostream>

int main() {
  TSParser* parser = ts_parser_new();
  if (!parser || ts_parser_language(parser) != nullptr) return 1;
  ts_parser_set_timeout_micros(parser, 1000);
  if (ts_parser_timeout_micros(parser) != 1000) return 2;
  ts_parser_delete(parser);
  std::cout << "tree-sitter: parser made and freed, language ABI " << TREE_SITTER_LANGUAGE_VERSION << "\n";
}
EOF
  cat >"$dir/googletest.cpp" <<'EOF'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(Check, Matchers) { EXPECT_THAT(std::string("vesko"), testing::StartsWith("ves")); }

TEST(Check, Mock) {
  testing::MockFunction<int(int)> twice;
  EXPECT_CALL(twice, Call(21)).WillOnce(testing::Return(42));
  EXPECT_EQ(twice.AsStdFunction()(21), 42);
}
EOF
  cat >"$dir/nlohmann-json.cpp" <<'EOF'
#include <nlohmann/json.hpp>
#include <iostream>

int main() {
  auto value = nlohmann::ordered_json::parse(R"({"b":1,"a":[true,null]})");
  if (value.dump() != R"({"b":1,"a":[true,null]})") return 1;
  std::cout << "nlohmann-json " << NLOHMANN_JSON_VERSION_MAJOR << "." << NLOHMANN_JSON_VERSION_MINOR << "."
            << NLOHMANN_JSON_VERSION_PATCH << ": parsed and dumped in order\n";
}
EOF
  cat >"$dir/fmt.cpp" <<'EOF'
#include <fmt/format.h>
#include <iostream>

int main() {
  std::string text = fmt::format("{:>5}|{:.2f}|{}", "ab", 3.14159, 42);
  if (text != "   ab|3.14|42") return 1;
  std::cout << "fmt " << FMT_VERSION << " header-only: " << text << "\n";
}
EOF
  cat >"$dir/spdlog.cpp" <<'EOF'
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <iostream>
#include <sstream>

int main() {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("check", sink);
  logger.set_pattern("%l %v");
  logger.info("value {}", 7);
  logger.flush();
  if (out.str().rfind("info value 7", 0) != 0) return 1;
  std::cout << "spdlog " << SPDLOG_VER_MAJOR << "." << SPDLOG_VER_MINOR << "." << SPDLOG_VER_PATCH
            << " header-only: logged through a sink\n";
}
EOF
  cat >"$dir/dtl.cpp" <<'EOF'
#include <dtl/dtl.hpp>
#include <iostream>
#include <string>

int main() {
  dtl::Diff<char, std::string> diff(std::string("kitten"), std::string("sitting"));
  diff.compose();
  if (diff.getEditDistance() != 5) return 1;  // LCS distance: insertions and deletions
  std::cout << "dtl: edit distance " << diff.getEditDistance() << "\n";
}
EOF
}

# The consumer's side: package files where a library ships them, pkg-config
# for those that have none (as the Linux build does for RE2, xxHash and
# tree-sitter).
write_check_project() {
  local dir=$1; shift
  local lib
  cat >"$dir/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(vesko_windows_deps_check C CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
# Wine runs the programs from a private prefix without the mingw runtime DLLs.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_LIBDIR} "${VESKO_WINDOWS_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
function(check name)
  add_executable(check_${name} ${name}.cpp)
  target_link_libraries(check_${name} PRIVATE ${ARGN})
endfunction()
EOF
  for lib in "$@"; do
    case $lib in
      boost) cat <<'EOF' ;;
set(Boost_USE_STATIC_LIBS ON)
set(Boost_USE_STATIC_RUNTIME ON)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS log log_setup system thread filesystem url date_time)
check(boost Boost::log_setup Boost::log Boost::url Boost::filesystem Boost::thread Boost::date_time)
EOF
      zstd) cat <<'EOF' ;;
find_package(zstd CONFIG REQUIRED)
check(zstd zstd::libzstd_static)
EOF
      zlib) cat <<'EOF' ;;
find_package(ZLIB REQUIRED)
check(zlib ZLIB::ZLIB)
EOF
      brotli) cat <<'EOF' ;;
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec libbrotlicommon)
check(brotli PkgConfig::BROTLI)
EOF
      nghttp2) cat <<'EOF' ;;
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
check(nghttp2 PkgConfig::NGHTTP2)
EOF
      curl) cat <<'EOF' ;;
find_package(CURL CONFIG REQUIRED)
check(curl CURL::libcurl)
EOF
      openssl) cat <<'EOF' ;;
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.0 REQUIRED)
check(openssl OpenSSL::SSL OpenSSL::Crypto)
EOF
      re2) cat <<'EOF' ;;
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
check(re2 PkgConfig::RE2 Threads::Threads)
EOF
      rocksdb) cat <<'EOF' ;;
find_package(RocksDB CONFIG REQUIRED)
check(rocksdb RocksDB::rocksdb)
EOF
      yaml-cpp) cat <<'EOF' ;;
find_package(yaml-cpp CONFIG REQUIRED)
check(yaml-cpp yaml-cpp)
EOF
      simdjson) cat <<'EOF' ;;
find_package(simdjson CONFIG REQUIRED)
check(simdjson simdjson::simdjson)
EOF
      xxhash) cat <<'EOF' ;;
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
check(xxhash PkgConfig::XXHASH)
EOF
      tree-sitter) cat <<'EOF' ;;
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)
check(tree-sitter PkgConfig::TREE_SITTER)
EOF
      googletest) cat <<'EOF' ;;
find_package(GTest CONFIG REQUIRED)
check(googletest GTest::gmock GTest::gtest_main)
EOF
      nlohmann-json) cat <<'EOF' ;;
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
check(nlohmann-json nlohmann_json::nlohmann_json)
EOF
      fmt) cat <<'EOF' ;;
find_package(fmt CONFIG REQUIRED)
check(fmt fmt::fmt-header-only)
EOF
      spdlog) cat <<'EOF' ;;
find_package(spdlog CONFIG REQUIRED)
check(spdlog spdlog::spdlog_header_only)
EOF
      dtl) cat <<'EOF' ;;
find_path(DTL_INCLUDE_DIR dtl/dtl.hpp REQUIRED)
check(dtl)
target_include_directories(check_dtl PRIVATE ${DTL_INCLUDE_DIR})
EOF
    esac
  done >>"$dir/CMakeLists.txt"
}

run_checks() {
  local prefix=$1; shift
  local dir=$WORK/check lib log=$LOGS/check.log out rc failed=0
  note "checking $* under Wine (log: $log)"
  : >"$log"
  write_check_sources "$dir/src"
  write_check_project "$dir/src" "$@"
  if ! { cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
           -DCMAKE_TOOLCHAIN_FILE="$prefix/share/vesko-windows-deps/toolchain.cmake" \
         && cmake --build "$dir/build" -j "$JOBS"; } >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    die "the check programs did not build (log: $log)"
  fi
  export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vesko-wine.XXXXXX")
  wineboot -i >>"$log" 2>&1 || die "wineboot failed (log: $log)"
  mkdir -p "$dir/run" "$dir/serve"
  local server='' args
  if [[ " $* " == *" curl "* ]]; then
    # A loopback HTTP server for curl's program; the kernel picks the port.
    printf 'served over loopback HTTP' >"$dir/serve/check.txt"
    python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$dir/serve" >"$dir/server.out" 2>>"$log" &
    server=$!
    for _ in $(seq 50); do grep -q ' port ' "$dir/server.out" && break; sleep 0.1; done
  fi
  for lib in "$@"; do
    args=()
    [[ $lib == curl && -n $server ]] &&
      args=("http://127.0.0.1:$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$dir/server.out" | head -1)/check.txt")
    set +e
    out=$(cd "$dir/run" && timeout 120 wine "$dir/build/check_$lib.exe" "${args[@]}" 2>>"$log" | tr -d '\r')
    rc=$?
    set -e
    echo "check_$lib exit $rc: $out" >>"$log"
    if ((rc == 0)) && [[ $lib == googletest ]]; then
      grep -q '\[  PASSED  \] 2 tests' <<<"$out" || rc=1
      out=$(grep -m1 'PASSED' <<<"$out")
    fi
    if ((rc == 0)) && [[ $lib == rocksdb ]]; then
      # The Windows build must have made the folder with its UTF-8 name.
      [[ -f $dir/run/rocksdb-dü-€/CURRENT ]] || { rc=1; out+=" (folder name not kept as UTF-8)"; }
    fi
    if ((rc == 0)); then
      note "check $lib: ok — $out"
    else
      note "check $lib: FAILED (exit $rc) $out"
      failed=1
    fi
  done
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  ((failed == 0)) || die "some checks failed (log: $log)"
}

# --- Main ------------------------------------------------------------------
ensure_deb_src
ensure_host_tools
resolve_versions
KEY=$(compute_key)
PREFIX=${VESKO_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/vesko/windows-deps/$KEY}
PREFIX=$(realpath -m "$PREFIX")
PARENT=$(dirname "$PREFIX")
LOGS=$PREFIX.logs
mkdir -p "$PARENT" "$LOGS"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vesko-windows-deps.XXXXXX")
STAGE=
cleanup() {
  [[ -n $STAGE && -d $STAGE ]] && rm -rf "$STAGE"
  rm -rf "$WORK"
}
trap cleanup EXIT

mapfile -t TO_BUILD < <(missing_libs)
if ((${#TO_BUILD[@]})); then
  exec 9>"$PREFIX.lock"
  flock -n 9 || { note "waiting for another build of $PREFIX"; flock 9; }
  mapfile -t TO_BUILD < <(missing_libs)
fi

if ((${#TO_BUILD[@]})); then
  mapfile -t HAVE < <(stamped_libs "$PREFIX")
  # Leftovers of an interrupted run; under the lock no other run owns them.
  rm -rf "$PARENT/.$(basename "$PREFIX").staging."* "$PREFIX.old."*
  STAGE=$PARENT/.$(basename "$PREFIX").staging.$$
  if ((${#HAVE[@]})); then
    note "adding ${TO_BUILD[*]} to $PREFIX (has ${HAVE[*]})"
    cp -a "$PREFIX" "$STAGE"
    rm -f "$STAGE/$STAMP_NAME"
  else
    [[ -e $PREFIX ]] && note "$PREFIX is half-built or stale; building it again"
    note "building ${TO_BUILD[*]} into $PREFIX with $JOBS jobs"
    mkdir -p "$STAGE"
  fi
  write_toolchain "$STAGE"
  mkdir -p "$STAGE/share/vesko-windows-deps"
  TIMES=$STAGE/share/vesko-windows-deps/build-times.txt
  TIMEFORMAT='%R %U %S'
  total_wall=0 total_cpu=0
  for lib in "${TO_BUILD[@]}"; do
    log=$LOGS/$lib.log
    note "building $lib (log: $log)"
    set +e
    { time { (set -e; build_one "$lib") >"$log" 2>&1; }; } 2>"$WORK/time.$lib"
    rc=$?
    set -e
    if ((rc != 0)); then
      note "$lib failed; the end of $log:"
      tail -n 40 "$log" >&2
      exit 1
    fi
    read -r wall user sys <"$WORK/time.$lib"
    wall_s=$(printf '%.0f' "$wall") cpu_s=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", u + s }')
    total_wall=$((total_wall + wall_s)) total_cpu=$((total_cpu + cpu_s))
    note "$lib built in $(fmt_time "$wall_s") ($cpu_s CPU-s) from $(<"$WORK/used.$lib")"
    echo "$lib wall=${wall_s}s cpu=${cpu_s}s jobs=$JOBS $(<"$WORK/used.$lib")" >>"$TIMES"
    echo "$(<"$WORK/used.$lib")" >>"$STAGE/share/vesko-windows-deps/sources.txt"
    rm -rf "$WORK/src/$lib" "$WORK/build/$lib"
  done
  note "built ${TO_BUILD[*]} in $(fmt_time "$total_wall") ($total_cpu CPU-s)"

  # Package files name the staging folder; name the prefix instead.
  export STAGE PREFIX
  grep -rlIF -- "$STAGE" "$STAGE" >"$WORK/relocate" || true
  while IFS= read -r f; do
    perl -pi -e 's/\Q$ENV{STAGE}\E/$ENV{PREFIX}/g' "$f"
  done <"$WORK/relocate"
  {
    echo "key=$KEY"
    declare -A in_prefix=()
    for lib in "${HAVE[@]}" "${TO_BUILD[@]}"; do in_prefix[$lib]=1; done
    libs=()
    for lib in "${ALL_LIBS[@]}"; do [[ -z ${in_prefix[$lib]:-} ]] || libs+=("$lib"); done
    echo "libs=${libs[*]}"
    echo "compiler=$("$WIN_CXX" --version | head -1)"
    echo "built=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  } >"$STAGE/$STAMP_NAME"
  if [[ -e $PREFIX ]]; then
    mv "$PREFIX" "$PREFIX.old.$$"
    mv "$STAGE" "$PREFIX"
    rm -rf "$PREFIX.old.$$"
  else
    mv "$STAGE" "$PREFIX"
  fi
  STAGE=
else
  note "reusing $PREFIX (has ${WANTED[*]})"
fi

((RUN_CHECKS)) && run_checks "$PREFIX" "${WANTED[@]}"
echo "$PREFIX"
