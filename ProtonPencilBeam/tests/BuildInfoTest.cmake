# The commit that cmake/BuildInfo.cmake writes, in each kind of tree a build may start from: the
# project's own source, a fresh checkout, the same with an ignored file, with a new file that git
# does not track and with a local change, an exported tree without .git, and such a tree unpacked
# inside another repository's folder.
#
#   cmake -DSOURCE_DIR=... -DSCRIPT=.../cmake/BuildInfo.cmake -DWORK=scratch-folder -P BuildInfoTest.cmake
find_program(GIT_PROGRAM git)
if(NOT GIT_PROGRAM)
  message("SKIPPED: no git on this machine")
  return()
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

# The commit written for the tree, in `commit`.
function(written_commit tree)
  set(output ${WORK}/BuildInfo.cpp)
  file(REMOVE ${output})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -DOUTPUT=${output} -DVERSION=9.8.7
                          -DBUILD_TYPE=Checked -P ${SCRIPT} RESULT_VARIABLE failed)
  file(READ ${output} text)
  if(failed OR NOT text MATCHES "projectVersion\\(\\) { return \"9.8.7\"; }"
     OR NOT text MATCHES "buildType\\(\\) { return \"Checked\"; }"
     OR NOT text MATCHES "buildCommit\\(\\) { return \"([^\"]*)\"; }")
    message(FATAL_ERROR "BuildInfo.cmake wrote for ${tree}:\n${text}")
  endif()
  set(commit ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

function(expect_commit tree expected)
  written_commit(${tree})
  if(NOT commit STREQUAL expected)
    message(SEND_ERROR "${tree}: commit '${commit}', expected '${expected}'")
  else()
    message(STATUS "${tree}: ${commit}")
  endif()
endfunction()

function(git tree)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${tree} -c user.name=build-info -c user.email=build-info@localhost
                          -c commit.gpgsign=false ${ARGN}
                  OUTPUT_VARIABLE out RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "git ${ARGN} in ${tree}: ${err}")
  endif()
  set(out ${out} PARENT_SCOPE)
endfunction()

# The project's own source: its HEAD where it is a checkout (with "-dirty" or without: other tests
# may be changing files of the tree meanwhile, and the fresh checkout below tests the mark); an
# exported copy of it is "unknown".
execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                OUTPUT_VARIABLE top RESULT_VARIABLE notCheckout OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(notCheckout OR NOT EXISTS ${SOURCE_DIR}/.git)
  expect_commit(${SOURCE_DIR} unknown)
else()
  git(${SOURCE_DIR} rev-parse --short=12 HEAD)
  written_commit(${SOURCE_DIR})
  if(NOT commit STREQUAL out AND NOT commit STREQUAL "${out}-dirty")
    message(SEND_ERROR "${SOURCE_DIR}: commit '${commit}', expected '${out}' with or without -dirty")
  else()
    message(STATUS "${SOURCE_DIR}: ${commit}")
  endif()
endif()

# A fresh checkout; an ignored file leaves it clean, a new file that git does not track makes it
# dirty, and so does a local change to a tracked file.
set(fresh ${WORK}/fresh)
file(MAKE_DIRECTORY ${fresh})
file(WRITE ${fresh}/CMakeLists.txt "project(X)\n")
file(WRITE ${fresh}/.gitignore "/build/\n")
git(${fresh} init -q)
git(${fresh} add CMakeLists.txt .gitignore)
git(${fresh} commit -q -m first)
git(${fresh} rev-parse --short=12 HEAD)
expect_commit(${fresh} ${out})
file(WRITE ${fresh}/build/generated.cpp "int x;\n")
expect_commit(${fresh} ${out})
file(WRITE ${fresh}/new.cpp "int y;\n")
expect_commit(${fresh} ${out}-dirty)
file(REMOVE ${fresh}/new.cpp)
expect_commit(${fresh} ${out})
file(APPEND ${fresh}/CMakeLists.txt "# changed\n")
expect_commit(${fresh} ${out}-dirty)

# An exported tree: no .git anywhere above it (the scratch folder lies in the build tree, which
# may itself lie in a checkout, so the tree goes to the system's temporary folder).
string(RANDOM LENGTH 12 suffix)
set(exported /tmp/build-info-test-${suffix})
file(MAKE_DIRECTORY ${exported})
file(WRITE ${exported}/CMakeLists.txt "project(X)\n")
expect_commit(${exported} unknown)
file(REMOVE_RECURSE ${exported})

# An exported tree unpacked inside another repository's folder: that repository's commit is not
# the tree's.
file(MAKE_DIRECTORY ${fresh}/vendor/engine)
file(WRITE ${fresh}/vendor/engine/CMakeLists.txt "project(X)\n")
expect_commit(${fresh}/vendor/engine unknown)

file(REMOVE_RECURSE ${WORK})
