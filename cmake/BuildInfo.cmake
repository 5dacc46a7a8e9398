# Writes the C++ source of the build's identity: the project's version, the commit the source was
# built from and the build type, as the functions of ProtonPencilBeam/BuildInfo.h return them.
# Run at every build (cmake -P), so that a commit made since the last configure is named; the file
# is rewritten only when its text changes, so that an unchanged commit recompiles nothing.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=1.0.0 -DBUILD_TYPE=Release -P cmake/BuildInfo.cmake
#
# The commit is "unknown" unless SOURCE_DIR is the top of a git checkout whose HEAD git can read:
# an exported tree without .git, a tree unpacked inside some other repository's folder, or a
# machine without git all build as "unknown". Local changes to tracked files add "-dirty", and so do
# files that git does not track yet but does not ignore either: a new source file is built as well.
foreach(required SOURCE_DIR OUTPUT VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "BuildInfo.cmake needs -D${required}=...")
  endif()
endforeach()

set(commit unknown)
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE topFailed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  get_filename_component(source ${SOURCE_DIR} REALPATH)
  if(NOT topFailed)
    get_filename_component(top ${top} REALPATH)
  endif()
  if(NOT topFailed AND top STREQUAL source)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE headFailed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT headFailed AND head MATCHES "^[0-9a-f]+$")
      set(commit ${head})
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} status --porcelain --untracked-files=normal
                      OUTPUT_VARIABLE changes RESULT_VARIABLE statusFailed ERROR_QUIET)
      if(NOT statusFailed AND NOT changes STREQUAL "")
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()

if(NOT BUILD_TYPE)
  set(BUILD_TYPE "unnamed")
endif()

set(text "// Written by cmake/BuildInfo.cmake at every build; not kept in the repository.
#include \"ProtonPencilBeam/BuildInfo.h\"

const char* projectVersion() { return \"${VERSION}\"; }
const char* buildCommit() { return \"${commit}\"; }
const char* buildType() { return \"${BUILD_TYPE}\"; }
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
