# The target uninstall: removes what the last `cmake --install` of this build into a prefix put
# there, by its record (cmake/InstallRecord.cmake): the files and links, the byte code that Python
# wrote beside the installed modules (__pycache__/MODULE.*.pyc, and the __pycache__ folder once
# empty), then the folders that the install made, deepest first, each only when empty. Whatever
# else lies in the prefix stays, and so does what the install put there but is no longer as it was:
# - a file whose size or SHA-256 differs from the record's, or which is of another kind now (a file
#   where the install made a link, a link where it put a file): the user's now, as a package
#   manager keeps a changed configuration file;
# - whatever lies under a symbolic link that the install did not find there, at any level from the
#   prefix (or the outermost folder the install made) down, and such a link itself: the uninstall
#   never follows a link into somewhere else, where same-named files may be someone else's.
# Each is named, with the reason. The record goes once everything else in it is gone; when
# something could not be removed it stays, so that the uninstall can be run again. Run with
#   cmake -DPPB_INSTALL_RECORD_DEFAULT=BUILD/install_record.txt -P cmake/Uninstall.cmake
#
# The folders are looked at from the prefix down just before each removal, but CMake can only remove
# by a path: someone who may write into a folder of the prefix can still swap it for a link between
# that look and the removal. The removal then takes a same-named entry in the link's target (only
# the names of the install's own files can be hit that way).
include("${CMAKE_CURRENT_LIST_DIR}/InstallRecord.cmake")
ppb_record_path(record)
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "No install of this build is recorded in ${record}: nothing to remove. The record is "
                      "written by `cmake --install` without DESTDIR, and removed by the uninstall.")
endif()
ppb_record_read("${record}" installed)
message(STATUS "Uninstalling what was installed into ${installed_PREFIX}")
ppb_record_top("${installed_PREFIX}" "${installed_FOLDERS}" top)

set(failed "")
set(kept "")
# Names PATH as kept, for REASON, once.
macro(ppb_uninstall_keep path reason)
  list(FIND kept "    ${path}  (${reason})" ppb_uninstall_at)
  if(ppb_uninstall_at EQUAL -1)
    message(STATUS "Kept: ${path} (${reason})")
    list(APPEND kept "    ${path}  (${reason})")
  endif()
endmacro()

