# The installed layout, the same under any prefix and wherever the tree is copied to:
#   lib/proton-pencil-beam/ProtonPencilBeam   the program
#   lib/proton-pencil-beam/logger.config      read from the program's own folder (INFO lines on the console)
#   bin/ProtonPencilBeam                      a relative symbolic link to the program, resolved before
#                                             the program looks for its logger.config
#   PYTHON-FOLDER/ppbdose                     the Python package, in the folder that the interpreter's own
#                                             install scheme gives for the prefix (see below)
# The program links only Debian's shared libraries, which the Debian package names as dependencies.
set(PPB_INSTALL_PROGRAM_DIR lib/proton-pencil-beam)

# The Python package goes where the interpreter imports it from without PYTHONPATH: the folder of
# its own install scheme for the prefix, asked at install time, when the prefix is known (cmake
# --install --prefix). Debian's /usr/bin/python3 is asked unless PPB_INSTALL_PYTHON names another
# interpreter: it gives lib/python3/dist-packages under /usr and lib/python3.X/dist-packages under
# /usr/local. A prefix that the interpreter does not search, or no interpreter at all, gets
# lib/python3/dist-packages, which names no Python version: PYTHONPATH must name it there, and a
# tree moved as a whole still holds it in the same place. The Debian package's folder is Debian's
# lib/python3/dist-packages under /usr, whatever the host that builds it says
# (cmake/PythonPackageFolder.cmake).
set(PPB_INSTALL_PYTHON "" CACHE FILEPATH
    "The python3 whose install scheme places the Python package (default /usr/bin/python3, else python3 on PATH)")
