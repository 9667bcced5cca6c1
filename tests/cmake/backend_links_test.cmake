# Configures small made-up projects with cmake/check_backend_links.cmake: an interface library or
# a core library that links a backend, even privately, fails the configuration and is named; the
# backends themselves, and a program that links them, pass.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

# make_tree(NAME LINKS): a tree whose core library and interface library link what LINKS says.
function(make_tree name core_links platform_links)
  set(_t ${WORK_DIR}/${name})
  file(WRITE ${_t}/empty.c "void brivon_empty(void) {}\n")
  file(WRITE ${_t}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(links C)
add_subdirectory(src/platform)
add_subdirectory(src/voice)
add_executable(program \${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(program PRIVATE brivon_voice brivon_platform_linux)
include(${SOURCE_DIR}/cmake/check_backend_links.cmake)
brivon_check_backend_links(src/voice src/platform)
")
  file(WRITE ${_t}/src/platform/CMakeLists.txt "add_library(brivon_platform STATIC \${CMAKE_SOURCE_DIR}/empty.c)
add_library(brivon_platform_linux STATIC \${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(brivon_platform_linux PUBLIC brivon_platform)
target_link_libraries(brivon_platform ${platform_links})
")
  file(WRITE ${_t}/src/voice/CMakeLists.txt "add_library(brivon_voice STATIC \${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(brivon_voice ${core_links})
")
endfunction()

function(configure name out_var rc_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/${name} -B ${WORK_DIR}/${name}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${rc_var} ${rc} PARENT_SCOPE)
endfunction()

make_tree(clean "PUBLIC brivon_platform" "PUBLIC")
configure(clean out rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a tree whose backends reach only the program failed:\n${out}")
endif()

make_tree(interface "PUBLIC brivon_platform" "PRIVATE brivon_platform_linux")
configure(interface out rc)
if(rc EQUAL 0 OR NOT out MATCHES "brivon_platform links a backend")
  message(FATAL_ERROR "an interface library that links its backend privately passed:\n${out}")
endif()

make_tree(core "PUBLIC brivon_platform brivon_platform_linux" "PUBLIC")
configure(core out rc)
if(rc EQUAL 0 OR NOT out MATCHES "brivon_voice links a backend")
  message(FATAL_ERROR "a core library that links a backend passed:\n${out}")
endif()