# The first folder from the top of the install down to PATH, PATH included, that is a symbolic link
# the install did not put its files through (another link than the record's, or none there), or
# empty when there is none; "outside" when PATH does not lie under the top.
function(ppb_uninstall_foreign_link path out)
  ppb_record_walk("${top}" "${path}" steps)
  if(steps STREQUAL "")
    set(${out} outside PARENT_SCOPE)
    return()
  endif()
  foreach(step IN LISTS steps)
    if(IS_SYMLINK "${step}")
      list(FIND installed_LINKED "${step}" at)
      set(expected "")
      if(at GREATER -1)
        list(GET installed_LINKED_CHECKS ${at} expected)
      endif()
      ppb_record_check("${step}" kind check)
      if(NOT check STREQUAL expected)
        set(${out} "${step}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Why the folders down to FOLDER (FOLDER included) forbid touching PATH, which is FOLDER or lies in
# it, or empty when they do not.
function(ppb_uninstall_way folder path out)
  ppb_uninstall_foreign_link("${folder}" link)
  if(link STREQUAL "outside")
    set(${out} "outside the prefix ${installed_PREFIX}" PARENT_SCOPE)
  elseif(link STREQUAL path)
    set(${out} "a symbolic link now" PARENT_SCOPE)
  elseif(NOT link STREQUAL "")
    set(${out} "under ${link}, a symbolic link now" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Removes the file or link PATH if it is still what the install put there (KIND and CHECK as
# recorded; KIND unchecked: a file or a link); one that is gone already is no failure. file(REMOVE)
# says nothing when it fails, so the path is looked at again.
function(ppb_uninstall_remove path kind check)
  get_filename_component(folder "${path}" DIRECTORY)
  ppb_uninstall_way("${folder}" "${path}" reason)
  if(NOT reason STREQUAL "")
    # Not even read: it may be anyone's.
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      ppb_uninstall_keep("${path}" "${reason}")
      set(kept "${kept}" PARENT_SCOPE)
    endif()
    return()
  endif()
  ppb_record_check("${path}" now now_check)
  if(now STREQUAL "none")
    return()
  elseif(kind STREQUAL "unchecked")
    if(NOT now STREQUAL "file" AND NOT now STREQUAL "link")
      set(reason "no longer a file or link")
    endif()
  elseif(kind STREQUAL "file" AND now STREQUAL "link")
    set(reason "a symbolic link now")
  elseif(NOT now STREQUAL kind OR NOT now_check STREQUAL check)
    set(reason "changed since the install")
  endif()
  if(reason STREQUAL "")
    # Looked at again just before the removal: the content check took time.
    ppb_uninstall_way("${folder}" "${path}" reason)
  endif()
  if(NOT reason STREQUAL "")
    ppb_uninstall_keep("${path}" "${reason}")
    set(kept "${kept}" PARENT_SCOPE)
    return()
  endif()
  message(STATUS "Removing: ${path}")
  file(REMOVE "${path}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    set(failed ${failed} "${path}" PARENT_SCOPE)
  endif()
endfunction()

# Removes an empty folder, which rmdir alone does without a race against a file put there meanwhile.
function(ppb_uninstall_remove_folder path)
  ppb_uninstall_way("${path}" "${path}" reason)
  if(NOT reason STREQUAL "")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      ppb_uninstall_keep("${path}/" "${reason}")
      set(kept "${kept}" PARENT_SCOPE)
    endif()
  elseif(IS_DIRECTORY "${path}")
    execute_process(COMMAND rmdir -- "${path}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error
                    ERROR_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0)
      message(STATUS "Removing: ${path}/")
    else()
      # Not empty, most often: it holds what the install did not put there. rmdir's reason alone,
      # without the path that it repeats.
      string(REGEX REPLACE "^.*: " "" error "${error}")
      message(STATUS "Kept: ${path}/ (${error})")
    endif()
  endif()
endfunction()

set(caches "")
foreach(path kind check IN ZIP_LISTS installed_FILES installed_KINDS installed_CHECKS)
  ppb_uninstall_remove("${path}" ${kind} "${check}")
  if(path MATCHES "^(.*)/([^/]+)[.]py$")
    # Any interpreter's byte code of the module, optimised or not: MODULE.cpython-311.pyc, ...opt-1.pyc,
    # the interpreter's and not the install's, so unchecked; but never through a link. A cache
    # under a link was named with its module already.
    set(cache "${CMAKE_MATCH_1}/__pycache__")
    set(module "${CMAKE_MATCH_2}")
    ppb_uninstall_way("${cache}" "${cache}" reason)
    if(reason STREQUAL "")
      file(GLOB compiled "${cache}/${module}.*.pyc")
      foreach(code IN LISTS compiled)
        # Python writes files only: a link or anything else of that name is someone else's.
        ppb_record_check("${code}" code_kind code_check)
        ppb_uninstall_remove("${code}" file "${code_check}")
      endforeach()
      list(APPEND caches "${cache}")
    elseif(reason STREQUAL "a symbolic link now")
      ppb_uninstall_keep("${cache}/" "${reason}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES caches)
set(folders ${caches} ${installed_FOLDERS})
# Deepest first: a folder sorts after the folder that holds it.
list(SORT folders)
list(REVERSE folders)
foreach(folder IN LISTS folders)
  ppb_uninstall_remove_folder("${folder}")
endforeach()

if(NOT failed STREQUAL "")
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove:\n  ${failed}\nThe record ${record} stays: run the uninstall again.")
endif()
if(NOT kept STREQUAL "")
  # Each path on a line of its own, indented: CMake prints such lines as they are, unwrapped.
  list(JOIN kept "\n" kept)
  message(WARNING "The uninstall kept what is no longer as the install put it there:\n${kept}\n"
                  "Remove by hand what of it is not wanted.")
endif()
file(REMOVE "${record}")
message(STATUS "Uninstalled the install into ${installed_PREFIX}")
