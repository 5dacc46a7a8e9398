# Installs the Python package at install time, once the prefix is known (cmake --install --prefix;
# /usr under cpack, with DESTDIR its staging folder), into the folder that the interpreter's own
# install scheme gives for that prefix; lib/python3/dist-packages where the interpreter searches no
# folder under the prefix or there is no interpreter. Included by the install script with
#   PPB_INSTALL_PYTHON          the interpreter to ask, or empty
#   PPB_INSTALL_FOLDER_SCRIPT   python/install_folder.py
#   PPB_PYTHON_PACKAGE_FILES    the package's files in the build tree
set(folder lib/python3/dist-packages)
set(found "")
if(PPB_INSTALL_PYTHON AND EXISTS "${PPB_INSTALL_PYTHON}")
  # -E: the interpreter's own scheme, not one that PYTHONPATH or PYTHONHOME of this shell bend.
  execute_process(COMMAND "${PPB_INSTALL_PYTHON}" -E "${PPB_INSTALL_FOLDER_SCRIPT}" "${CMAKE_INSTALL_PREFIX}"
                  OUTPUT_VARIABLE found RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Only a plain relative path below the prefix is taken; anything else counts as no answer.
  if(NOT status EQUAL 0 OR NOT found MATCHES "^[A-Za-z0-9._+-]+(/[A-Za-z0-9._+-]+)*$"
     OR found MATCHES "(^|/)[.][.]?(/|$)")
    set(found "")
  endif()
endif()
if(found)
  set(folder "${found}")
  message(STATUS "Python package: ${PPB_INSTALL_PYTHON} imports it from ${CMAKE_INSTALL_PREFIX}/${folder}")
elseif(PPB_INSTALL_PYTHON AND EXISTS "${PPB_INSTALL_PYTHON}")
  message(STATUS "Python package: ${PPB_INSTALL_PYTHON} searches no folder of its own under "
                 "${CMAKE_INSTALL_PREFIX}: import it with PYTHONPATH=${CMAKE_INSTALL_PREFIX}/${folder}")
else()
  message(STATUS "Python package: no python3 to ask where it imports from: import it with "
                 "PYTHONPATH=${CMAKE_INSTALL_PREFIX}/${folder}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${folder}/ppbdose" TYPE FILE FILES ${PPB_PYTHON_PACKAGE_FILES})
