# Decides, at install time, the folder under the prefix that the Python package goes to, and sets
# ppb_python_folder to it (relative to the prefix):
# - for the Debian package (cpack, which sets PPB_PACKAGE_STAGING in its environment through
#   cmake/PackageStaging.cmake), Debian's lib/python3/dist-packages under /usr, whatever the
#   interpreter of the host that builds the package says;
# - else the folder that the interpreter's own install scheme gives for the prefix;
# - lib/python3/dist-packages where the interpreter searches no folder under the prefix or there is
#   no interpreter.
# Included by the install script with
#   PPB_INSTALL_PYTHON          the interpreter to ask, or empty
#   PPB_INSTALL_FOLDER_SCRIPT   python/install_folder.py
set(ppb_python_folder lib/python3/dist-packages)
if(NOT "$ENV{PPB_PACKAGE_STAGING}" STREQUAL "")
  message(STATUS "Python package: the Debian package's folder ${CMAKE_INSTALL_PREFIX}/${ppb_python_folder}")
  return()
endif()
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
  set(ppb_python_folder "${found}")
  message(STATUS "Python package: ${PPB_INSTALL_PYTHON} imports it from ${CMAKE_INSTALL_PREFIX}/${ppb_python_folder}")
elseif(PPB_INSTALL_PYTHON AND EXISTS "${PPB_INSTALL_PYTHON}")
  message(STATUS "Python package: ${PPB_INSTALL_PYTHON} searches no folder of its own under "
                 "${CMAKE_INSTALL_PREFIX}: import it with PYTHONPATH=${CMAKE_INSTALL_PREFIX}/${ppb_python_folder}")
else()
  message(STATUS "Python package: no python3 to ask where it imports from: import it with "
                 "PYTHONPATH=${CMAKE_INSTALL_PREFIX}/${ppb_python_folder}")
endif()
