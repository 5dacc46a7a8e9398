# The installed layout, the same under any prefix and wherever the tree is copied to:
#   lib/proton-pencil-beam/ProtonPencilBeam   the program
#   lib/proton-pencil-beam/logger.config      read from the program's own folder (INFO lines on the console)
#   bin/ProtonPencilBeam                      a relative symbolic link to the program, resolved before
#                                             the program looks for its logger.config
#   PYTHON-FOLDER/ppbdose                     the Python package, in the folder that the interpreter's own
#                                             install scheme gives for the prefix (see below)
# The program links only Debian's shared libraries, which the Debian package names as dependencies.
set(PPB_INSTALL_PROGRAM_DIR lib/proton-pencil-beam)
install(TARGETS ProtonPencilBeam RUNTIME DESTINATION ${PPB_INSTALL_PROGRAM_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/ProtonPencilBeam/install/logger.config DESTINATION ${PPB_INSTALL_PROGRAM_DIR})
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/ProtonPencilBeam\")
  file(CREATE_LINK ../${PPB_INSTALL_PROGRAM_DIR}/ProtonPencilBeam \"\${bin}/ProtonPencilBeam\" SYMBOLIC)
  # Listed in install_manifest.txt with the installed files, so that an uninstall by it takes the link too.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${bin}/ProtonPencilBeam\")
  message(STATUS \"Installing: \${bin}/ProtonPencilBeam -> ../${PPB_INSTALL_PROGRAM_DIR}/ProtonPencilBeam\")")

# The Python package goes where the interpreter imports it from without PYTHONPATH: the folder of
# its own install scheme for the prefix, asked at install time, when the prefix is known (cmake
# --install --prefix, and /usr under cpack). Debian's /usr/bin/python3 is asked unless
# PPB_INSTALL_PYTHON names another interpreter: it gives lib/python3/dist-packages under /usr and
# lib/python3.X/dist-packages under /usr/local. A prefix that the interpreter does not search, or
# no interpreter at all, gets lib/python3/dist-packages, which names no Python version: PYTHONPATH
# must name it there, and a tree moved as a whole still holds it in the same place.
set(PPB_INSTALL_PYTHON "" CACHE FILEPATH
    "The python3 whose install scheme places the Python package (default /usr/bin/python3, else python3 on PATH)")
set(ppb_install_python ${PPB_INSTALL_PYTHON})
if(NOT ppb_install_python)
  find_program(PPB_PATH_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(PPB_PATH_PYTHON3 python3)
  set(ppb_install_python ${PPB_PATH_PYTHON3})
endif()
install(CODE "
  set(PPB_INSTALL_PYTHON \"${ppb_install_python}\")
  set(PPB_INSTALL_FOLDER_SCRIPT \"${PROJECT_SOURCE_DIR}/python/install_folder.py\")
  set(PPB_PYTHON_PACKAGE_FILES \"${PPB_PYTHON_PACKAGE_FILES}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPythonPackage.cmake\")")

# cpack -G DEB: the package a Debian 12 service host installs with apt.
set(CPACK_PACKAGE_NAME proton-pencil-beam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})  # the VERSION of project() in the top CMakeLists.txt
set(CPACK_PACKAGE_CONTACT "Proton dose engine developers <dose-engine@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Proton pencil-beam-scanning dose calculation engine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# Depends: what dpkg-shlibdeps (dpkg-dev) finds the program linked against, each package with the
# least version that provides the symbols it uses.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package alone needs these; a host that only runs the program goes without them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-numpy, python3-scipy, python3-protobuf")
# The maintainer scripts compile the Python modules on installation and remove their byte code
# before removal, so that the package removes cleanly after root has imported it.
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${script}.in ${PROJECT_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# tools/install_test.sh, one check per test: the install moved and the Debian package's contents;
# Debian's python3 importing the package from the folder it searches under /usr/local and /usr; the
# package's version following the project's; and, as root only, the package installed into this
# system, imported and removed without a trace. Those that install (cpack too, which also brings
# the build up to date first) take turns: each install rewrites the build's install_manifest.txt.
set(ppb_install_test bash ${PROJECT_SOURCE_DIR}/tools/install_test.sh)
add_test(NAME Install.RunsWhereCopied
  COMMAND ${ppb_install_test} moved ${CMAKE_BINARY_DIR} $<TARGET_FILE:request_builder> "${PPB_PYTHON_INTERPRETER}")
add_test(NAME Install.PythonImportsFromPrefix COMMAND ${ppb_install_test} python-prefix ${CMAKE_BINARY_DIR})
add_test(NAME Install.PackageVersionIsTheProjects COMMAND ${ppb_install_test} version ${PROJECT_SOURCE_DIR})
add_test(NAME Install.DebianPackageRemovesCleanly COMMAND ${ppb_install_test} dpkg ${CMAKE_BINARY_DIR})
set_tests_properties(Install.RunsWhereCopied Install.PythonImportsFromPrefix Install.PackageVersionIsTheProjects
                     Install.DebianPackageRemovesCleanly PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND};CPACK_COMMAND=${CMAKE_CPACK_COMMAND};PPB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
set_tests_properties(Install.RunsWhereCopied Install.PythonImportsFromPrefix Install.DebianPackageRemovesCleanly
                     PROPERTIES RESOURCE_LOCK ppb_install)
