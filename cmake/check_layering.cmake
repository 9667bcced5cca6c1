# Fails, listing every offending line, when a core file or an interface header of platform/ or
# shell/ includes the application layer, a backend, or a toolkit, X11, PulseAudio, GLib or
# process header: the core builds on the interfaces alone, and the interfaces hide their
# backends.
#
#   cmake -DSOURCE_DIR=<tree> -DCORE_DIRS=<dir>|<dir>... [-DINTERFACE_HEADERS=<glob>|<glob>...]
#         [-DSTAMP=<file>] -P check_layering.cmake
#
# CORE_DIRS: the core's folders, relative to SOURCE_DIR (searched with their subfolders).
# INTERFACE_HEADERS: globs of the interface headers, relative to SOURCE_DIR (default:
# src/platform/*.h and src/shell/*.h, the backends' folders below them not included). STAMP is
# written when the tree passes.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR OR NOT CORE_DIRS)
  message(FATAL_ERROR "check_layering: SOURCE_DIR and CORE_DIRS must be set")
endif()
string(REPLACE "|" ";" _core_dirs "${CORE_DIRS}")
if(NOT DEFINED INTERFACE_HEADERS)
  set(INTERFACE_HEADERS "src/platform/*.h|src/shell/*.h")
endif()
string(REPLACE "|" ";" _interface_globs "${INTERFACE_HEADERS}")

# Our own layers above the core, by path below src/.
set(_forbidden_own "app/" "shell/gtk/" "platform/linux/")
# Library headers (either delimiter): GTK, GDK, X11, PulseAudio, GLib/GIO, WebKit, processes.
set(_forbidden_system_regex "^(gtk/|gdk/|X11/|pulse/|glib|gio/|gobject/|webkit|sys/wait\\.h$|spawn\\.h$)")

set(_checked "")
foreach(_dir IN LISTS _core_dirs)
  file(GLOB_RECURSE _files "${SOURCE_DIR}/${_dir}/*.h" "${SOURCE_DIR}/${_dir}/*.hpp" "${SOURCE_DIR}/${_dir}/*.cpp"
       "${SOURCE_DIR}/${_dir}/*.cc" "${SOURCE_DIR}/${_dir}/*.inl")
  list(SORT _files)
  list(APPEND _checked ${_files})
endforeach()
foreach(_glob IN LISTS _interface_globs)
  file(GLOB _files "${SOURCE_DIR}/${_glob}")
  list(SORT _files)
  list(APPEND _checked ${_files})
endforeach()
list(REMOVE_DUPLICATES _checked)

set(_violations "")
foreach(_file IN LISTS _checked)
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

if(_violations)
  list(JOIN _core_dirs ", " _core_text)
  list(JOIN _interface_globs ", " _interface_text)
  message(FATAL_ERROR
          "Layering: the core (${_core_text}) and the interface headers (${_interface_text}) must not "
          "include the application layer (app/), a backend (shell/gtk/, platform/linux/) or a GTK, GDK, "
          "X11, PulseAudio, GLib, WebKit or process header. Pass what the core needs in through an "
          "interface of src/platform or src/shell, and keep a backend's types in its own files. "
          "Offending lines:\n${_violations}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
