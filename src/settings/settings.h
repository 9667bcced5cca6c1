#pragma once
// The user's settings: one flat record of 24 values, in the order of settings.json.
#include <atomic>
#include <cstdint>
#include <optional>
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
// Two shortcut texts name the same keys: equal once ASCII letters are folded to one case.
bool same_shortcut_text(const std::string& a, const std::string& b);
// A clips folder FFmpeg may be handed: an absolute path on this computer (never a URL, a
// relative folder or an option-like text); the empty text stands for the default folder.
bool is_local_folder_path(const std::string& path);
// The folder a blank `clips_dir` stands for: the Videos folder plus "BrivonClips"; the error
// when there is no Videos folder (not even the home folder's).
common::Result<std::string> default_clips_dir();
Settings sanitize_settings(Settings s);
// Reads the object or array form; the result is not sanitised.
common::Result<Settings> read_settings(const std::string& json_text);
// The file's text: pretty form, keys in record order, no trailing line break.
std::string settings_file_text(const Settings& s);
// The compact JSON object that get_settings and save_settings answer with.
std::string settings_to_json(const Settings& s);
bool capture_settings_differ(const Settings& a, const Settings& b);
// The file's settings, not sanitised; nothing when there is no file; the reason when it
// cannot be read (unopenable, not UTF-8, broken JSON, trailing characters, a wrong type).
common::Result<std::optional<Settings>> read_settings_file(const std::string& path);
// A missing or unreadable file gives the defaults; an unreadable one is logged with the file
// and the reason. The result is sanitised; the file is never written.
Settings load_settings_file(const std::string& path);

// settings.json and what this run knows of it: whether the program could read it at start.
// Until the user's own save replaces a file it could not read, the in-memory settings are
// defaults, not the file's, and the program's own writes must not land over it.
class SettingsFile {
 public:
  SettingsFile() = default;
  explicit SettingsFile(std::string path) : path_(std::move(path)) {}
  SettingsFile(const SettingsFile& other) : path_(other.path_), unread_(other.unread_.load()) {}
  SettingsFile& operator=(const SettingsFile& other) {
    path_ = other.path_;
    unread_.store(other.unread_.load());
    return *this;
  }

  const std::string& path() const { return path_; }
  // Start-up reading, as load_settings_file, remembering a file that could not be read.
  Settings load();
  // The user's own save. Written atomically (temporary file, fsync, rename): a crash never
  // loses the old file. The first write over a file this program could not read keeps that
  // file as "<path>.bad" and says so in the log; without that copy nothing is written.
  common::Status save(const Settings& s);
  // A write the program makes on its own (the tray hint's flag): refused, with one log line,
  // over a file it could not read, which stays for the user to mend until they save themselves.
  common::Status update(const Settings& s);

 private:
  std::string path_;
  std::atomic<bool> unread_{false};
};

}  // namespace settings
