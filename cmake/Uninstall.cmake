# The target uninstall: removes what the last `cmake --install` of this build into a prefix put
# there, by its record (cmake/InstallRecord.cmake): the files and links, the byte code that Python
# wrote beside the installed modules (__pycache__/MODULE.*.pyc, and the __pycache__ folder once
# empty), then the folders that the install made, deepest first, each only when empty. Whatever
# else lies in the prefix stays. The record goes once everything in it is gone; when something could
# not be removed it stays, so that the uninstall can be run again. Run with
#   cmake -DPPB_INSTALL_RECORD_DEFAULT=BUILD/install_record.txt -P cmake/Uninstall.cmake
include("${CMAKE_CURRENT_LIST_DIR}/InstallRecord.cmake")
ppb_record_path(record)
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "No install of this build is recorded in ${record}: nothing to remove. The record is "
                      "written by `cmake --install` without DESTDIR, and removed by the uninstall.")
endif()
ppb_record_read("${record}" installed)
message(STATUS "Uninstalling what was installed into ${installed_PREFIX}")

set(failed "")
# Removes a file or link; one that is gone already is no failure. file(REMOVE) says nothing when it
# fails, so the path is looked at again.
function(ppb_uninstall_remove path)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      set(failed ${failed} "${path}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Removes an empty folder, which rmdir alone does without a race against a file put there meanwhile.
function(ppb_uninstall_remove_folder path)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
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
foreach(path IN LISTS installed_FILES)
  ppb_uninstall_remove("${path}")
  if(path MATCHES "^(.*)/([^/]+)[.]py$")
    # Any interpreter's byte code of the module, optimised or not: MODULE.cpython-311.pyc, ...opt-1.pyc.
    set(cache "${CMAKE_MATCH_1}/__pycache__")
    file(GLOB compiled "${cache}/${CMAKE_MATCH_2}.*.pyc")
    foreach(code IN LISTS compiled)
      ppb_uninstall_remove("${code}")
    endforeach()
    list(APPEND caches "${cache}")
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

if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "Could not remove:\n  ${failed}\nThe record ${record} stays: run the uninstall again.")
endif()
file(REMOVE "${record}")
message(STATUS "Uninstalled the install into ${installed_PREFIX}")
