# brivon_check_backend_links(DIR...): fails the configuration when a library defined in one of
# the folders (relative to the source tree) links a backend, brivon_platform_linux or
# brivon_shell_gtk. The core's folders and the interfaces' folders are checked: the backends
# reach only the program, the tests and the benchmarks, through brivon_link_backends.
function(brivon_check_backend_links)
  foreach(_dir IN LISTS ARGN)
    get_property(_targets DIRECTORY ${CMAKE_SOURCE_DIR}/${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      if(_target MATCHES "^brivon_(platform_linux|shell_gtk)$")
        continue()
      endif()
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_links ${_target} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(_links ${_target} LINK_LIBRARIES)
      endif()
      if(_links MATCHES "brivon_(platform_linux|shell_gtk)")
        message(FATAL_ERROR "Layering: ${_target} links a backend (${_links}); only the program, the tests "
                            "and the benchmarks do, through brivon_link_backends.")
      endif()
    endforeach()
  endforeach()
endfunction()
