# The record of the last install into a prefix, which the target uninstall (cmake/Uninstall.cmake)
# goes by. CMake's own install_manifest.txt cannot serve: every install rewrites it, cpack's too,
# which lists /usr paths of its staging install there.
#
# The record lies in the build folder as install_record.txt (PPB_INSTALL_RECORD_DEFAULT), or where
# the environment variable PPB_INSTALL_RECORD says: the tests keep their own records that way. It
# is written by `cmake --install` (or `make install`) alone: an install with DESTDIR, which stages
# files to be packaged elsewhere, and cpack's (PPB_PACKAGE_STAGING) record nothing and leave the
# record as it was. One line an entry, written whole under a temporary name, then renamed:
#   prefix<TAB>PATH                    the prefix installed into
#   folder<TAB>PATH                    a folder that the install made (that did not exist before it)
#   file<TAB>SIZE<TAB>SHA256<TAB>PATH  a file that it installed, with its size and content's SHA-256
#   link<TAB>SIZE<TAB>SHA256<TAB>PATH  a symbolic link that it installed; SIZE and SHA256 are those of
#                                      the link's target as written in the link
#   linked<TAB>SIZE<TAB>SHA256<TAB>PATH  a folder between the prefix and an installed file (or the
#                                      prefix itself) that was a symbolic link at the install: the
#                                      install put its files through it, so the uninstall may follow it
#                                      while it is the same link
# The path comes last, so that a tab in it is still part of it. A record written before the checks
# were (file<TAB>PATH) is read as files that the uninstall removes unchecked.
# An install into the prefix of the record adds to it, so that an install made twice is removed
# whole, folders too; an install into another prefix replaces it, and says so. A prefix whose name
# holds a character that a CMake list cannot carry (newline ; [ ] \) or a wildcard (* ?) is not
# recorded.

# Included by the install script and by cmake -P, which set no policies: the functions below keep
# these (a quoted "file" is a word, not a variable).
cmake_policy(VERSION 3.18)

# The record's path: PPB_INSTALL_RECORD from the environment, else PPB_INSTALL_RECORD_DEFAULT.
function(ppb_record_path out)
  if(NOT "$ENV{PPB_INSTALL_RECORD}" STREQUAL "")
    set(${out} "$ENV{PPB_INSTALL_RECORD}" PARENT_SCOPE)
  else()
    set(${out} "${PPB_INSTALL_RECORD_DEFAULT}" PARENT_SCOPE)
  endif()
endfunction()

