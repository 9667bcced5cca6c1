/*
 * Turns shortcut text such as "Ctrl+Shift+F9" into a Hotkey made of modifier bits and a key code.
 * It registers the save, pause and optional voice shortcuts with the shell's global-shortcut
 * facility and routes each event back to an action. AppState.registered, under registered_lock,
 * lists what was registered. The pause and voice shortcuts are also kept in their own locked slots
 * so on_global_shortcut can tell them apart. The voice shortcut acts on both press and release;
 * any other shortcut acts only on press, toggling pause or saving a clip.
 */
#include "app/shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/clip_save.h"
#include "app/pause.h"
#include "cloud/cloud.h"
#include "diag/log.h"
#include "voice/voice.h"

namespace app {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // Upper-cases byte by byte. The unsigned char cast keeps toupper defined for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Name {
  std::string_view name;  // upper case
  uint32_t value;
};

// Several spellings share a bit. Command or Cmd alone maps to Super, while the CommandOrControl
// forms map to Control.
constexpr std::array<Name, 13> kModifiers = {{
    {"CONTROL", shell::kModControl},
    {"CTRL", shell::kModControl},
    {"COMMANDORCONTROL", shell::kModControl},
    {"COMMANDORCTRL", shell::kModControl},
    {"CMDORCTRL", shell::kModControl},
    {"CMDORCONTROL", shell::kModControl},
    {"ALT", shell::kModAlt},
    {"OPTION", shell::kModAlt},
    {"SHIFT", shell::kModShift},
    {"SUPER", shell::kModSuper},
    {"META", shell::kModSuper},
    {"COMMAND", shell::kModSuper},
    {"CMD", shell::kModSuper},
}};

// KeyboardEvent.code names (upper case) and their Linux input-event codes.
constexpr Name kKeys[] = {
    {"ESCAPE", 1},
    {"ESC", 1},
    {"MINUS", 12},
    {"EQUAL", 13},
    {"BACKSPACE", 14},
    {"TAB", 15},
    {"BRACKETLEFT", 26},
    {"BRACKETRIGHT", 27},
    {"ENTER", 28},
    {"SEMICOLON", 39},
    {"QUOTE", 40},
    {"BACKQUOTE", 41},
    {"BACKSLASH", 43},
    {"COMMA", 51},
    {"PERIOD", 52},
    {"SLASH", 53},
    {"NUMPADMULTIPLY", 55},
    {"SPACE", 57},
    {"CAPSLOCK", 58},
    {"NUMLOCK", 69},
    {"SCROLLLOCK", 70},
    {"NUMPAD7", 71},
    {"NUMPAD8", 72},
    {"NUMPAD9", 73},
    {"NUMPADSUBTRACT", 74},
    {"NUMPAD4", 75},
    {"NUMPAD5", 76},
    {"NUMPAD6", 77},
    {"NUMPADADD", 78},
    {"NUMPAD1", 79},
    {"NUMPAD2", 80},
    {"NUMPAD3", 81},
    {"NUMPAD0", 82},
    {"NUMPADDECIMAL", 83},
    {"INTLBACKSLASH", 86},
    {"NUMPADENTER", 96},
    {"NUMPADDIVIDE", 98},
    {"PRINTSCREEN", 99},
    {"HOME", 102},
    {"ARROWUP", 103},
    {"UP", 103},
    {"PAGEUP", 104},
    {"ARROWLEFT", 105},
    {"LEFT", 105},
    {"ARROWRIGHT", 106},
    {"RIGHT", 106},
    {"END", 107},
    {"ARROWDOWN", 108},
    {"DOWN", 108},
    {"PAGEDOWN", 109},
    {"INSERT", 110},
    {"DELETE", 111},
    {"AUDIOVOLUMEMUTE", 113},
    {"AUDIOVOLUMEDOWN", 114},
    {"AUDIOVOLUMEUP", 115},
    {"NUMPADEQUAL", 117},
    {"PAUSE", 119},
    {"MEDIATRACKNEXT", 163},
    {"MEDIAPLAYPAUSE", 164},
    {"MEDIATRACKPREVIOUS", 165},
    {"MEDIASTOP", 166},
};

