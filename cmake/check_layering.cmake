# Fails, listing every offending line, when a core file includes the application layer, a
# backend, or a toolkit, X11, PulseAudio, GLib or process header: the core builds on the
# interfaces alone.
#
#   cmake -DSOURCE_DIR=<tree> -DCORE_DIRS=<dir>|<dir>... [-DSTAMP=<file>] -P check_layering.cmake
#
# CORE_DIRS: the core's folders, relative to SOURCE_DIR. STAMP is written when the tree passes.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT CORE_DIRS)
  message(FATAL_ERROR "check_layering: SOURCE_DIR and CORE_DIRS must be set")
endif()
string(REPLACE "|" ";" _core_dirs "${CORE_DIRS}")

# Our own layers above the core, by path below src/.
set(_forbidden_own "app/" "shell/gtk/" "platform/linux/")
# Library headers (either delimiter): GTK, GDK, X11, PulseAudio, GLib/GIO, WebKit, processes.
set(_forbidden_system_regex "^(gtk/|gdk/|X11/|pulse/|glib|gio/|gobject/|webkit|sys/wait\\.h$|spawn\\.h$)")

set(_violations "")
foreach(_dir IN LISTS _core_dirs)
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_dir}/*.h" "${SOURCE_DIR}/${_dir}/*.hpp" "${SOURCE_DIR}/${_dir}/*.cpp"
       "${SOURCE_DIR}/${_dir}/*.cc" "${SOURCE_DIR}/${_dir}/*.inl")
  list(SORT _files)
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _rel "${SOURCE_DIR}" "${_file}")
    get_filename_component(_file_dir "${_file}" DIRECTORY)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      if(NOT _line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
        continue()
      endif()
      set(_inc "${CMAKE_MATCH_1}")
      # A relative include names the same file as its path below src/ would.
      set(_own "${_inc}")
      if(_inc MATCHES "^\\.")
        get_filename_component(_abs "${_file_dir}/${_inc}" ABSOLUTE)
        file(RELATIVE_PATH _own "${SOURCE_DIR}/src" "${_abs}")
      endif()
      set(_bad FALSE)
      foreach(_prefix IN LISTS _forbidden_own)
        string(FIND "${_own}" "${_prefix}" _at)
        if(_at EQUAL 0)
          set(_bad TRUE)
        endif()
      endforeach()
      if(_inc MATCHES "${_forbidden_system_regex}")
        set(_bad TRUE)
      endif()
      if(_bad)
        string(STRIP "${_line}" _line)
        string(APPEND _violations "  ${_rel}: ${_line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _core_dirs ", " _core_text)
  message(FATAL_ERROR
          "Layering: the core (${_core_text}) must not include the application layer (app/), a backend "
          "(shell/gtk/, platform/linux/) or a GTK, GDK, X11, PulseAudio, GLib, WebKit or process header. "
          "Pass what it needs in through an interface of src/platform or src/shell instead. Offending lines:\n"
          "${_violations}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
