# The build's commit stamp follows the checkout: a clone of the source configured and built as a
# developer builds it names its HEAD, and after a new commit the next build names that one, with no
# new configure in between.
#
#   cmake -DSOURCE_DIR=... -DWORK=scratch-folder -DGENERATOR=... -P BuildStampTest.cmake
find_program(GIT_PROGRAM git)
if(NOT GIT_PROGRAM)
  message("SKIPPED: no git on this machine")
  return()
endif()
execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                OUTPUT_VARIABLE top RESULT_VARIABLE notCheckout OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(notCheckout)
  message("SKIPPED: ${SOURCE_DIR} is no git checkout")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(source ${WORK}/source)
set(build ${WORK}/build)

function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "${ARGN}:\n${out}\n${err}")
  endif()
  set(out ${out} PARENT_SCOPE)
endfunction()

# Builds the stamp and requires it to name the clone's HEAD; its text in `stamp`.
function(expect_stamp_of_head)
  run(${CMAKE_COMMAND} --build ${build} --target build_info)
  run(${GIT_PROGRAM} -C ${source} rev-parse --short=12 HEAD)
  file(READ ${build}/ProtonPencilBeam/generated/BuildInfo.cpp text)
  if(NOT text MATCHES "buildCommit\\(\\) { return \"${out}\"; }")
    message(FATAL_ERROR "the stamp does not name HEAD ${out}:\n${text}")
  endif()
  message(STATUS "stamp names ${out}")
  set(stamp ${text} PARENT_SCOPE)
endfunction()

run(${GIT_PROGRAM} clone -q --no-hardlinks ${SOURCE_DIR} ${source})
run(${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release)
expect_stamp_of_head()
set(first ${stamp})
run(${GIT_PROGRAM} -C ${source} -c user.name=build-stamp -c user.email=build-stamp@localhost -c commit.gpgsign=false
    commit -q --allow-empty -m "a new commit")
expect_stamp_of_head()
if(stamp STREQUAL first)
  message(FATAL_ERROR "the new commit left the stamp as it was")
endif()
file(REMOVE_RECURSE ${WORK})
