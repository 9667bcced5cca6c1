# Configures a scratch build folder as Debug, then again as Release (and as Release asking for
# the transport), and reads the compile commands: the test transport is compiled into the Debug
# configuration only.
cmake_minimum_required(VERSION 3.25)
set(_build ${WORK_DIR}/scratch)
file(REMOVE_RECURSE ${_build})

function(configure_as type)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${_build} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${type}
                          ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring as ${type} failed:\n${out}")
  endif()
endfunction()

# Counts the compile commands that define BRIVON_TEST_TRANSPORT, and checks the transport's own
# file is among the commands at all.
function(transport_definitions out_var)
  file(READ ${_build}/compile_commands.json _json)
  string(JSON _n LENGTH "${_json}")
  math(EXPR _last "${_n} - 1")
  set(_count 0)
  set(_seen FALSE)
  foreach(_i RANGE ${_last})
    string(JSON _file GET "${_json}" ${_i} file)
    string(JSON _command GET "${_json}" ${_i} command)
    if(_file MATCHES "shell/gtk/test_transport\\.cpp$")
      set(_seen TRUE)
    endif()
    if(_command MATCHES "-DBRIVON_TEST_TRANSPORT")
      math(EXPR _count "${_count} + 1")
    endif()
  endforeach()
  if(NOT _seen)
    message(FATAL_ERROR "test_transport.cpp is missing from the compile commands")
  endif()
  set(${out_var} ${_count} PARENT_SCOPE)
endfunction()

configure_as(Debug)
transport_definitions(debug_count)
if(debug_count EQUAL 0)
  message(FATAL_ERROR "a Debug build does not compile the test transport")
endif()

configure_as(Release)
transport_definitions(release_count)
if(NOT release_count EQUAL 0)
  message(FATAL_ERROR "a Debug build folder reconfigured as Release still compiles the test transport "
                      "(${release_count} compile commands)")
endif()

configure_as(Release -DBRIVON_TEST_TRANSPORT=ON)
transport_definitions(asked_count)
if(NOT asked_count EQUAL 0)
  message(FATAL_ERROR "a Release build compiles the test transport when asked to")
endif()

file(REMOVE_RECURSE ${_build})
