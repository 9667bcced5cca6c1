/*
 * Keeps a fixed table of native texts and looks one up by id when it is asked for. Each row holds
 * an id, a Spanish text and an English text. native_text scans the rows in order and takes the
 * English column only when is_english accepts the language, and the Spanish column otherwise.
 * Placeholders such as {by}, {asked}, {error} and {version} come back unfilled. An id that no row
 * has yields an empty string.
 */
#include "common/texts.h"

#include <array>

namespace common {
namespace {

// One table entry. The views point at string literals, so they stay valid for the whole run, and
// native_text copies the chosen one into the std::string it returns.
struct Row {
  std::string_view id;
  std::string_view es;
  std::string_view en;
};

// The array's size is deduced from the initializers, so adding a row needs no other change. Ids
// must be unique: the lookup stops at the first match, so a later duplicate is never reached.
constexpr std::array kTexts = {
    // Tray menu and tooltip.
    Row{"save", "Guardar clip", "Save clip"},
    Row{"pause", "Pausar grabación", "Pause recording"},
    Row{"resume", "Reanudar grabación", "Resume recording"},
    Row{"settings", "Ajustes", "Settings"},
    Row{"folder", "Abrir carpeta de clips", "Open clips folder"},
    Row{"quit", "Salir", "Quit"},
    Row{"recording", "BrivonClips · Grabando", "BrivonClips · Recording"},
    Row{"paused", "BrivonClips · En pausa", "BrivonClips · Paused"},
    Row{"tray_hint", "BrivonClips sigue grabando en la bandeja. Clic derecho en el icono para ver opciones.",
        "BrivonClips keeps recording in the tray. Right-click the icon for options."},
    // Saves and the pause toggle.
    Row{"saved", "Clip guardado", "Clip saved"},
    Row{"failed", "No se pudo guardar el clip", "Couldn't save the clip"},
    Row{"clip_by", "Clip de {by}", "Clip by {by}"},
    Row{"uploaded", "subido a BrivonBot", "uploaded to BrivonBot"},
    Row{"shorter_than_asked", "(de {asked} s pedidos)", "(of {asked} s asked)"},
    // A failed upload in the saved clip's notification; the Spanish ones are also the page's
    // clip-error texts, which stay Spanish whatever the language.
    Row{"upload_failed", "Guardado en el PC, pero no se pudo subir: {error}",
        "Saved on this computer, but couldn't upload it: {error}"},
    Row{"chat_upload_failed", "No se pudo subir el clip de {by}: {error}",
        "Couldn't upload the clip by {by}: {error}"},
    Row{"paused_body", "Grabación en pausa. No se guarda nada de la pantalla.",
        "Recording paused. Nothing on screen is being saved."},
    Row{"resumed_body", "Grabación reanudada.", "Recording resumed."},
    // A new version found by the updater.
    Row{"update_available", "Hay una versión nueva ({version}). Pulsa «Actualizar» en la app cuando quieras.",
        "Version {version} is available. Press «Update» in the app when you want."},
    // Push-to-talk refusals.
    Row{"voice_busy", "Aún estoy con la orden anterior.", "Still working on the previous command."},
    Row{"voice_no_model", "Primero descarga el modelo de voz (Grabación → Comandos de voz).",
        "Download the voice model first (Recording → Voice commands)."},
    Row{"voice_not_linked", "Vincula tu cuenta de BrivonBot para usar los comandos de voz.",
        "Link your BrivonBot account to use voice commands."},
    Row{"voice_offline", "Ahora mismo no hay conexión con BrivonBot.", "No connection with BrivonBot right now."},
    Row{"microphone", "Micrófono", "Microphone"},
    // Refusals of save_settings.
    Row{"hotkey_blocks_common_key",
        "Ese atajo bloquearía una tecla común en todo el escritorio. Usa dos modificadores (Ctrl+Alt+…, "
        "Ctrl+Shift+…) o una tecla F.",
        "That shortcut would block a common key across the whole desktop. Use two modifiers (Ctrl+Alt+…, "
        "Ctrl+Shift+…) or an F key."},
    Row{"hotkey_save_equals_pause", "Guardar y pausar no pueden usar el mismo atajo.",
        "Saving and pausing can't use the same shortcut."},
    Row{"hotkey_voice_clashes", "La tecla de voz no puede ser la misma que la de guardar o pausar.",
        "The voice key can't be the same as saving or pausing."},
    Row{"clips_dir_not_local",
        "La carpeta de clips tiene que ser una carpeta de este equipo escrita con su ruta completa (empieza "
        "por /).",
        "The clips folder must be a folder on this computer written as its full path (starting with /)."},
};

}  // namespace

// A linear scan with an exact language test. ("en", "saved") gives "Clip saved". ("EN", "saved")
// and ("fr", "saved") both give "Clip guardado".
std::string native_text(std::string_view language, std::string_view id) {
  for (const auto& row : kTexts) {
    if (row.id == id) return std::string(is_english(language) ? row.en : row.es);
  }
  // No row matched, so the result is an empty string rather than the id itself.
  return {};
}

}  // namespace common
