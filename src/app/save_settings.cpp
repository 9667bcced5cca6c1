/*
 * Carries out save_settings. The record sent as "new" is read and its shortcuts and clips folder
 * are checked. The live effects are then applied in a fixed order: shortcuts, autostart, theme and
 * engine setters. After that the file is written and only then is the live copy replaced. A
 * capture restart and a tray refresh come last. Any failure before the file write returns an
 * error, and a failed shortcut change puts the old shortcuts back. MemberText serves
 * settings_arg_text_error: it is a SAX handler that rebuilds one top-level member's text with
 * duplicate keys intact, so the settings reader can reject them.
 */
#include "app/save_settings.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "app/shortcuts.h"
#include "app/ui_text.h"
#include "common/utf8.h"
#include "engine/engine.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "shell/shell.h"

namespace app {
namespace {

// Error text for a bad "new" argument.
std::string invalid_args_text(const std::string& detail) {
  return "invalid args `new` for command `save_settings`: " + detail;
}

// Rebuilds the JSON text of one top-level member's value from the parser's events, keeping
// every key of every object (the last such member counts, as in the parsed arguments).
class MemberText {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit MemberText(std::string_view key) : key_(key) {}
  const std::optional<std::string>& text() const { return text_; }

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(std::to_string(v)); }
  // Floats keep the parser's raw text, so 1.50 is rebuilt as 1.50 and not reformatted.
  bool number_float(number_float_t, const string_t& raw) { return scalar(raw); }
  bool string(string_t& v) { return scalar(quoted(v)); }
  bool binary(binary_t&) { return scalar("null"); }
  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() { return close('}'); }
  bool end_array() { return close(']'); }
  // At depth 1 each key decides whether the next value is captured. A later equal key captures
  // again and overwrites the text, so the last member wins. Deeper keys are copied, quoted and
  // followed by a colon, only while a capture runs.
  bool key(string_t& k) {
    if (depth_ == 1) {
      capturing_ = k == key_;
    } else if (capturing_) {
      separate();
      building_ += quoted(k) + ":";
      after_key_ = true;
    }
    return true;
  }
  // Returning false stops sax_parse, which then returns false; the caller treats that as no text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  static std::string quoted(const std::string& s) {
    // Dumping a one-string JSON value escapes quotes and control characters and replaces invalid
    // UTF-8.
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // A comma before every element but the first of its container; none after a key.
  void separate() {
    // Trace for the captured value {"a":[1,2]}. The { is written and pushes true. Key "a" gets no
    // comma, marks its container as written and sets after_key_. The [ only clears after_key_ and
    // pushes true. Then 1 gets no comma and 2 gets one, giving {"a":[1,2]}.
    if (after_key_) {
      after_key_ = false;
    } else if (!first_.empty()) {
      if (!first_.back()) building_ += ',';
      first_.back() = false;
    }
  }
  bool scalar(const std::string& v) {
    if (!capturing_) return true;
    // A scalar at depth 1 is the whole member: "new": 5 gives the text 5.
    if (depth_ == 1) {
      text_ = v;
      capturing_ = false;
      return true;
    }
    separate();
    building_ += v;
    return true;
  }
  bool open(char c) {
    if (capturing_) {
      // A container opening at depth 1 starts a fresh build, dropping any earlier member with the
      // same key.
      if (depth_ == 1) {
        building_.clear();
        first_.clear();
      } else {
        separate();
      }
      building_ += c;
      first_.push_back(true);
    }
    // Depth counts every container, captured or not, so key() can recognise top-level keys.
    ++depth_;
    return true;
  }
  bool close(char c) {
    --depth_;
    // Closing the arguments object itself (depth back to 0) writes nothing. Closing at depth 1
    // finishes the captured text.
    if (capturing_ && depth_ >= 1) {
      building_ += c;
      first_.pop_back();
      if (depth_ == 1) {
        text_ = building_;
        capturing_ = false;
      }
    }
    return true;
  }

  std::string_view key_;
  int depth_ = 0;  // containers open; the arguments object is 1
  bool capturing_ = false;
  bool after_key_ = false;
  std::vector<bool> first_;  // per open container of the value: nothing written in it yet
  std::string building_;
  std::optional<std::string> text_;
};

}  // namespace

std::optional<std::string> settings_arg_text_error(const std::string& args_json, std::string_view key) {
  MemberText member(key);
  // Text that does not parse is judged where the arguments are parsed.
  if (!nlohmann::json::sax_parse(args_json, &member) || !member.text()) return std::nullopt;
  auto read = settings::read_settings(*member.text());
  if (!read) return read.error();
  return std::nullopt;
}

std::optional<std::string> check_hotkeys(const settings::Settings& s) {
  auto text = [&s](const char* id) { return ui_text(s.language, id); };
  // An empty voice shortcut means none and is allowed; the save and pause shortcuts must always
  // pass.
  if (!settings::is_acceptable_hotkey(s.hotkey) || !settings::is_acceptable_hotkey(s.pause_hotkey) ||
      (!s.voice_hotkey.empty() && !settings::is_acceptable_hotkey(s.voice_hotkey))) {
    return text("hotkey_blocks_common_key");
  }
  if (settings::same_shortcut_text(s.hotkey, s.pause_hotkey)) return text("hotkey_save_equals_pause");
  if (!s.voice_hotkey.empty() && (settings::same_shortcut_text(s.voice_hotkey, s.hotkey) ||
                                  settings::same_shortcut_text(s.voice_hotkey, s.pause_hotkey))) {
    // The voice shortcut is compared only when set, against both the save and the pause shortcut.
    return text("hotkey_voice_clashes");
  }
  return std::nullopt;
}

