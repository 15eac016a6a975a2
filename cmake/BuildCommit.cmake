# cmake -DSOURCE_DIR=<source tree> -DOUTPUT=<file> -P BuildCommit.cmake
# Writes OUTPUT, the source of vesko::app::build_commit(): the short commit
# of the checkout SOURCE_DIR is the top of, or "" when there is no git or
# SOURCE_DIR is no checkout of its own (a source tarball, also one unpacked
# inside some other repository). The file is rewritten only when its text
# changes, so a build on the same commit compiles nothing.
set(commit "")
find_program(VESKO_GIT git)
if(VESKO_GIT)
  execute_process(COMMAND ${VESKO_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  RESULT_VARIABLE rc OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(COMMAND ${VESKO_GIT} -C ${SOURCE_DIR} rev-parse --short HEAD
                      RESULT_VARIABLE rc OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(commit "${head}")
      endif()
    endif()
  endif()
endif()

set(text "// Made at build time by cmake/BuildCommit.cmake from the checkout's commit.
#include \"app/build_commit.hpp\"

namespace vesko::app {

const char* build_commit() { return \"${commit}\"; }

}  // namespace vesko::app
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
