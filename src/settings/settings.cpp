// The settings record: field table, sanitising, reading, and the settings file.
#include "settings/settings.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <variant>
#include <vector>

#include "common/utf8.h"
#include "diag/log.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/read_file.h"

namespace settings {
namespace {

using Json = nlohmann::json;

// The 24 fields in record order: the order of settings.json, of every JSON form and of the
// array form.
using Member = std::variant<std::string Settings::*, bool Settings::*, uint32_t Settings::*>;
struct Field {
  const char* name;
  Member member;
};
const std::array<Field, 24> kFields = {{
    {"theme", &Settings::theme},
    {"language", &Settings::language},
    {"autostart", &Settings::autostart},
    {"sound_on_save", &Settings::sound_on_save},
    {"notify_on_save", &Settings::notify_on_save},
    {"hotkey", &Settings::hotkey},
    {"pause_hotkey", &Settings::pause_hotkey},
    {"clip_secs", &Settings::clip_secs},
    {"clips_dir", &Settings::clips_dir},
    {"monitor", &Settings::monitor},
    {"monitor_device", &Settings::monitor_device},
    {"fps", &Settings::fps},
    {"quality", &Settings::quality},
    {"show_cursor", &Settings::show_cursor},
    {"system_audio", &Settings::system_audio},
    {"mic", &Settings::mic},
    {"mic_device", &Settings::mic_device},
    {"mic_volume", &Settings::mic_volume},
    {"voice_enabled", &Settings::voice_enabled},
    {"voice_hotkey", &Settings::voice_hotkey},
    {"voice_sounds", &Settings::voice_sounds},
    {"storage_mode", &Settings::storage_mode},
    {"keep_days", &Settings::keep_days},
    {"tray_hint_shown", &Settings::tray_hint_shown},
}};

constexpr const char* kDefaultHotkey = "Control+Alt+KeyC";
constexpr const char* kDefaultPauseHotkey = "Control+Alt+KeyP";
constexpr const char* kSecondPauseHotkey = "Control+Alt+KeyO";

template <class T>
bool one_of(const T& value, std::initializer_list<T> allowed) {
  for (const auto& a : allowed)
    if (value == a) return true;
  return false;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_f_key(const std::string& piece) {
  if (piece.size() < 2 || piece[0] != 'F') return false;
  uint64_t n = 0;
  for (size_t i = 1; i < piece.size(); ++i) {
    char c = piece[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return false;  // too large for 32 bits: not an F-key at all
  }
  return n >= 1 && n <= 24;
}

// ---- Reading -------------------------------------------------------------------------------

// One value at the top level of the document (depth 1). Nested values are only ever skipped
// (for unknown keys) or rejected (for fields), so they are kept as "compound" without content.
struct Item {
  enum Kind { null, boolean, negative, unsigned_int, fractional, string, compound } kind = null;
  bool b = false;
  uint64_t u = 0;
  std::string s;
};

// SAX reader for the top level. nlohmann's DOM parser keeps the last of two equal keys
// silently; reading the events ourselves lets a duplicate field fail the read.
class TopLevelReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  enum class Shape { none, scalar, object, array };
  Shape shape = Shape::none;
  std::vector<std::pair<std::string, Item>> members;  // object form, in document order
  std::vector<Item> elements;                         // array form
  std::string error;

  bool null() { return scalar(Item{}); }
  bool boolean(bool v) {
    Item i;
    i.kind = Item::boolean;
    i.b = v;
    return scalar(std::move(i));
  }
  // nlohmann reports a signed integer only for numbers written with a minus sign ("-0" too).
  bool number_integer(number_integer_t) {
    Item i;
    i.kind = Item::negative;
    return scalar(std::move(i));
  }
  bool number_unsigned(number_unsigned_t v) {
    Item i;
    i.kind = Item::unsigned_int;
    i.u = v;
    return scalar(std::move(i));
  }
  bool number_float(number_float_t, const string_t&) {
    Item i;
    i.kind = Item::fractional;
    return scalar(std::move(i));
  }
  bool string(string_t& v) {
    Item i;
    i.kind = Item::string;
    i.s = std::move(v);
    return scalar(std::move(i));
  }
  bool binary(binary_t&) {
    Item i;
    i.kind = Item::compound;
    return scalar(std::move(i));
  }
  bool start_object(std::size_t) { return open(Shape::object); }
  bool start_array(std::size_t) { return open(Shape::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) pending_key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  bool open(Shape s) {
    if (depth_ == 0) {
      shape = s;
    } else if (depth_ == 1) {
      Item i;
      i.kind = Item::compound;
      add(std::move(i));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool scalar(Item i) {
    if (depth_ == 0)
      shape = Shape::scalar;
    else if (depth_ == 1)
      add(std::move(i));
    return true;
  }
  void add(Item i) {
    if (shape == Shape::object)
      members.emplace_back(std::move(pending_key_), std::move(i));
    else
      elements.push_back(std::move(i));
  }

  int depth_ = 0;
  std::string pending_key_;
};

const char* kind_name(Item::Kind k) {
  switch (k) {
    case Item::null:
      return "null";
    case Item::boolean:
      return "boolean";
    case Item::negative:
      return "negative integer";
    case Item::unsigned_int:
      return "integer";
    case Item::fractional:
      return "floating point number";
    case Item::string:
      return "string";
    case Item::compound:
      return "object or array";
  }
  return "value";
}

common::Status assign(Settings& s, const Field& field, const Item& item) {
  auto mismatch = [&](const char* expected) {
    return common::err(std::string("invalid type: ") + kind_name(item.kind) + ", expected " + expected +
                       " for field `" + field.name + "`");
  };
  if (auto m = std::get_if<std::string Settings::*>(&field.member)) {
    if (item.kind != Item::string) return mismatch("a string");
    s.** m = item.s;
  } else if (auto m = std::get_if<bool Settings::*>(&field.member)) {
    if (item.kind != Item::boolean) return mismatch("a boolean");
    s.** m = item.b;
  } else if (auto m = std::get_if<uint32_t Settings::*>(&field.member)) {
    if (item.kind != Item::unsigned_int) return mismatch("u32");
    if (item.u > 0xFFFFFFFFull)
      return common::err("invalid value: integer `" + std::to_string(item.u) + "`, expected u32 for field `" +
                         field.name + "`");
    s.** m = static_cast<uint32_t>(item.u);
  }
  return {};
}

// ---- Writing -------------------------------------------------------------------------------

// A JSON string: quote, backslash and control characters escaped, everything else as UTF-8.
std::string json_string(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_value(const Settings& s, const Field& field) {
  if (auto m = std::get_if<std::string Settings::*>(&field.member)) return json_string(s.**m);
  if (auto m = std::get_if<bool Settings::*>(&field.member)) return s.**m ? "true" : "false";
  return std::to_string(s.**std::get_if<uint32_t Settings::*>(&field.member));
}

std::string errno_text(int e) { return platform::os_error_text(e); }

// The file's bytes; nothing when there is no file; the reason otherwise. A few hundred bytes
// are normal: the limit only keeps a planted giant (or a link to /dev/zero) out of memory. A
// link to a regular file is read through: users keep settings in a dotfiles folder and link
// them into place.
common::Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  platform::ReadOptions options;
  options.max_bytes = 1u << 20;
  options.follow_links = true;
  return platform::read_file(path, options);
}

// Through a link, or into a file the program owns alone.
enum class At { file_or_link, file_only };

// The settings folder is made when missing and, as it holds the account too, is the user's
// alone; the file is replaced atomically and is private to the user, whatever mode an older
// file (or a linked one) had. A link to a regular file stays and its target is written.
common::Status write_private(const std::string& path, const std::string& text, At at = At::file_or_link) {
  namespace fs = std::filesystem;
  fs::path target(path);
  if (target.has_parent_path()) {
    const std::string dir = target.parent_path().string();
    if (auto made = platform::make_private_dir(dir); !made)
      return common::err("no se pudo preparar la carpeta " + dir + " (" + made.error() + ")");
  }
  return at == At::file_or_link ? platform::write_file_atomic_through_link(path, text, 0600)
                                : platform::write_file_atomic(path, text, 0600);
}

// Something stands at the path (a file, a link, a FIFO...) that does not read as settings, also
// one broken after the start. A folder at the path is no settings file: writes fail over it as
// they always did.
bool stands_there(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  return !ec && type != std::filesystem::file_type::not_found &&
         type != std::filesystem::file_type::directory;
}
bool unreadable_now(const std::string& path) { return stands_there(path) && !read_settings_file(path); }

// Keeps what stands at `path` as "<path>.bad": a copy, or the thing itself (moved, never
// followed: a link to a FIFO or to nothing is moved as a link) when it cannot even be read for
// the copy. The copy is a file of its own beside `path`, never written through a link.
common::Status keep_bad_copy(const std::string& path) {
  const std::string bad = path + ".bad";
  if (!stands_there(path)) return {};  // gone meanwhile, or a folder
  auto bytes = read_whole_file(path);
  if (bytes && !bytes.value()) return {};
  common::Status kept =
      bytes ? write_private(bad, *bytes.value(), At::file_only)
            : (::rename(path.c_str(), bad.c_str()) == 0 ? common::Status() : common::err(errno_text(errno)));
  if (!kept)
    return common::err("no se pudo apartar como " + std::filesystem::path(bad).filename().string() +
                       " el archivo que no se podía leer (" + kept.error() + ")");
  diag::log_line("[app] " + path + " no se podía leer: se guarda una copia en " +
                 std::filesystem::path(bad).filename().string() + " antes de escribirlo");
  return {};
}

// A folder where the file belongs: the system's bare "Is a directory" names neither.
bool folder_there(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::directory;
}

// A failed save says which file and why, as the page shows it to the user.
std::string save_error(const std::string& path, const std::string& cause) {
  return "No se pudo guardar la configuración en " + path + ": " + cause;
}

}  // namespace

Settings default_settings() { return Settings{}; }

bool same_shortcut_text(const std::string& a, const std::string& b) { return same_ignoring_ascii_case(a, b); }

bool is_acceptable_hotkey(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t plus = text.find('+', start);
    pieces.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  const std::string& last = pieces.back();
  if (last == "Tab" || last == "Escape") return false;
  if (same_ignoring_ascii_case(text, "alt+f4")) return false;
  return pieces.size() >= 3 || is_f_key(last);
}

bool is_local_folder_path(const std::string& path) {
  // A NUL would end the path early wherever it is used.
  return path.find('\0') == std::string::npos && std::filesystem::path(path).is_absolute();
}

common::Result<std::string> default_clips_dir() {
  auto videos = platform::videos_dir();
  if (!videos) return common::err(videos.error());
  return (std::filesystem::path(videos.value()) / "BrivonClips").string();
}

Settings sanitize_settings(Settings s) {
  const Settings d = default_settings();
  if (!one_of<std::string>(s.theme, {"dark", "light", "system"})) s.theme = d.theme;
  if (!one_of<std::string>(s.language, {"es", "en"})) s.language = d.language;
  if (!one_of<uint32_t>(s.fps, {30, 60})) s.fps = d.fps;
  if (!one_of<std::string>(s.storage_mode, {"both", "local", "cloud"})) s.storage_mode = d.storage_mode;
  if (!one_of<uint32_t>(s.keep_days, {0, 7, 30})) s.keep_days = d.keep_days;
  if (!one_of<std::string>(s.quality, {"low", "medium", "high"})) s.quality = d.quality;
  s.mic_volume = std::min<uint32_t>(s.mic_volume, 200);
  if (s.clip_secs <= 10) s.clip_secs = 10;
  if (s.clip_secs > 180) s.clip_secs = 180;
  if (!s.clips_dir.empty() && !is_local_folder_path(s.clips_dir)) s.clips_dir = d.clips_dir;

  if (!is_acceptable_hotkey(s.hotkey)) s.hotkey = kDefaultHotkey;
  // Shortcut texts name the same keys in any letter case, as the shortcut parser reads them.
  if (!is_acceptable_hotkey(s.pause_hotkey) || same_ignoring_ascii_case(s.pause_hotkey, s.hotkey)) {
    s.pause_hotkey =
        same_ignoring_ascii_case(s.hotkey, kDefaultPauseHotkey) ? kSecondPauseHotkey : kDefaultPauseHotkey;
  }
  if (!s.voice_hotkey.empty() &&
      (!is_acceptable_hotkey(s.voice_hotkey) || same_ignoring_ascii_case(s.voice_hotkey, s.hotkey) ||
       same_ignoring_ascii_case(s.voice_hotkey, s.pause_hotkey))) {
    s.voice_hotkey.clear();
  }
  return s;
}

common::Result<Settings> read_settings(const std::string& json_text) {
  // nlohmann skips a leading byte-order mark without a word; here it is an error.
  if (json_text.rfind("\xEF\xBB\xBF", 0) == 0) return common::err("byte-order mark before the JSON value");

  TopLevelReader reader;
  bool ok = Json::sax_parse(json_text, &reader, Json::input_format_t::json, true, false);
  if (!ok) return common::err(reader.error.empty() ? "invalid JSON" : reader.error);

  Settings s = default_settings();
  if (reader.shape == TopLevelReader::Shape::object) {
    std::set<std::string> seen;
    for (const auto& [key, item] : reader.members) {
      const Field* field = nullptr;
      for (const auto& f : kFields)
        if (key == f.name) field = &f;
      if (!field) continue;  // unknown keys are skipped with their value
      if (!seen.insert(key).second) return common::err("duplicate field `" + key + "`");
      if (auto st = assign(s, *field, item); !st) return common::err(st.error());
    }
  } else if (reader.shape == TopLevelReader::Shape::array) {
    if (reader.elements.size() > kFields.size())
      return common::err("invalid length " + std::to_string(reader.elements.size()) +
                         ", expected at most 24 values");
    for (size_t i = 0; i < reader.elements.size(); ++i)
      if (auto st = assign(s, kFields[i], reader.elements[i]); !st) return common::err(st.error());
  } else {
    return common::err("invalid type: expected a settings object or array");
  }
  return s;
}

std::string settings_file_text(const Settings& s) {
  std::string out = "{";
  for (size_t i = 0; i < kFields.size(); ++i) {
    out += "\n  \"";
    out += kFields[i].name;
    out += "\": ";
    out += json_value(s, kFields[i]);
    if (i + 1 < kFields.size()) out += ',';
  }
  out += "\n}";
  return out;
}

std::string settings_to_json(const Settings& s) {
  std::string out = "{";
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (i) out += ',';
    out += '"';
    out += kFields[i].name;
    out += "\":";
    out += json_value(s, kFields[i]);
  }
  out += '}';
  return out;
}

bool capture_settings_differ(const Settings& a, const Settings& b) {
  return a.monitor != b.monitor || a.monitor_device != b.monitor_device || a.fps != b.fps ||
         a.quality != b.quality || a.show_cursor != b.show_cursor || a.system_audio != b.system_audio ||
         a.mic != b.mic || a.mic_device != b.mic_device;
}

common::Result<std::optional<Settings>> read_settings_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return common::err(text.error());
  if (!text.value()) return std::optional<Settings>();
  if (!common::is_valid_utf8(*text.value())) return common::err("el texto no es UTF-8 válido");
  auto read = read_settings(*text.value());
  if (!read) return common::err(read.error());
  return std::optional<Settings>(std::move(read.value()));
}

namespace {

// The start-up reading; false in `readable` for a file that stands there but does not read.
Settings load_logged(const std::string& path, bool& readable) {
  auto read = read_settings_file(path);
  readable = read.ok();
  if (!read) {
    diag::log_line("[app] no se pudo leer " + path + " (" + read.error() +
                   "): se usan los valores por defecto");
    return sanitize_settings(default_settings());
  }
  return sanitize_settings(read.value().value_or(default_settings()));
}

}  // namespace

Settings load_settings_file(const std::string& path) {
  bool readable = true;
  return load_logged(path, readable);
}

Settings SettingsFile::load() {
  bool readable = true;
  Settings s = load_logged(path_, readable);
  unread_.store(!readable);
  return s;
}

common::Status SettingsFile::save(const Settings& s) {
  if (folder_there(path_)) return common::err(save_error(path_, "ahí hay una carpeta, no un archivo"));
  if (unread_.load() || unreadable_now(path_)) {
    if (auto kept = keep_bad_copy(path_); !kept) return common::err(save_error(path_, kept.error()));
  }
  auto written = write_private(path_, settings_file_text(s));
  if (!written) return common::err(save_error(path_, written.error()));
  unread_.store(false);
  return {};
}

common::Status SettingsFile::update(const Settings& s) {
  if (unread_.load() || unreadable_now(path_)) {
    diag::log_line("[app] no se escribe " + path_ +
                   ": no se pudo leer y se deja como está hasta que guardes la configuración");
    return common::err("no se pudo leer " + path_);
  }
  if (auto written = write_private(path_, settings_file_text(s)); !written)
    return common::err("no se pudo escribir " + path_ + ": " + written.error());
  return {};
}

}  // namespace settings