common::Result<std::string> save_settings(std::shared_ptr<App> app, const nlohmann::json& args,
                                          const SettingsEffects& effects) {
  if (!args.is_object() || !args.contains("new")) {
    return common::err(invalid_args_text("command save_settings missing required key new"));
  }
  // The parsed argument is dumped back to text so that it is read by the same reader as the
  // settings file.
  auto read =
      settings::read_settings(args.at("new").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!read) return common::err(invalid_args_text(read.error()));
  const settings::Settings& sent = *read;

  if (auto failed = check_hotkeys(sent)) return common::err(*failed);
  // The folder reaches FFmpeg as the place to write clips: a URL or a relative name would
  // send them elsewhere. Blank stands for the default folder.
  if (!common::is_blank(sent.clips_dir) && !settings::is_local_folder_path(sent.clips_dir))
    return common::err(ui_text(sent.language, "clips_dir_not_local"));

  AppState* state = app->state();
  // The state is checked only after the record is validated, so bad input is reported even before
  // start-up ends.
  if (!state) return common::err("BrivonClips aún no ha arrancado");

  settings::Settings sanitised = settings::sanitize_settings(sent);
  // A blank clips folder means the default folder, as at start-up: the file keeps the blank
  // value so the default keeps following the Videos folder, while the engine and the live
  // copy get the real folder (never the process's working folder).
  std::string file_clips_dir = sanitised.clips_dir;
  if (common::is_blank(sanitised.clips_dir)) {
    auto dir = settings::default_clips_dir();
    // Error out rather than fall back when no default folder can be found.
    if (!dir) return common::err(dir.error());  // never the process's working folder
    sanitised.clips_dir = dir.value();
  }

  const settings::Settings old = state->settings_snapshot();

  // Shortcuts are registered again only when one of them or the voice toggle changed. On failure
  // the old record is applied again, ignoring that result, and the new record's error is reported.
  if (sanitised.hotkey != old.hotkey || sanitised.pause_hotkey != old.pause_hotkey ||
      sanitised.voice_hotkey != old.voice_hotkey || sanitised.voice_enabled != old.voice_enabled) {
    auto applied = effects.apply_hotkeys(*app, sanitised);
    if (!applied) {
      (void)effects.apply_hotkeys(*app, old);
      return common::err("No se pudo usar ese atajo (" + applied.error() +
                         "). Puede que otra app ya lo use.");
    }
  }

  if (sanitised.autostart != old.autostart) {
    auto changed = effects.set_autostart(sanitised.autostart);
    if (!changed) return common::err("No se pudo cambiar el inicio con el equipo: " + changed.error());
  }

  if (sanitised.theme != old.theme) effects.apply_theme(*app, sanitised.theme);

  engine::Engine* eng = state->engine.get();
  if (eng && sanitised.clips_dir != old.clips_dir) eng->set_clips_dir(sanitised.clips_dir);
  if (eng && sanitised.clip_secs != old.clip_secs)
    eng->set_clip_secs(std::clamp<uint32_t>(sanitised.clip_secs, 10, 180));
  // The microphone gain is pushed on every save, changed or not.
  if (eng) eng->set_mic_gain_percent(sanitised.mic_volume);

  settings::Settings for_file = sanitised;
  for_file.clips_dir = file_clips_dir;
  // The live copy below is replaced only after this write succeeds.
  if (auto written = state->settings_file.save(for_file); !written) {
    return common::err(written.error());
  }

  {
    std::lock_guard lock(state->settings_lock);
    state->settings = sanitised;
  }

  // Only a running engine is restarted. A stopped one picks up the new record at its next start,
  // because start_engine reads the settings snapshot when the start happens.
  if (eng && settings::capture_settings_differ(sanitised, old) && eng->is_running()) {
    eng->engine_stop();
    start_engine(*app);
  }

  // The tray texts follow the language.
  if (sanitised.language != old.language) app->refresh_tray();

  // The answer carries the real clips folder, not the blank value kept in the file.
  return settings::settings_to_json(sanitised);
}

SettingsEffects default_settings_effects() {
  SettingsEffects e;
  e.apply_hotkeys = [](App& app, const settings::Settings& s) {
    // shared_from_this needs the App to be owned by a shared_ptr.
    return apply_hotkeys(app.shared_from_this(), s);
  };
  e.set_autostart = [](bool on) { return on ? platform::enable_autostart() : platform::disable_autostart(); };
  e.apply_theme = [](App& app, const std::string& theme) {
    // With no shell the theme change is skipped without error.
    if (shell::Shell* sh = app.shell()) sh->set_theme(theme);
  };
  return e;
}

common::Result<std::string> save_settings_command(std::shared_ptr<App> app, const nlohmann::json& args) {
  return save_settings(std::move(app), args, default_settings_effects());
}

}  // namespace app
