# ppb_library(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE_ROOT dir])
# One library target per subsystem folder; headers are included relative to INCLUDE_ROOT
# (the repository root unless given), e.g. "logging/Logger.h".
function(ppb_library target)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ${PROJECT_SOURCE_DIR})
  endif()
  add_library(${target} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${ARG_INCLUDE_ROOT})
  target_compile_options(${target} PRIVATE ${PPB_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# ppb_tests(<target> SOURCES ... LIBS ... [OWN_FOLDER])
# A GoogleTest executable whose cases ctest runs one by one. Tests find the committed sample
# data set through PPB_SAMPLE_DATA_DIR. OWN_FOLDER builds the program into a folder of its own,
# so that a "logger.config" a test writes beside it belongs to that program alone.
function(ppb_tests target)
  cmake_parse_arguments(ARG "OWN_FOLDER" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${PPB_WARNINGS})
  target_compile_definitions(${target} PRIVATE PPB_SAMPLE_DATA_DIR="${PROJECT_SOURCE_DIR}/data")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ARG_OWN_FOLDER)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# ppb_tests_per_file(<prefix> LIBS ... [OWN_FOLDER])
# One test executable per tests/*.cpp file of the calling folder, named <prefix>_<file stem>,
# so several people can add test files to one subsystem without touching this list.
function(ppb_tests_per_file prefix)
  cmake_parse_arguments(ARG "OWN_FOLDER" "" "LIBS" ${ARGN})
  set(own_folder)
  if(ARG_OWN_FOLDER)
    set(own_folder OWN_FOLDER)
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  foreach(source ${test_sources})
    get_filename_component(stem ${source} NAME_WE)
    ppb_tests(${prefix}_${stem} SOURCES ${source} LIBS ${ARG_LIBS} ${own_folder})
  endforeach()
endfunction()

# ppb_glob_sources(<out-var>): every .cpp below the calling folder except tests/.
function(ppb_glob_sources out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# ppb_console_logger_config(): a "logger.config" beside the test programs of the calling folder
# that sends every line to the console, so that contract death tests see the report of the check
# that fired (diagnostics/tests/ContractDeath.h) and tests can read the lines they expect.
function(ppb_console_logger_config)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/logger.config "includetime=off\nlogeventhandler=consolelogeventhandler\n")
endfunction()
