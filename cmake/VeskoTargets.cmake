# vesko_library(<folder> [DIRS subfolders...] [DEPS targets...])
# Builds every .cpp directly in src/<folder>/, and in each subfolder DIRS
# names, into the static library vesko_<folder>.
function(vesko_library folder)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(dir ${ARG_DIRS})
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND srcs ${dir_srcs})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  set(target vesko_${folder})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vesko_test(<folder> [DEPS targets...])
# One GoogleTest executable per library: every .cpp in tests/<folder>/,
# registered with CTest case by case (one entry per program in a cross-build).
function(vesko_test folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE vesko_${folder} vesko_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  target_compile_definitions(${target} PRIVATE
    VESKO_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VESKO_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_options(${target} PRIVATE ${VESKO_TEST_LINK})
  vesko_test_compile_setup(${target})
  if(CMAKE_CROSSCOMPILING)
    # The Windows test programs add Windows-only files, so their batches
    # would not be the Linux ones the helpers of each file were kept apart
    # for: they build file by file.
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    # One CTest entry per program, run through the emulator (Wine), which
    # then starts once per program rather than once per case; listing the
    # cases at build time would need the emulator too.
    add_test(NAME ${target}
             COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DPROGRAM=$<TARGET_FILE:${target}>
                     -DLOG=${CMAKE_CURRENT_BINARY_DIR}/${target}.log -P ${CMAKE_SOURCE_DIR}/cmake/RunWindowsTest.cmake)
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# vesko_test_compile_setup(<target>)
# How test code compiles on Linux (tests/CMakeLists.txt defines
# vesko_test_pch there; the Windows build has none and compiles its tests as
# before). Test code is optimised for debugging (-Og, with the line tables of
# -g1), which costs about half the compile time of -O2: most of a test's
# compile time is the optimiser working through the expanded assertion and
# JSON templates, and a test's speed is that of the libraries it calls, which
# keep their own -O2. Every test target takes the one precompiled header of
# vesko_test_pch (GoogleTest, nlohmann-json, the standard library), so the
# flags that decide whether a precompiled header fits are the donor's: -pthread
# here as there. In a unity build each test program is one batch, whatever
# VESKO_UNITY_BATCH_SIZE says: the GoogleTest, JSON and Asio templates its
# files share are then instantiated and compiled once per program (a quarter
# less CPU time than batches of 16). So two test files of one folder must not
# define the same name in an unnamed namespace.
function(vesko_test_compile_setup target)
  if(NOT TARGET vesko_test_pch)
    return()
  endif()
  target_compile_options(${target} PRIVATE -pthread $<$<CONFIG:RelWithDebInfo>:-Og>)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  if(NOT target STREQUAL "vesko_test_pch")
    target_precompile_headers(${target} REUSE_FROM vesko_test_pch)
  endif()
endfunction()
