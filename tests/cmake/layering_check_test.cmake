# Runs cmake/check_layering.cmake on a small made-up tree: every kind of forbidden include is
# reported by file and line, in the core and in the interface headers of platform/ and shell/;
# ordinary includes are not, nor what the backends and the application include.
cmake_minimum_required(VERSION 3.25)
set(_tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${_tree} ${WORK_DIR}/stamp)

function(put rel text)
  file(WRITE ${_tree}/${rel} "${text}")
endfunction()
put(src/engine/clean.cpp "#include \"platform/paths.h\"\n#include <sys/stat.h>\n#include <nlohmann/json.hpp>\n")
put(src/engine/app_and_gtk.cpp "#include \"app/app.h\"\n#include \"shell/gtk/gtk_shell.h\"\n")
put(src/audio/pulse.cpp "#include <pulse/pulseaudio.h>\n")
put(src/settings/x11.h "#pragma once\n#  include <X11/Xlib.h>\n")
put(src/diag/up.cpp "#include \"../app/commands.h\"\n")
put(src/cloud/glib.cpp "#include <glib.h>\n#include <gio/gio.h>\n")
put(src/voice/process.cpp "#include <sys/wait.h>\n#include <spawn.h>\n")
put(src/updater/backend.cpp "#include \"platform/linux/x.h\"\n#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n")
put(src/updater/app_other.cpp "#include \"app/app.h\"\n")
put(src/app/free.cpp "#include <gtk/gtk.h>\n#include \"shell/gtk/gtk_shell.h\"\n")
# Interface headers: what a toolkit, sound or process header would hand to everything above.
put(src/platform/audio_input.h "#pragma once\n#include <pulse/pulseaudio.h>\n#include <string>\n")
put(src/platform/subprocess.h "#pragma once\n#include <sys/types.h>\n#include <spawn.h>\n")
put(src/platform/tray_icon.h "#pragma once\n#include \"platform/linux/x.h\"\n")
put(src/shell/tray.h "#pragma once\n#include <gtk/gtk.h>\n")
put(src/shell/notifier.h "#pragma once\n#include <glib.h>\n#include <X11/Xlib.h>\n")
put(src/shell/clean.h "#pragma once\n#include \"platform/paths.h\"\n#include <functional>\n")
# The backends and their own headers may include what they implement with.
put(src/platform/linux/pulse_free.cpp "#include <pulse/pulseaudio.h>\n#include <sys/wait.h>\n")
put(src/platform/linux/backend_free.h "#pragma once\n#include <X11/Xlib.h>\n")
put(src/shell/gtk/gtk_free.h "#pragma once\n#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_tree}
          "-DCORE_DIRS=src/engine|src/audio|src/settings|src/diag|src/cloud|src/voice|src/updater"
          -DSTAMP=${WORK_DIR}/stamp -P ${SOURCE_DIR}/cmake/check_layering.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with forbidden includes:\n${out}")
endif()
if(EXISTS ${WORK_DIR}/stamp)
  message(FATAL_ERROR "the check wrote its stamp although it failed")
endif()

set(_expected
    "src/engine/app_and_gtk.cpp: #include \"app/app.h\""
    "src/engine/app_and_gtk.cpp: #include \"shell/gtk/gtk_shell.h\""
    "src/audio/pulse.cpp: #include <pulse/pulseaudio.h>"
    "src/settings/x11.h: #  include <X11/Xlib.h>"
    "src/diag/up.cpp: #include \"../app/commands.h\""
    "src/cloud/glib.cpp: #include <glib.h>"
    "src/cloud/glib.cpp: #include <gio/gio.h>"
    "src/voice/process.cpp: #include <sys/wait.h>"
    "src/voice/process.cpp: #include <spawn.h>"
    "src/updater/backend.cpp: #include \"platform/linux/x.h\""
    "src/updater/backend.cpp: #include <gtk/gtk.h>"
    "src/updater/backend.cpp: #include <webkit2/webkit2.h>"
    "src/updater/app_other.cpp: #include \"app/app.h\""
    "src/platform/audio_input.h: #include <pulse/pulseaudio.h>"
    "src/platform/subprocess.h: #include <spawn.h>"
    "src/platform/tray_icon.h: #include \"platform/linux/x.h\""
    "src/shell/tray.h: #include <gtk/gtk.h>"
    "src/shell/notifier.h: #include <glib.h>"
    "src/shell/notifier.h: #include <X11/Xlib.h>")
foreach(_line IN LISTS _expected)
  string(FIND "${out}" "${_line}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "not reported: ${_line}\n--- output:\n${out}")
  endif()
endforeach()
foreach(_quiet "clean.cpp" "clean.h" "src/app/" "<string>" "<sys/types.h>" "_free")
  string(FIND "${out}" "${_quiet}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "reported although it is fine: ${_quiet}\n--- output:\n${out}")
  endif()
endforeach()

# The same tree without the offenders passes and leaves the stamp.
file(REMOVE_RECURSE ${_tree}/src/audio ${_tree}/src/settings ${_tree}/src/diag ${_tree}/src/cloud ${_tree}/src/voice
     ${_tree}/src/updater ${_tree}/src/engine/app_and_gtk.cpp ${_tree}/src/platform/audio_input.h
     ${_tree}/src/platform/subprocess.h ${_tree}/src/platform/tray_icon.h ${_tree}/src/shell/tray.h
     ${_tree}/src/shell/notifier.h)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_tree} "-DCORE_DIRS=src/engine|src/audio"
          -DSTAMP=${WORK_DIR}/stamp
          -P ${SOURCE_DIR}/cmake/check_layering.cmake
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/stamp)
  message(FATAL_ERROR "the check failed a clean tree:\n${out}")
endif()
