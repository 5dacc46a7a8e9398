# Installs the Python package at install time, once the prefix is known (cmake --install --prefix;
# /usr under cpack, with DESTDIR its staging folder), into the folder that
# cmake/PythonPackageFolder.cmake decides (ppb_python_folder, unless the install script decided it
# already). Included by the install script with
#   PPB_INSTALL_PYTHON          the interpreter to ask, or empty
#   PPB_INSTALL_FOLDER_SCRIPT   python/install_folder.py
#   PPB_PYTHON_PACKAGE_FILES    the package's files in the build tree
if(NOT DEFINED ppb_python_folder)
  include("${CMAKE_CURRENT_LIST_DIR}/PythonPackageFolder.cmake")
endif()
# Each file into its place in the package: its folder in the build tree's package, relative.
foreach(file ${PPB_PYTHON_PACKAGE_FILES})
  string(REGEX REPLACE "^.*/ppbdose/" "" name "${file}")
  get_filename_component(subfolder "${name}" DIRECTORY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${ppb_python_folder}/ppbdose/${subfolder}" TYPE FILE FILES "${file}")
endforeach()
