# Run by cpack (CPACK_INSTALL_SCRIPTS) before it installs the project into its staging folder, in
# the same process: marks that install as the Debian package's, so that the Python package goes to
# Debian's folder and the install keeps no record for the uninstall (cmake/InstallRecord.cmake).
set(ENV{PPB_PACKAGE_STAGING} 1)