set(ppb_install_python ${PPB_INSTALL_PYTHON})
if(NOT ppb_install_python)
  find_program(PPB_PATH_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(PPB_PATH_PYTHON3 python3)
  set(ppb_install_python ${PPB_PATH_PYTHON3})
endif()

# The first step of every install, before any file is in place: where the Python package goes, and
# which folders the install is about to make, for the record that the target uninstall goes by
# (cmake/InstallRecord.cmake); the record is written by the last step.
install(CODE "
  set(PPB_INSTALL_PYTHON \"${ppb_install_python}\")
  set(PPB_INSTALL_FOLDER_SCRIPT \"${PROJECT_SOURCE_DIR}/python/install_folder.py\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/PythonPackageFolder.cmake\")
  set(PPB_INSTALL_RECORD_DEFAULT \"${CMAKE_BINARY_DIR}/install_record.txt\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallRecord.cmake\")
  ppb_record_begin(bin ${PPB_INSTALL_PROGRAM_DIR} \"\${ppb_python_folder}/ppbdose/runner\")")
install(TARGETS ProtonPencilBeam RUNTIME DESTINATION ${PPB_INSTALL_PROGRAM_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/ProtonPencilBeam/install/logger.config DESTINATION ${PPB_INSTALL_PROGRAM_DIR})
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/ProtonPencilBeam\")
  file(CREATE_LINK ../${PPB_INSTALL_PROGRAM_DIR}/ProtonPencilBeam \"\${bin}/ProtonPencilBeam\" SYMBOLIC)
  # Listed with the installed files, so that the record for the uninstall holds the link too.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${bin}/ProtonPencilBeam\")
  message(STATUS \"Installing: \${bin}/ProtonPencilBeam -> ../${PPB_INSTALL_PROGRAM_DIR}/ProtonPencilBeam\")")
install(CODE "
  set(PPB_PYTHON_PACKAGE_FILES \"${PPB_PYTHON_PACKAGE_FILES}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPythonPackage.cmake\")")
# The last step: the record of what this install put where. Keep it after every other install rule.
install(CODE "ppb_record_write()")

# cmake --build BUILD --target uninstall: removes what the last cmake --install into a prefix put
# there, by the record.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DPPB_INSTALL_RECORD_DEFAULT=${CMAKE_BINARY_DIR}/install_record.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
  COMMENT "Removing the last install of this build"
  VERBATIM)

# cpack -G DEB: the package a Debian 12 service host installs with apt. Its Depends come from
# dpkg-shlibdeps (dpkg-dev), without which cpack makes a package that depends on nothing, saying only
# one line: configure fails instead. PPB_DEBIAN_PACKAGE=OFF builds without the package, and so
# without dpkg-dev.
option(PPB_DEBIAN_PACKAGE "Configure cpack -G DEB, which needs dpkg-shlibdeps (package dpkg-dev)" ON)
if(PPB_DEBIAN_PACKAGE)
  find_program(PPB_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PPB_DPKG_SHLIBDEPS OR NOT EXISTS "${PPB_DPKG_SHLIBDEPS}")
    message(FATAL_ERROR "dpkg-shlibdeps not found (PPB_DPKG_SHLIBDEPS=${PPB_DPKG_SHLIBDEPS}): the Debian package "
            "would depend on no library at all. Install the package dpkg-dev (tools/setup.sh does), or configure "
            "with -DPPB_DEBIAN_PACKAGE=OFF to build without the Debian package.")
  endif()
  set(CPACK_PACKAGE_NAME proton-pencil-beam)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})  # the VERSION of project() in the top CMakeLists.txt
  set(CPACK_PACKAGE_CONTACT "Proton dose engine developers <dose-engine@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Proton pencil-beam-scanning dose calculation engine")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  # Depends: what dpkg-shlibdeps finds the program linked against, each package with the least
  # version that provides the symbols it uses.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The Python package alone needs these; a host that only runs the program goes without them.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-numpy, python3-scipy, python3-protobuf")
  # Run before cpack's staging install: marks it as the package's (Debian's Python folder, no record).
  set(CPACK_INSTALL_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStaging.cmake)
  # The maintainer scripts compile the Python modules on installation and remove their byte code
  # before removal, so that the package removes cleanly after root has imported it.
  foreach(script postinst prerm)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${script}.in ${PROJECT_BINARY_DIR}/debian/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/debian/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
else()
  message(STATUS "PPB_DEBIAN_PACKAGE is OFF: no Debian package (cpack -G DEB) is configured")
endif()

# tools/install_test.sh, one check per test: the install moved and the Debian package's contents;
# Debian's python3 importing the package from the folder it searches under /usr/local and /usr; the
# package's version following the project's; configure refusing a package without dpkg-shlibdeps;
# the uninstall after cpack and the other checks; the uninstall never following a link and keeping a
# changed file, and an install into another prefix naming the earlier one; and, as root only, the package installed, imported
# and removed without a trace, in a throwaway root (or, with PPB_SYSTEM_TESTS=1 where none can be
# made, in this system). Each keeps its install's record in a scratch folder of its own. Those that
# install take turns (cpack also brings the build up to date first, and the uninstall check runs
# the others).
set(ppb_install_test bash ${PROJECT_SOURCE_DIR}/tools/install_test.sh)
add_test(NAME Install.RunsWhereCopied
  COMMAND ${ppb_install_test} moved ${CMAKE_BINARY_DIR} $<TARGET_FILE:request_builder> "${PPB_PYTHON_INTERPRETER}")
add_test(NAME Install.PythonImportsFromPrefix COMMAND ${ppb_install_test} python-prefix ${CMAKE_BINARY_DIR})
add_test(NAME Install.PackageVersionIsTheProjects COMMAND ${ppb_install_test} version ${PROJECT_SOURCE_DIR})
add_test(NAME Install.ConfigureNeedsDpkgShlibdeps COMMAND ${ppb_install_test} shlibdeps ${PROJECT_SOURCE_DIR})
add_test(NAME Install.UninstallRemovesWhatTheInstallPut
  COMMAND ${ppb_install_test} uninstall ${CMAKE_BINARY_DIR} $<TARGET_FILE:request_builder> "${PPB_PYTHON_INTERPRETER}")
add_test(NAME Install.UninstallNeverFollowsALink COMMAND ${ppb_install_test} uninstall-links ${CMAKE_BINARY_DIR})
add_test(NAME Install.UninstallKeepsChangedFiles COMMAND ${ppb_install_test} uninstall-changed ${CMAKE_BINARY_DIR})
add_test(NAME Install.InstallElsewhereNamesTheEarlierPrefix COMMAND ${ppb_install_test} other-prefix ${CMAKE_BINARY_DIR})
add_test(NAME Install.DebianPackageRemovesCleanly COMMAND ${ppb_install_test} dpkg ${CMAKE_BINARY_DIR})
set(ppb_install_tests Install.RunsWhereCopied Install.PythonImportsFromPrefix Install.PackageVersionIsTheProjects
    Install.ConfigureNeedsDpkgShlibdeps Install.UninstallRemovesWhatTheInstallPut Install.UninstallNeverFollowsALink
    Install.UninstallKeepsChangedFiles Install.InstallElsewhereNamesTheEarlierPrefix Install.DebianPackageRemovesCleanly)
set_tests_properties(${ppb_install_tests} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND};CPACK_COMMAND=${CMAKE_CPACK_COMMAND};PPB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
set_tests_properties(Install.RunsWhereCopied Install.PythonImportsFromPrefix Install.UninstallRemovesWhatTheInstallPut
                     Install.UninstallNeverFollowsALink Install.UninstallKeepsChangedFiles
                     Install.InstallElsewhereNamesTheEarlierPrefix Install.DebianPackageRemovesCleanly
                     PROPERTIES RESOURCE_LOCK ppb_install)
