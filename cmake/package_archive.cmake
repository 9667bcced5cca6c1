# Run by CPack on the staged archive before it is packed (CPACK_PRE_BUILD_SCRIPTS): the archive
# gets the installer at its top, and its desktop entry names the program without the staging
# folder's path (the installer writes the path of the prefix it installs into).
set(_top ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(COPY ${CPACK_BRIVON_INSTALLER} DESTINATION ${_top}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_desktop ${_top}/share/applications/com.brivonbot.clips.desktop)
file(READ ${_desktop} _entry)
string(REGEX REPLACE "\nExec=[^\n]*" "\nExec=brivonclips" _entry "${_entry}")
file(WRITE ${_desktop} "${_entry}")
