# Installation and the release archive. `cmake --install` to a prefix and the archive that
# `scripts/package` makes with CPack hold the same layout:
#   bin/brivonclips                         a link to the program below
#   lib/brivonclips/brivonclips             the program, with beside it what it looks for there:
#   lib/brivonclips/sounds/, icons/tray/, whisper/   (each only when it exists: resources built
#                                           into the program need no file)
#   share/applications/com.brivonbot.clips.desktop
#   share/icons/hicolor/<size>/apps/brivonclips.png
# The archive adds `install` at its top, which puts that layout into a per-user prefix.

# The version of the application configuration (read by the top-level list) names the archive.
set(BRIVON_RELEASE_VERSION ${BRIVON_VERSION})
set(_app_dir lib/brivonclips)

if(TARGET brivonclips)
  install(TARGETS brivonclips RUNTIME DESTINATION ${_app_dir})
endif()
foreach(_res sounds icons/tray)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${_res})
    get_filename_component(_parent ${_res} DIRECTORY)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/${_res} DESTINATION ${_app_dir}/${_parent}
            FILES_MATCHING PATTERN "*.wav" PATTERN "*.png")
  endif()
endforeach()

# whisper-cli is built outside this project; its folder goes along when it is there at install
# time (by default where the program looks for it from the build folder).
set(BRIVON_WHISPER_DIR "${CMAKE_BINARY_DIR}/src/app/whisper" CACHE PATH "The whisper folder to install, if present")
install(CODE "
  if(IS_DIRECTORY \"${BRIVON_WHISPER_DIR}\")
    file(INSTALL \"${BRIVON_WHISPER_DIR}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${_app_dir}\" USE_SOURCE_PERMISSIONS)
  endif()")

# The desktop entry names the installed program by its absolute path (the installer writes it
# again for the prefix it installs into).
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/bin\")
  file(CREATE_LINK ../${_app_dir}/brivonclips \"\${_root}/bin/brivonclips\" SYMBOLIC)
  set(BRIVON_EXEC \"\${CMAKE_INSTALL_PREFIX}/bin/brivonclips\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/brivonclips.desktop.in\"
                 \"\${_root}/share/applications/com.brivonbot.clips.desktop\" @ONLY)
  message(STATUS \"Installing: \${_root}/bin/brivonclips, \${_root}/share/applications/com.brivonbot.clips.desktop\")
  ")

set(_icon_sizes "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
foreach(_pair IN LISTS _icon_sizes)
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _size)
  list(GET _pair 1 _file)
  if(EXISTS ${CMAKE_SOURCE_DIR}/icons/${_file})
    install(FILES ${CMAKE_SOURCE_DIR}/icons/${_file} DESTINATION share/icons/hicolor/${_size}/apps
            RENAME brivonclips.png)
  endif()
endforeach()

# Only the archive carries the installer: a prefix has no use for it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/install.in ${CMAKE_BINARY_DIR}/packaging/install @ONLY)
set(CPACK_BRIVON_INSTALLER ${CMAKE_BINARY_DIR}/packaging/install)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_archive.cmake)

set(CPACK_PACKAGE_NAME brivonclips)
set(CPACK_PACKAGE_VERSION ${BRIVON_RELEASE_VERSION})
set(CPACK_PACKAGE_VENDOR BrivonBot)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BrivonClips - creador de clips de escritorio para BrivonBot")
set(CPACK_PACKAGE_FILE_NAME brivonclips-${BRIVON_RELEASE_VERSION}-linux-x86_64)
set(CPACK_GENERATOR TGZ)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
