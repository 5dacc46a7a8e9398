# The record of the last install into a prefix, which the target uninstall (cmake/Uninstall.cmake)
# goes by. CMake's own install_manifest.txt cannot serve: every install rewrites it, cpack's too,
# which lists /usr paths of its staging install there.
#
# The record lies in the build folder as install_record.txt (PPB_INSTALL_RECORD_DEFAULT), or where
# the environment variable PPB_INSTALL_RECORD says: the tests keep their own records that way. It
# is written by `cmake --install` (or `make install`) alone: an install with DESTDIR, which stages
# files to be packaged elsewhere, and cpack's (PPB_PACKAGE_STAGING) record nothing and leave the
# record as it was. One line an entry, written whole under a temporary name, then renamed:
#   prefix<TAB>PATH   the prefix installed into
#   folder<TAB>PATH   a folder that the install made (that did not exist before it)
#   file<TAB>PATH     a file or link that it installed
# An install into the prefix of the record adds to it, so that an install made twice is removed
# whole, folders too; an install into another prefix replaces it. A prefix whose name holds a
# character that a CMake list cannot carry (newline ; [ ] \) or a wildcard (* ?) is not recorded.

# The record's path: PPB_INSTALL_RECORD from the environment, else PPB_INSTALL_RECORD_DEFAULT.
function(ppb_record_path out)
  if(NOT "$ENV{PPB_INSTALL_RECORD}" STREQUAL "")
    set(${out} "$ENV{PPB_INSTALL_RECORD}" PARENT_SCOPE)
  else()
    set(${out} "${PPB_INSTALL_RECORD_DEFAULT}" PARENT_SCOPE)
  endif()
endfunction()

# Reads the record at PATH into <prefix>_PREFIX, <prefix>_FOLDERS and <prefix>_FILES; an absent
# record gives empty ones.
function(ppb_record_read path prefix)
  set(record_prefix "")
  set(folders "")
  set(files "")
  if(EXISTS "${path}")
    # file(STRINGS) would drop bytes that are not ASCII; a recorded path holds no ; [ ] \ or newline.
    file(READ "${path}" content)
    string(REPLACE "\n" ";" lines "${content}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^prefix\t(.+)$")
        set(record_prefix "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^folder\t(.+)$")
        list(APPEND folders "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^file\t(.+)$")
        list(APPEND files "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  set(${prefix}_PREFIX "${record_prefix}" PARENT_SCOPE)
  set(${prefix}_FOLDERS "${folders}" PARENT_SCOPE)
  set(${prefix}_FILES "${files}" PARENT_SCOPE)
endfunction()

# The first step of an install, before any file is in place: decides whether the install is
# recorded (ppb_recording) and which of the folders that it will put files in, and of their parents,
# do not exist yet (ppb_record_made_folders). ARGN: those folders, relative to the prefix.
macro(ppb_record_begin)
  set(ppb_recording FALSE)
  get_filename_component(ppb_record_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  if(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT "$ENV{PPB_PACKAGE_STAGING}" STREQUAL "")
    message(STATUS "Install record: a staging install (DESTDIR or cpack) is not recorded")
  elseif(ppb_record_prefix MATCHES "[]\n;[\\*?]")  # ] first: a ] that the class holds
    message(WARNING "The install into '${ppb_record_prefix}' is not recorded: its name holds a newline or one "
                    "of ; [ ] \\ * ?, so the target uninstall cannot remove it. Remove it by hand.")
  else()
    set(ppb_recording TRUE)
    set(ppb_record_made_folders "")
    foreach(ppb_record_folder ${ARGN})
      set(ppb_record_folder "${ppb_record_prefix}/${ppb_record_folder}")
      while(NOT IS_DIRECTORY "${ppb_record_folder}" AND NOT ppb_record_folder STREQUAL "/")
        list(APPEND ppb_record_made_folders "${ppb_record_folder}")
        get_filename_component(ppb_record_folder "${ppb_record_folder}" DIRECTORY)
      endwhile()
    endforeach()
  endif()
endmacro()

# The last step of an install: writes the record of what it installed (CMAKE_INSTALL_MANIFEST_FILES)
# and of the folders it made, with those of the record of an earlier install into the same prefix.
function(ppb_record_write)
  if(NOT ppb_recording)
    return()
  endif()
  ppb_record_path(path)
  ppb_record_read("${path}" earlier)
  set(folders ${ppb_record_made_folders})
  set(files "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    # Absolute: the uninstall runs in the build folder, not where the install ran.
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
  endforeach()
  if(earlier_PREFIX STREQUAL ppb_record_prefix)
    list(APPEND folders ${earlier_FOLDERS})
    list(APPEND files ${earlier_FILES})
  endif()
  list(REMOVE_DUPLICATES folders)
  list(REMOVE_DUPLICATES files)
  set(content "prefix\t${ppb_record_prefix}\n")
  foreach(folder IN LISTS folders)
    string(APPEND content "folder\t${folder}\n")
  endforeach()
  foreach(file IN LISTS files)
    string(APPEND content "file\t${file}\n")
  endforeach()
  file(WRITE "${path}.new" "${content}")
  file(RENAME "${path}.new" "${path}")
  message(STATUS "Install recorded in ${path}: `cmake --build BUILD --target uninstall` removes it")
endfunction()
