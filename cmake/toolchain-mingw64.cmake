# Cross-build for 64-bit Windows with Debian's mingw-w64 (GCC with POSIX
# threads), run under Wine:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
# scripts/test_windows.sh configures, builds and tests this way.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESKO_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix compilers: std::thread, std::mutex and the other threading
# pieces of the C++ library need the POSIX-threads build (winpthreads); the
# -win32 one lacks them in GCC 12.
set(CMAKE_C_COMPILER ${VESKO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESKO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${VESKO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${VESKO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VESKO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VESKO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries, headers and packages come only from the cross tree, never from
# the Linux host's /usr/include or /usr/lib; programs run during the build
# (code generators) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VESKO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, too, answers from the cross tree only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${VESKO_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The GCC runtime, the C++ library and winpthreads linked in: a program needs
# only the DLLs every Windows has (KERNEL32, msvcrt, ws2_32, ...).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs (CTest, and try_run) start through Wine. Without Wine the
# build still works; only its tests cannot run.
find_program(VESKO_WINE wine)
if(VESKO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESKO_WINE})
endif()
