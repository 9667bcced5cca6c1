#pragma once
// The save_settings command: checks the page's settings record, applies every change that has
// a live effect, writes settings.json and replaces the live copy.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "common/result.h"
#include "settings/settings.h"

namespace app {

// The facilities save_settings drives outside the settings record. The program uses the
// real ones (default_settings_effects); tests put doubles in to make them fail.
struct SettingsEffects {
  std::function<common::Status(App&, const settings::Settings&)> apply_hotkeys;
  std::function<common::Status(bool enabled)> set_autostart;
  std::function<void(App&, const std::string& theme)> apply_theme;
};
SettingsEffects default_settings_effects();

// The three shortcut checks on the record as sent; the first failing check's text (English
// when the record's own language is "en"), or nothing.
std::optional<std::string> check_hotkeys(const settings::Settings& s);

// The reading rules of a settings argument that only the call's text shows: the record
// under `key`, rebuilt from the text with every key kept, read by the settings file's own
// reader. Its error (a duplicate field among them), or nothing. The parsed arguments cannot
// show a duplicate: they keep the last of two equal keys.
std::optional<std::string> settings_arg_text_error(const std::string& args_json, std::string_view key);

// args: {"new": <Settings object or array>}. Answers the stored record as compact JSON, or
// the error text.
common::Result<std::string> save_settings(std::shared_ptr<App> app, const nlohmann::json& args,
                                          const SettingsEffects& effects);
common::Result<std::string> save_settings_command(std::shared_ptr<App> app, const nlohmann::json& args);

}  // namespace app