constexpr std::string_view kLetterCodes =
    "\x1e\x30\x2e\x20\x12\x21\x22\x23\x17\x24\x25\x26\x32\x31\x18\x19\x10\x13\x1f\x14\x16\x2f\x11\x2d\x15"
    "\x2c";

std::optional<uint32_t> modifier_bit(const std::string& up) {
  for (const auto& m : kModifiers) {
    if (m.name == up) return m.value;
  }
  return std::nullopt;
}

std::optional<uint32_t> key_code(const std::string& up) {
  std::string_view k = up;
  auto letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // "KEYA" becomes "A" and "DIGIT5" becomes "5", so KeyboardEvent.code spellings and bare names
  // both resolve.
  if (k.size() == 4 && k.substr(0, 3) == "KEY" && letter(k[3])) k.remove_prefix(3);
  if (k.size() == 6 && k.substr(0, 5) == "DIGIT" && digit(k[5])) k.remove_prefix(5);
  // A letter indexes kLetterCodes by its position in the alphabet, with A at 0.
  if (k.size() == 1 && letter(k[0])) return static_cast<uint8_t>(kLetterCodes[k[0] - 'A']);
  // '1' gives 2 and '9' gives 10; '0' is handled below as 11.
  if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') return static_cast<uint32_t>(k[0] - '1' + 2);
  if (k == "0") return 11;
  // An F followed by one to five digits. F1 gives 59, F10 gives 68, F11 gives 87, F12 gives 88,
  // F13 gives 183 and F24 gives 194. Five digits keep stoi in range, and other numbers fall
  // through to the table and miss.
  if (k.size() >= 2 && k.size() <= 6 && k[0] == 'F' && std::all_of(k.begin() + 1, k.end(), digit)) {
    int n = std::stoi(std::string(k.substr(1)));  // leading zeros allowed: F01 is F1
    if (n >= 1 && n <= 10) return static_cast<uint32_t>(58 + n);
    if (n == 11 || n == 12) return static_cast<uint32_t>(76 + n);
    if (n >= 13 && n <= 24) return static_cast<uint32_t>(170 + n);
  }
  // The table is matched against the full upper-cased name.
  for (const auto& key : kKeys) {
    if (key.name == up) return key.value;
  }
  return std::nullopt;
}

std::optional<Hotkey> registered_hotkey(App& app, const shell::Shortcut& s) {
  AppState* st = app.state();
  if (st == nullptr) return std::nullopt;
  std::lock_guard l(st->registered_lock);
  for (const auto& h : st->registered) {
    // Matched by modifiers and key only; the returned Hotkey carries the stored text.
    if (h.mods == s.mods && h.key == s.key) return h;
  }
  return std::nullopt;
}

// The hotkey is recorded only after the facility accepts it, so the list holds only successful
// registrations.
common::Status register_hotkey(AppState& st, shell::GlobalShortcuts& facility, const Hotkey& h) {
  auto r = facility.register_shortcut(shell::Shortcut{h.mods, h.key}, h.text);
  if (!r) return r;
  std::lock_guard l(st.registered_lock);
  st.registered.push_back(h);
  return {};
}

// The same shortcut: modifiers and key (the text that named it does not matter).
bool same_shortcut(const std::optional<Hotkey>& slot, const Hotkey& fired) {
  return slot && slot->mods == fired.mods && slot->key == fired.key;
}

}  // namespace

// Splits on every '+', so '+' itself cannot be named as a key. "Ctrl++" fails with an empty part.
// "Ctrl + Shift + F9" trims to Ctrl, Shift and F9, giving Control|Shift with key 68.
common::Result<Hotkey> parse_hotkey(const std::string& text) {
  Hotkey h;
  h.text = text;
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    pieces.push_back(trim(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) return common::err("el atajo \"" + text + "\" tiene una parte vacía");
    std::string up = upper(pieces[i]);
    bool last = i + 1 == pieces.size();
    // A repeated modifier ORs in the same bit again and changes nothing.
    if (auto bit = modifier_bit(up)) {
      if (last)
        return common::err("al atajo \"" + text + "\" le falta la tecla después de los modificadores");
      h.mods |= *bit;
      continue;
    }
    auto code = key_code(up);
    if (!code) return common::err("tecla desconocida \"" + std::string(pieces[i]) + "\"");
    if (!last)
      return common::err("el atajo \"" + text +
                         "\" debe tener los modificadores primero y una sola tecla al final");
    h.key = *code;
  }
  return h;
}

