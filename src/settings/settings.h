#pragma once
// The user's settings: one flat record of 24 values, in the order of settings.json.
#include <cstdint>
#include <string>

#include "common/result.h"

namespace settings {

struct Settings {
  std::string theme = "system";
  std::string language = "es";
  bool autostart = false;
  bool sound_on_save = true;
  bool notify_on_save = true;
  std::string hotkey = "Control+Alt+KeyC";
  std::string pause_hotkey = "Control+Alt+KeyP";
  uint32_t clip_secs = 30;
  std::string clips_dir;
  uint32_t monitor = 0;
  std::string monitor_device;
  uint32_t fps = 60;
  std::string quality = "high";
  bool show_cursor = true;
  bool system_audio = true;
  bool mic = false;
  std::string mic_device;
  uint32_t mic_volume = 100;
  bool voice_enabled = false;
  std::string voice_hotkey;
  bool voice_sounds = true;
  std::string storage_mode = "both";
  uint32_t keep_days = 0;
  bool tray_hint_shown = false;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();
bool is_acceptable_hotkey(const std::string& text);
Settings sanitize_settings(Settings s);
// Reads the object or array form; the result is not sanitised.
common::Result<Settings> read_settings(const std::string& json_text);
// The file's text: pretty form, keys in record order, no trailing line break.
std::string settings_file_text(const Settings& s);
// Written atomically (temporary file, fsync, rename): a crash never loses the old file.
common::Status save_settings_file(const std::string& path, const Settings& s);
// The compact JSON object that get_settings and save_settings answer with.
std::string settings_to_json(const Settings& s);
bool capture_settings_differ(const Settings& a, const Settings& b);
// Start-up reading: missing, unreadable, non-UTF-8 or broken file (trailing characters
// included) gives the defaults. The result is sanitised; the file is never written.
Settings load_settings_file(const std::string& path);

}  // namespace settings
