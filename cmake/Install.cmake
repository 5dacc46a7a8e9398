# The installed layout, the same under any prefix and wherever the tree is copied to:
#   lib/proton-pencil-beam/ProtonPencilBeam   the program
#   lib/proton-pencil-beam/logger.config      read from the program's own folder (INFO lines on the console)
#   bin/ProtonPencilBeam                      a relative symbolic link to the program, resolved before
#                                             the program looks for its logger.config
#   lib/python3/dist-packages/ppbdose         the Python package (Debian's python3 reads this folder under /usr)
# The program links only Debian's shared libraries, which the Debian package names as dependencies.
set(PPB_INSTALL_PROGRAM_DIR lib/proton-pencil-beam)
install(TARGETS ProtonPencilBeam RUNTIME DESTINATION ${PPB_INSTALL_PROGRAM_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/ProtonPencilBeam/install/logger.config DESTINATION ${PPB_INSTALL_PROGRAM_DIR})
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/ProtonPencilBeam\")
  file(CREATE_LINK ../${PPB_INSTALL_PROGRAM_DIR}/ProtonPencilBeam \"\${bin}/ProtonPencilBeam\" SYMBOLIC)
  message(STATUS \"Installing: \${bin}/ProtonPencilBeam -> ../${PPB_INSTALL_PROGRAM_DIR}/ProtonPencilBeam\")")
install(FILES ${PPB_PYTHON_PACKAGE_FILES} DESTINATION lib/python3/dist-packages/ppbdose)

# cpack -G DEB: the package a Debian 12 service host installs with apt.
set(CPACK_PACKAGE_NAME proton-pencil-beam)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Proton dose engine developers <dose-engine@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Proton pencil-beam-scanning dose calculation engine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libprotobuf32, libboost-filesystem1.74.0, libgomp1, libstdc++6, libgcc-s1, libc6, zlib1g")
# The Python package alone needs these; a host that only runs the program goes without them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, python3-numpy, python3-scipy, python3-protobuf")
include(CPack)

# Installs into a temporary prefix, moves the tree elsewhere and runs a small request through the
# program there; builds the Debian package, checks its file list and runs the program it unpacks to.
add_test(NAME Install.RunsWhereCopied
  COMMAND bash ${PROJECT_SOURCE_DIR}/tools/install_test.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:request_builder>
          "${PPB_PYTHON_INTERPRETER}")
set_tests_properties(Install.RunsWhereCopied PROPERTIES TIMEOUT 600
  ENVIRONMENT "CMAKE_COMMAND=${CMAKE_COMMAND};CPACK_COMMAND=${CMAKE_CPACK_COMMAND};PPB_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