# What lies at PATH, without following a link there: KIND is file, link, none (nothing) or other
# (a folder, a FIFO, ...); CHECK is "SIZE<TAB>SHA256" of a file's content or of a link's target as
# written, else empty.
function(ppb_record_check path kind check)
  set(sum "")
  if(IS_SYMLINK "${path}")
    set(what link)
    file(READ_SYMLINK "${path}" target)
    string(LENGTH "${target}" size)
    string(SHA256 sum "${target}")
  elseif(NOT EXISTS "${path}")
    set(what none)
  elseif(IS_DIRECTORY "${path}")
    set(what other)
  else()
    # file(SHA256) fails on what cannot be read; a FIFO would hold it: only regular files are read.
    execute_process(COMMAND stat --format=%F -- "${path}" OUTPUT_VARIABLE type OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(type MATCHES "regular")
      set(what file)
      file(SIZE "${path}" size)
      file(SHA256 "${path}" sum)
    else()
      set(what other)
    endif()
  endif()
  set(${kind} ${what} PARENT_SCOPE)
  if(sum STREQUAL "")
    set(${check} "" PARENT_SCOPE)
  else()
    set(${check} "${size}\t${sum}" PARENT_SCOPE)
  endif()
endfunction()

# The folder that the install's paths are walked down from: the prefix, or the outermost folder that
# the install made above it (a prefix that did not exist yet), of the FOLDERS.
function(ppb_record_top prefix folders out)
  set(top "${prefix}")
  foreach(folder IN LISTS folders)
    string(FIND "${top}/" "${folder}/" at)
    if(at EQUAL 0)
      set(top "${folder}")
    endif()
  endforeach()
  set(${out} "${top}" PARENT_SCOPE)
endfunction()

# The folders from TOP down to PATH, both included, in that order; empty when PATH does not lie at
# or under TOP.
function(ppb_record_walk top path out)
  set(steps "")
  if(path STREQUAL top)
    set(steps "${top}")
  else()
    string(REGEX REPLACE "/$" "" base "${top}")  # the top / gives /bin, not //bin
    string(LENGTH "${base}/" length)
    string(FIND "${path}" "${base}/" at)
    if(at EQUAL 0)
      set(steps "${top}")
      string(SUBSTRING "${path}" ${length} -1 rest)
      string(REPLACE "/" ";" names "${rest}")
      set(step "${base}")
      foreach(name IN LISTS names)
        if(NOT name STREQUAL "")
          string(APPEND step "/${name}")
          list(APPEND steps "${step}")
        endif()
      endforeach()
    endif()
  endif()
  set(${out} "${steps}" PARENT_SCOPE)
endfunction()

# Reads the record at PATH into <prefix>_PREFIX, <prefix>_FOLDERS, <prefix>_FILES with
# <prefix>_KINDS (file, link, or unchecked for a record without checks) and <prefix>_CHECKS
# ("SIZE<TAB>SHA256", or - unchecked) in the same order, and <prefix>_LINKED with
# <prefix>_LINKED_CHECKS; an absent record gives empty ones.
function(ppb_record_read path prefix)
  set(record_prefix "")
  foreach(list folders files kinds checks linked linked_checks)
    set(${list} "")
  endforeach()
  if(EXISTS "${path}")
    # file(STRINGS) would drop bytes that are not ASCII; a recorded path holds no ; [ ] \ or newline.
    file(READ "${path}" content)
    string(REPLACE "\n" ";" lines "${content}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^prefix\t(.+)$")
        set(record_prefix "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^folder\t(.+)$")
        list(APPEND folders "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^(file|link|linked)\t([0-9]+\t[0-9a-f]+)\t(/.*)$")
        if(CMAKE_MATCH_1 STREQUAL "linked")
          list(APPEND linked "${CMAKE_MATCH_3}")
          list(APPEND linked_checks "${CMAKE_MATCH_2}")
        else()
          list(APPEND files "${CMAKE_MATCH_3}")
          list(APPEND kinds "${CMAKE_MATCH_1}")
          list(APPEND checks "${CMAKE_MATCH_2}")
        endif()
      elseif(line MATCHES "^file\t(/.*)$")
        list(APPEND files "${CMAKE_MATCH_1}")
        list(APPEND kinds unchecked)
        list(APPEND checks -)
      endif()
    endforeach()
  endif()
  set(${prefix}_PREFIX "${record_prefix}" PARENT_SCOPE)
  foreach(list FOLDERS FILES KINDS CHECKS LINKED LINKED_CHECKS)
    string(TOLOWER ${list} name)
    set(${prefix}_${list} "${${name}}" PARENT_SCOPE)
  endforeach()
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

# The last step of an install: writes the record of what it installed (CMAKE_INSTALL_MANIFEST_FILES),
# each file with its size and SHA-256 as it lies now, and of the folders it made, with those of the
# record of an earlier install into the same prefix. A record of an install into another prefix is
# replaced, which the install says, naming that prefix: that install can no longer be uninstalled.
function(ppb_record_write)
  if(NOT ppb_recording)
    return()
  endif()
  ppb_record_path(path)
  ppb_record_read("${path}" earlier)
  set(folders ${ppb_record_made_folders})
  set(files "")
  set(lines "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    # Absolute: the uninstall runs in the build folder, not where the install ran.
    get_filename_component(file "${file}" ABSOLUTE)
    list(FIND files "${file}" known)
    ppb_record_check("${file}" kind check)
    if(known EQUAL -1 AND (kind STREQUAL "file" OR kind STREQUAL "link"))
      list(APPEND files "${file}")
      list(APPEND lines "${kind}\t${check}\t${file}")
    endif()
  endforeach()
  if(earlier_PREFIX STREQUAL ppb_record_prefix)
    list(APPEND folders ${earlier_FOLDERS})
    # The earlier install's files that this one did not install again, with their checks as they were.
    foreach(file kind check IN ZIP_LISTS earlier_FILES earlier_KINDS earlier_CHECKS)
      list(FIND files "${file}" known)
      if(known EQUAL -1)
        list(APPEND files "${file}")
        if(kind STREQUAL "unchecked")
          list(APPEND lines "file\t${file}")
        else()
          list(APPEND lines "${kind}\t${check}\t${file}")
        endif()
      endif()
    endforeach()
  elseif(NOT earlier_PREFIX STREQUAL "")
    # Each path on a line of its own, indented: CMake prints such lines as they are, unwrapped.
    message(WARNING "This install into\n  ${ppb_record_prefix}\nreplaces the record of the earlier install into\n"
                    "  ${earlier_PREFIX}\nwhich the target uninstall can no longer remove: its files stay there, to be "
                    "removed by hand (the layout is in docs/development.md, Installing). Uninstall an install "
                    "before installing into another prefix.")
  endif()
  list(REMOVE_DUPLICATES folders)
  # The links that the install's files lie under, as they are now, from the prefix (or the outermost
  # folder that the install made) down: the uninstall follows these and no other.
  ppb_record_top("${ppb_record_prefix}" "${folders}" top)
  set(linked "")
  foreach(file IN LISTS files)
    get_filename_component(folder "${file}" DIRECTORY)
    ppb_record_walk("${top}" "${folder}" steps)
    foreach(step IN LISTS steps)
      list(FIND linked "${step}" known)
      if(known EQUAL -1 AND IS_SYMLINK "${step}")
        list(APPEND linked "${step}")
        ppb_record_check("${step}" kind check)
        list(APPEND lines "linked\t${check}\t${step}")
      endif()
    endforeach()
  endforeach()
  set(content "prefix\t${ppb_record_prefix}\n")
  foreach(folder IN LISTS folders)
    string(APPEND content "folder\t${folder}\n")
  endforeach()
  foreach(line IN LISTS lines)
    string(APPEND content "${line}\n")
  endforeach()
  file(WRITE "${path}.new" "${content}")
  file(RENAME "${path}.new" "${path}")
  message(STATUS "Install recorded in ${path}: `cmake --build BUILD --target uninstall` removes it")
endfunction()