common::Result<std::unique_ptr<shell::GlobalShortcuts>> make_app_shortcuts(std::weak_ptr<App> app) {
  // A weak_ptr is held so the facility does not keep App alive. Events after App is gone, and
  // shortcuts not in the registered list, are dropped.
  auto handler = [app](const shell::Shortcut& s, bool pressed) {
    auto a = app.lock();
    if (!a) return;
    if (auto h = registered_hotkey(*a, s)) on_global_shortcut(a, *h, pressed);
  };
  auto dispatch = [app](std::function<void()> fn) {
    // Work the facility hands over runs on the main thread; nothing runs once App is gone.
    if (auto a = app.lock()) a->post_to_main(std::move(fn));
  };
  return shell::make_global_shortcuts(handler, dispatch);
}

common::Status apply_hotkeys(std::shared_ptr<App> app, const settings::Settings& s) {
  AppState* st = app->state();
  shell::GlobalShortcuts* facility = app->shortcuts();
  if (st == nullptr || facility == nullptr) return common::err("no hay atajos globales en esta sesión");

  // Everything is unregistered first. A failure later leaves only what was registered before it,
  // and save_settings then applies the old record again.
  facility->unregister_all();
  {
    std::lock_guard l(st->registered_lock);
    st->registered.clear();
  }
  // Pause is parsed before save, and both are parsed before any registration, so a text error
  // leaves no shortcut registered.
  auto pause = parse_hotkey(s.pause_hotkey);
  if (!pause) return common::err(pause.error());
  auto save = parse_hotkey(s.hotkey);
  if (!save) return common::err(save.error());
  if (auto r = register_hotkey(*st, *facility, *save); !r) return r;
  if (auto r = register_hotkey(*st, *facility, *pause); !r) return r;
  {
    std::lock_guard l(st->pause_hotkey_lock);
    // The pause slot changes only after both shortcuts are registered.
    st->pause_hotkey = *pause;
  }
  if (s.voice_enabled && !s.voice_hotkey.empty()) {
    auto talk = parse_hotkey(s.voice_hotkey);
    if (!talk) return common::err(talk.error());
    if (auto r = register_hotkey(*st, *facility, *talk); !r) return r;
    std::lock_guard l(st->voice_hotkey_lock);
    st->voice_hotkey = *talk;
  } else {
    std::lock_guard l(st->voice_hotkey_lock);
    // Without voice, the slot is cleared so an earlier voice shortcut stops matching.
    st->voice_hotkey.reset();
  }
  return {};
}

void on_global_shortcut(std::shared_ptr<App> app, const Hotkey& hotkey, bool pressed) {
  AppState* st = app->state();
  if (st == nullptr) return;
  std::optional<Hotkey> talk;
  {
    std::lock_guard l(st->voice_hotkey_lock);
    talk = st->voice_hotkey;
  }
  // The voice shortcut is checked first, and its release ends listening.
  if (same_shortcut(talk, hotkey)) {
    if (pressed)
      voice_start(app);
    else if (st->voice)
      st->voice->release();
    return;
  }
  if (!pressed) return;
  std::optional<Hotkey> pause;
  {
    std::lock_guard l(st->pause_hotkey_lock);
    pause = st->pause_hotkey;
  }
  if (same_shortcut(pause, hotkey)) {
    // The pause toggle runs off the calling thread, one thread per press.
    app->spawn_thread([app] { toggle_pause(app); });
  } else {
    // Any other registered shortcut saves a clip.
    spawn_save_clip(app);
  }
}

void voice_start(std::shared_ptr<App> app) {
  AppState* st = app->state();
  if (st == nullptr || !st->voice) return;
  // One snapshot supplies both the language and the microphone. Without a cloud link, linked and
  // connected keep their defaults.
  const settings::Settings s = st->settings_snapshot();
  voice::PressContext context;
  context.language = s.language;
  context.mic_device = s.mic_device;
  if (st->cloud) {
    const cloud::CloudStatus link = st->cloud->status();
    context.linked = link.linked;
    context.connected = link.connected;
  }
  st->voice->press(context);
}

}  // namespace app
