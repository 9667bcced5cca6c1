/*
 * Tests the settings module: the Settings record, its two JSON text forms, strict reading,
 * sanitising into allowed values, and the SettingsFile that loads and saves settings.json. Reading
 * is layered. read_settings parses text. read_settings_file adds the file and tells a missing file
 * apart. load_settings_file falls back to sanitised defaults and logs one line. A SettingsFile
 * remembers whether its own load failed. After such a failure, update (the program's own write)
 * refuses, while save (the user's) moves the unreadable entry aside to settings.json.bad and
 * writes a fresh file. Saves leave the file 0600 and its folder 0700, and they write through a
 * link that leads to a regular file.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/utf8.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using settings::Settings;

namespace {

using fixtures::read_file;
using fixtures::write_file;

// The exact text that save writes for the defaults: two-space indent, one field per line in record
// order, and no final newline. Any change in field order, spacing or default values breaks the
// equality below.
const char* kDefaultsFile =
    "{\n"
    "  \"theme\": \"system\",\n"
    "  \"language\": \"es\",\n"
    "  \"autostart\": false,\n"
    "  \"sound_on_save\": true,\n"
    "  \"notify_on_save\": true,\n"
    "  \"hotkey\": \"Control+Alt+KeyC\",\n"
    "  \"pause_hotkey\": \"Control+Alt+KeyP\",\n"
    "  \"clip_secs\": 30,\n"
    "  \"clips_dir\": \"\",\n"
    "  \"monitor\": 0,\n"
    "  \"monitor_device\": \"\",\n"
    "  \"fps\": 60,\n"
    "  \"quality\": \"high\",\n"
    "  \"show_cursor\": true,\n"
    "  \"system_audio\": true,\n"
    "  \"mic\": false,\n"
    "  \"mic_device\": \"\",\n"
    "  \"mic_volume\": 100,\n"
    "  \"voice_enabled\": false,\n"
    "  \"voice_hotkey\": \"\",\n"
    "  \"voice_sounds\": true,\n"
    "  \"storage_mode\": \"both\",\n"
    "  \"keep_days\": 0,\n"
    "  \"tray_hint_shown\": false\n"
    "}";

TEST(SettingsFile, DefaultsWrittenFormInMissingFolders) {
  // Two folder levels are missing below the temp dir, so save must create the parents.
  std::string dir = fixtures::make_temp_dir("settings-save") + "/a/b";
  std::string path = dir + "/settings.json";
  // Defaults go in without sanitising. They must already be valid, because the file must match
  // kDefaultsFile byte for byte.
  ASSERT_TRUE(settings::SettingsFile(path).save(settings::default_settings()).ok());
  EXPECT_EQ(read_file(path), kDefaultsFile);
  // Only the file itself remains: the temporary file went by rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(SettingsFile, RewriteReplacesTheWholeFile) {
  std::string path = fixtures::make_temp_dir("settings-rewrite") + "/settings.json";
  // 5000 spaces then {}. If the new, shorter text were written over the old without truncating,
  // old bytes would remain after it and the equality would fail.
  write_file(path, std::string(5000, ' ') + "{}");  // longer than the new text
  ::chmod(path.c_str(), 0640);
  Settings s = settings::default_settings();
  s.clip_secs = 90;
  ASSERT_TRUE(settings::SettingsFile(path).save(s).ok());
  EXPECT_EQ(read_file(path), settings::settings_file_text(s));
  // load_settings_file reads back 90, which is inside the allowed 10..180 range.
  EXPECT_EQ(settings::load_settings_file(path).clip_secs, 90u);
  // The user's settings are private, whatever mode the old file had.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file was 0640 before the save and is 0600 after it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Settings kept in a dotfiles folder and linked into place, relatively as GNU Stow links them:
// read through the link, and every write (the user's save, the program's own) replaces the
// linked file, private to the user, leaving the link as it was.
TEST(SettingsFile, ALinkedFileIsReadAndWrittenThrough) {
  const std::string dir = fixtures::make_temp_dir("settings-link");
  const std::string target = dir + "/dotfiles/clips/settings.json",
                    path = dir + "/config/clips/settings.json";
  fs::create_directories(fs::path(target).parent_path());
  fs::create_directories(fs::path(path).parent_path());
  write_file(target, "{\"theme\":\"light\",\"clip_secs\":45}");
  ::chmod(target.c_str(), 0644);
  // The link is relative to its own folder: ../../ climbs from config/clips up to dir.
  fs::create_symlink("../../dotfiles/clips/settings.json", path);

  settings::SettingsFile file(path);
  testing::internal::CaptureStderr();
  Settings s = file.load();
  // A link to a regular file is a normal case, so load logs nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.clip_secs, 45u);

  s.clip_secs = 90;
  ASSERT_TRUE(file.save(s).ok());
  EXPECT_EQ(read_file(target), settings::settings_file_text(s));
  s.tray_hint_shown = true;
  // update is the program's own write. It too goes through the link to target.
  ASSERT_TRUE(file.update(s).ok());
  EXPECT_EQ(read_file(target), settings::settings_file_text(s));
  // The link itself is neither replaced nor rewritten.
  EXPECT_EQ(fs::read_symlink(path), "../../dotfiles/clips/settings.json");
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  // lstat on target, the real file: it was 0644 and save made it 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No copy kept, no temporary left, beside the link or the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(target).parent_path()), fs::directory_iterator()),
            1);

  // A linked file that does not read as settings: the user's save keeps a copy beside the link
  // and writes through it.
  write_file(target, "{\"theme\":");
  settings::SettingsFile broken(path);
  testing::internal::CaptureStderr();
  (void)broken.load();
  ASSERT_TRUE(broken.save(s).ok());
  // The log is discarded here. Only the files are checked.
  testing::internal::GetCapturedStderr();
  // The broken text is kept at path + ".bad", beside the link rather than beside the target.
  EXPECT_EQ(read_file(path + ".bad"), "{\"theme\":");
  // Here .bad is a plain file holding the broken text. A planted link that is no regular file is
  // moved aside as a link instead, as the planted test below shows.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path + ".bad")));
  // The new text still goes through the link into target.
  EXPECT_EQ(read_file(target), settings::settings_file_text(s));
  EXPECT_EQ(fs::read_symlink(path), "../../dotfiles/clips/settings.json");
}

// The folder holds the account too: the user's alone, whatever the umask, also when an older
// version made it open to others.
TEST(SettingsFile, TheFolderIsMadePrivate) {
  const std::string dir = fixtures::make_temp_dir("settings-folder-mode");
  // The temp folder is opened to 0755, so any 0700 seen later comes from the saves.
  fs::permissions(dir, fs::perms(0755));
  const std::string fresh = dir + "/fresh/com.brivonbot.clips", older = dir + "/older";
  fs::create_directory(older);
  fs::permissions(older, fs::perms(0755));
  // Under umask 022 a new folder would be 0755, so a 0700 result means the save set the mode
  // itself.
  const mode_t umask_was = ::umask(022);
  const bool fresh_saved =
      settings::SettingsFile(fresh + "/settings.json").save(settings::default_settings()).ok();
  const bool older_saved =
      settings::SettingsFile(older + "/settings.json").save(settings::default_settings()).ok();
  ::umask(umask_was);
  ASSERT_TRUE(fresh_saved);
  ASSERT_TRUE(older_saved);
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // fresh was made by the save two levels deep. The check covers its last folder.
  EXPECT_EQ(mode(fresh), 0700u);
  // older already existed with 0755 and is tightened to 0700.
  EXPECT_EQ(mode(older), 0700u);
  EXPECT_EQ(mode(fresh + "/settings.json"), 0600u);
}

// A failed save names the file and says why: the page shows this text to the user.
TEST(SettingsFile, SaveErrorsNameTheFileAndTheCause) {
  std::string dir = fixtures::make_temp_dir("settings-error");
  write_file(dir + "/file", "x");
  // file is a regular file, so making file/sub fails with ENOTDIR. The message nests that folder
  // error inside the save error.
  auto st = settings::SettingsFile(dir + "/file/sub/settings.json").save(settings::default_settings());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No se pudo guardar la configuración en " + dir +
                            "/file/sub/settings.json: " + "no se pudo preparar la carpeta " + dir +
                            "/file/sub (Not a directory (os error 20))");

  fs::create_directory(dir + "/settings.json");  // a folder where the file should go
  st = settings::SettingsFile(dir + "/settings.json").save(settings::default_settings());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "No se pudo guardar la configuración en " + dir +
                            "/settings.json: ahí hay una carpeta, no un archivo");
  // The folder stays empty: save neither wrote into it nor replaced it.
  EXPECT_TRUE(fs::is_empty(dir + "/settings.json"));
  // Two entries remain, file and the settings.json folder, so no temporary was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left
}

TEST(SettingsFile, StringsEscapedAndRoundTrip) {
  Settings s = settings::default_settings();
  s.clips_dir = "/home/ana/Vídeos \"mis\" clips\\x\n\t\x01";
  s.mic_device = "Micrófono (USB) 🎤";
  // The largest u32 must survive the round trip unchanged.
  s.monitor = 4294967295u;
  std::string text = settings::settings_file_text(s);
  EXPECT_NE(text.find(R"("clips_dir": "/home/ana/Vídeos \"mis\" clips\\x\n\t\u0001",)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"mic_device\": \"Micrófono (USB) 🎤\","), std::string::npos);
  auto back = settings::read_settings(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Reading the text back gives the whole record equal to s.
  EXPECT_EQ(back.value(), s);

  // settings_to_json is the compact form: the same field order, without spaces or newlines.
  std::string compact = settings::settings_to_json(s);
  // rfind with position 0 only matches at the start, so this is a prefix test.
  EXPECT_EQ(compact.rfind("{\"theme\":\"system\",\"language\":\"es\",\"autostart\":false,", 0), 0u)
      << compact;
  const std::string tail = "\"storage_mode\":\"both\",\"keep_days\":0,\"tray_hint_shown\":false}";
  ASSERT_GT(compact.size(), tail.size());
  EXPECT_EQ(compact.substr(compact.size() - tail.size()), tail);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  auto again = settings::read_settings(compact);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), s);
}

TEST(ReadSettings, AcceptedForms) {
  // Each case starts from the defaults and applies expect, so an empty lambda means the JSON
  // changed nothing. Keys that match no field, such as "Theme" (case matters), are skipped with
  // their nested values, and an empty array gives the defaults.
  struct Case {
    const char* json;
    std::function<void(Settings&)> expect;  // changes to the defaults
  } cases[] = {
      {"{}", [](Settings&) {}},
      {" \t\r\n[]\n ", [](Settings&) {}},
      {R"({"Theme":"dark","extra":{"a":[1,{"b":null}]},"more":[["x"]]})", [](Settings&) {}},
      {R"({"clip_secs":5000,"theme":"dark"})",
       [](Settings& s) {
         // 5000 is taken as written. read_settings does not sanitise, and the 180 cap only comes
         // in load_settings_file.
         s.clip_secs = 5000;
         s.theme = "dark";
       }},
      {R"({"monitor":4294967295,"mic_device":"A\u00f1o \"x\""})",
       [](Settings& s) {
         s.monitor = 4294967295u;
         s.mic_device = "Año \"x\"";
       }},
      {R"(["light","en",true])",
       [](Settings& s) {
         // An array gives fields by position in record order. A short array fills only the first
         // fields and leaves the rest at their defaults.
         s.theme = "light";
         s.language = "en";
         s.autostart = true;
       }},
  };
  for (const auto& c : cases) {
    Settings expected = settings::default_settings();
    c.expect(expected);
    auto r = settings::read_settings(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
    EXPECT_EQ(r.value(), expected) << c.json;
  }
  // A full array in record order reads back the same record.
  std::string array =
      "[\"dark\",\"en\",true,false,false,\"F9\",\"F10\",60,\"/c\",2,\"DP-1\",30,\"low\",false,"
      "false,true,\"mic\",150,true,\"F11\",false,\"local\",7,true]";
  // The array holds 24 values, one per field. The 18th is mic_volume, and 150 lands unchanged.
  auto full = settings::read_settings(array);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->mic_volume, 150u);
  EXPECT_EQ(full->tray_hint_shown, true);
  EXPECT_EQ(full->monitor_device, "DP-1");
}

TEST(ReadSettings, Errors) {
  // Rejected inputs: a root that is no object or array, a byte-order mark, a value of the wrong
  // JSON type, null, a number that is not a plain non-negative integer within u32 (even -0, 30.0
  // and 3e1, and 4294967296 is one past the maximum), trailing text, an unclosed object, an array
  // with 25 values (one more than the 24 fields) and invalid UTF-8.
  const char* cases[] = {
      "",
      "null",
      "5",
      "\"texto\"",
      "\xEF\xBB\xBF{}",
      R"({"clip_secs":"30"})",
      R"({"clip_secs":-1})",
      R"({"clip_secs":-0})",
      R"({"clip_secs":30.0})",
      R"({"clip_secs":3e1})",
      R"({"clip_secs":4294967296})",
      R"({"clip_secs":18446744073709551616})",
      R"({"clip_secs":null})",
      R"({"theme":null})",
      R"({"mic":1})",
      R"({"theme":["dark"]})",
      R"({"theme":"dark"} x)",
      R"({"theme":"dark")",
      "[\"system\",\"es\",false,true,true,\"a\",\"b\",30,\"\",0,\"\",60,\"high\",true,true,false,\"\",100,"
      "false,"
      "\"\",true,\"both\",0,false,1]",
      "{\"theme\":\"\xC3\x28\"}",
  };
  for (const char* json : cases) EXPECT_FALSE(settings::read_settings(json).ok()) << json;

  // A repeated known field is an error even when the first value would be valid.
  auto dup = settings::read_settings(R"({"theme":"dark","language":"en","theme":"light"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `theme`");
  // Keys that match no field may repeat.
  EXPECT_TRUE(settings::read_settings(R"({"x":1,"x":2,"Theme":"a","Theme":"b"})").ok());
}

TEST(LoadSettingsFile, BrokenFilesGiveDefaultsAndStayUntouched) {
  std::string dir = fixtures::make_temp_dir("settings-broken");
  const std::string broken[] = {
      "",
      "null",
      "\xEF\xBB\xBF{\"theme\":\"dark\"}",
      "{\"theme\":\"dark\",\"clip_secs\":\"60\"}",
      "{\"theme\":\"dark\",\"clip_secs\":-5}",
      "{\"theme\":\"dark\",\"theme\":\"light\"}",
      "{\"theme\":\"dark\"}\n}",
      "{\"theme\":\"dark\"} // comentario",
      "{\"theme\":\"dark\",\"mic_device\":\"Micr\xF3"
      "fono\"}",  // Latin-1, not UTF-8
      "{\"theme\":\"dark\"}\n\xFF",
      "{\"theme\":\"dark\"",
  };
  // load_settings_file returns sanitised values, so the fallback is compared after the same
  // sanitising.
  const Settings defaults = settings::sanitize_settings(settings::default_settings());
  int i = 0;
  for (const auto& content : broken) {
    std::string path = dir + "/settings" + std::to_string(i++) + ".json";
    write_file(path, content);
    // The write time is taken before the load, so the check below proves the broken file was not
    // rewritten.
    auto before = fs::last_write_time(path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(settings::load_settings_file(path), defaults) << content;
    // One log line names the file and the reason.
    const std::string logged = testing::internal::GetCapturedStderr();
    // Exactly one newline: each failed load logs a single line.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("[app] no se pudo leer " + path + " ("), std::string::npos) << logged;
    EXPECT_NE(logged.find("): se usan los valores por defecto"), std::string::npos) << logged;
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(fs::last_write_time(path), before);
  }
  testing::internal::CaptureStderr();
  // A missing file gives the defaults silently, and the load does not create the file.
  EXPECT_EQ(settings::load_settings_file(dir + "/missing.json"), defaults);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no file is no fault
  EXPECT_FALSE(fs::exists(dir + "/missing.json"));
  fs::create_directory(dir + "/folder.json");
  // A folder at the path also falls back to the defaults.
  EXPECT_EQ(settings::load_settings_file(dir + "/folder.json"), defaults);
}

TEST(ReadSettingsFile, ReasonOfEachFailure) {
  std::string dir = fixtures::make_temp_dir("settings-reason");
  write_file(dir + "/type.json", "{\"clip_secs\":\"60\"}");
  write_file(dir + "/latin1.json", "{\"mic_device\":\"Micr\xF3\"}");
  fs::create_directory(dir + "/folder.json");
  // A type error names the JSON type found, the type expected and the field.
  EXPECT_EQ(settings::read_settings_file(dir + "/type.json").error(),
            "invalid type: string, expected u32 for field `clip_secs`");
  EXPECT_EQ(settings::read_settings_file(dir + "/latin1.json").error(), "el texto no es UTF-8 válido");
  // A folder gives the same "no es un archivo normal" text that read_file returns.
  EXPECT_EQ(settings::read_settings_file(dir + "/folder.json").error(), "no es un archivo normal");
  auto missing = settings::read_settings_file(dir + "/missing.json");
  ASSERT_TRUE(missing.ok());
  // A missing file is a success holding no settings. This is how load_settings_file tells it apart
  // from a failure and stays silent.
  EXPECT_FALSE(missing.value());
}

// A file the program could not read stays as it is until the user saves settings: the
// program's own writes leave it alone, and the user's first save keeps it as settings.json.bad.
TEST(SettingsFile, UnreadableFileIsKeptUntilTheUserSaves) {
  const std::string dir = fixtures::make_temp_dir("settings-unread");
  const std::string path = dir + "/settings.json";
  const std::string users = "{\"clips_dir\":\"/media/clips\",\"clip_secs\":\"60\"}";  // one wrong type
  write_file(path, users);
  testing::internal::CaptureStderr();
  settings::SettingsFile file(path);
  Settings s = file.load();
  s.tray_hint_shown = true;
  // update comes after a failed load, so it refuses.
  auto refused = file.update(s);
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(read_file(path), users);
  // Refusing does not set the file aside: no .bad appears.
  EXPECT_FALSE(fs::exists(path + ".bad"));
  EXPECT_NE(logged.find("[app] no se escribe " + path), std::string::npos) << logged;

  testing::internal::CaptureStderr();
  // save is the user's write. It keeps the unreadable file as .bad and then writes the new text.
  ASSERT_TRUE(file.save(s).ok());
  logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(path + ".bad"), users);
  // The .bad copy is private too: owner read and write only.
  EXPECT_EQ(fs::status(path + ".bad").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), settings::settings_file_text(s));
  EXPECT_NE(logged.find("se guarda una copia en settings.json.bad"), std::string::npos) << logged;

  // Saved by the user, the file is the program's again: later writes go ahead and keep no copy.
  write_file(path + ".bad", "kept");
  s.clip_secs = 45;
  // Both writes succeed now, and the .bad planted above keeps "kept", so these writes keep no
  // second copy.
  ASSERT_TRUE(file.update(s).ok());
  ASSERT_TRUE(file.save(s).ok());
  EXPECT_EQ(settings::load_settings_file(path).clip_secs, 45u);
  EXPECT_EQ(read_file(path + ".bad"), "kept");

  // Broken while the program runs: the same care.
  write_file(path, "{\"theme\":");
  testing::internal::CaptureStderr();
  // This owner's last load and save both went well, yet update still refuses because the file as
  // it now stands does not read.
  EXPECT_FALSE(file.update(s).ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(path), "{\"theme\":");
}

// Something planted at settings.json that is no regular file, or a link to one that is not: read
// as unreadable at once (no hang on a FIFO, no endless read of /dev/zero), left alone by the
// program's own writes, and moved aside, never followed nor written through, by the user's save.
TEST(SettingsFile, APlantedFifoOrLinkToNoRegularFileReadsAsUnreadableAndIsNeverFollowed) {
  const std::string dir = fixtures::make_temp_dir("settings-planted");
  ASSERT_EQ(::mkfifo((dir + "/a-fifo").c_str(), 0600), 0);
  fs::create_directory(dir + "/a-folder");
  // Valid JSON followed by more than 1 MiB of spaces. The only thing wrong with it is its size.
  const std::string big = "{\"theme\":\"light\"}" + std::string(1 << 20, ' ');
  struct Plant {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Plant plants[] = {
      {"FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to a FIFO", [&](const std::string& p) { fs::create_symlink(dir + "/a-fifo", p); }},
      {"link to a folder", [&](const std::string& p) { fs::create_symlink(dir + "/a-folder", p); }},
      {"link to nothing", [&](const std::string& p) { fs::create_symlink(dir + "/nothing.json", p); }},
      {"link to a file too big",
       [&](const std::string& p) {
         write_file(dir + "/big.json", big);
         fs::create_symlink(dir + "/big.json", p);
       }},
  };
  const Settings defaults = settings::sanitize_settings(settings::default_settings());
  int i = 0;
  for (const auto& plant : plants) {
    // Tags each failure below with the plant's name.
    SCOPED_TRACE(plant.name);
    const std::string path = dir + "/" + std::to_string(i++) + "/settings.json";
    fs::create_directories(fs::path(path).parent_path());
    plant.make(path);
    const auto before = fs::symlink_status(path).type();
    // The kind of entry and any link target are recorded so the moved-aside entry can be compared
    // with them later.
    const auto link = before == fs::file_type::symlink ? fs::read_symlink(path) : fs::path();
    testing::internal::CaptureStderr();
    settings::SettingsFile file(path);
    Settings s = file.load();
    EXPECT_EQ(s, defaults);
    s.tray_hint_shown = true;
    // The load failed, so the program's own write is refused.
    EXPECT_FALSE(file.update(s).ok());
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("[app] no se pudo leer " + path + " ("), std::string::npos) << logged;
    // update left the planted entry in place and unchanged.
    EXPECT_EQ(fs::symlink_status(path).type(), before);

    testing::internal::CaptureStderr();
    ASSERT_TRUE(file.save(s).ok());
    testing::internal::GetCapturedStderr();
    // save moves the planted entry aside as it is. A link stays a link with the same target, and a
    // FIFO stays a FIFO.
    EXPECT_EQ(fs::symlink_status(path + ".bad").type(), before);
    if (before == fs::file_type::symlink) {
      EXPECT_EQ(fs::read_symlink(path + ".bad"), link);
    }
    // A new regular file replaces the plant, never a write through it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(read_file(path), settings::settings_file_text(s));
  }
  // What the links led to is as it was.
  EXPECT_TRUE(fs::is_fifo(dir + "/a-fifo"));
  EXPECT_TRUE(fs::is_empty(dir + "/a-folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/nothing.json")));
  EXPECT_EQ(read_file(dir + "/big.json"), big);
}

// What a run could not read is known to the owner that read it, not to the whole process.
TEST(SettingsFile, AFileMendedWhileRunningIsStillNotOverwrittenByTheRunThatCouldNotReadIt) {
  const std::string path = fixtures::make_temp_dir("settings-owner") + "/settings.json";
  write_file(path, "{\"theme\":");
  settings::SettingsFile run(path);
  testing::internal::CaptureStderr();
  Settings s = run.load();                    // the defaults
  write_file(path, "{\"theme\":\"light\"}");  // mended by hand meanwhile
  s.tray_hint_shown = true;
  EXPECT_FALSE(run.update(s).ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(path), "{\"theme\":\"light\"}");
  // A fresh SettingsFile has no failed load of its own, so its update goes ahead. The refusal
  // belongs to the run object alone.
  EXPECT_TRUE(settings::SettingsFile(path).update(s).ok());  // another owner read nothing wrong
}

TEST(LoadSettingsFile, ReadsAndSanitisesAGoodFile) {
  std::string path = fixtures::make_temp_dir("settings-good") + "/settings.json";
  // Whitespace around the object and an unknown key with a nested value are accepted.
  write_file(path, " {\"theme\":\"light\",\"clip_secs\":5000,\"fps\":120,\"unknown\":{\"x\":[1]}}\r\n\t ");
  Settings s = settings::load_settings_file(path);
  EXPECT_EQ(s.theme, "light");
  // 5000 is clamped to the 180 maximum.
  EXPECT_EQ(s.clip_secs, 180u);
  // 120 is not an allowed frame rate, so it falls back to the default 60.
  EXPECT_EQ(s.fps, 60u);
}

// The clips folder reaches FFmpeg: only an absolute local path stays, anything else becomes
// the default folder (the empty value).
TEST(Sanitize, ClipsFolderIsAnAbsoluteLocalPath) {
  // The inputs cover a URL, a file: form, a relative path, an option-like value, a tilde path,
  // blanks and an absolute path with a NUL byte inside it. The explicit length keeps the NUL in
  // the string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/home/ana/Vídeos/BrivonClips", "/home/ana/Vídeos/BrivonClips"},
      {"/mnt/a\\b/it's", "/mnt/a\\b/it's"},
      {"http://host/up", ""},
      {"file:/home/ana", ""},
      {"clips", ""},
      {"-y", ""},
      {"~/Vídeos", ""},
      {"  ", ""},
      {std::string("/home/ana\0/x", 11), ""},
  };
  for (const auto& [in, out] : cases) {
    Settings s = settings::default_settings();
    s.clips_dir = in;
    EXPECT_EQ(settings::sanitize_settings(s).clips_dir, out) << in;
    // is_local_folder_path agrees with sanitize_settings on every input: it accepts exactly the
    // paths sanitising keeps.
    EXPECT_EQ(settings::is_local_folder_path(in), !out.empty()) << in;
  }
}

TEST(Sanitize, ValuesForcedIntoTheirSets) {
  // Outside their sets, language, theme, quality, fps, keep_days and storage_mode fall back to
  // their defaults. clip_secs is clamped to 10..180 (0 becomes 10, 181 becomes 180), and
  // mic_volume is capped at 200.
  struct Case {
    std::function<void(Settings&)> set;
    std::function<void(Settings&)> expect;  // applied to the input to get the result
  } cases[] = {
      {[](Settings& s) { s.language = "EN"; }, [](Settings& s) { s.language = "es"; }},
      {[](Settings& s) { s.language = "en"; }, [](Settings&) {}},
      {[](Settings& s) { s.theme = "Dark"; }, [](Settings& s) { s.theme = "system"; }},
      {[](Settings& s) { s.quality = "Medium"; }, [](Settings& s) { s.quality = "high"; }},
      {[](Settings& s) { s.quality = "low"; }, [](Settings&) {}},
      {[](Settings& s) { s.fps = 120; }, [](Settings& s) { s.fps = 60; }},
      {[](Settings& s) { s.fps = 30; }, [](Settings&) {}},
      {[](Settings& s) { s.keep_days = 14; }, [](Settings& s) { s.keep_days = 0; }},
      {[](Settings& s) { s.keep_days = 30; }, [](Settings&) {}},
      {[](Settings& s) { s.storage_mode = "nube"; }, [](Settings& s) { s.storage_mode = "both"; }},
      {[](Settings& s) { s.mic_volume = 250; }, [](Settings& s) { s.mic_volume = 200; }},
      {[](Settings& s) { s.mic_volume = 0; }, [](Settings&) {}},
      {[](Settings& s) { s.clip_secs = 0; }, [](Settings& s) { s.clip_secs = 10; }},
      {[](Settings& s) { s.clip_secs = 181; }, [](Settings& s) { s.clip_secs = 180; }},
      {[](Settings& s) { s.clip_secs = 4294967295u; }, [](Settings& s) { s.clip_secs = 180; }},
      {[](Settings& s) { s.clip_secs = 11; }, [](Settings&) {}},
      // Fields without an allowed set are never touched.
      {[](Settings& s) {
         // These fields are left as they are, even when the values are odd.
         s.monitor = 99;
         s.clips_dir = "/x";
         s.mic_device = "NADA";
       },
       [](Settings&) {}},
      {[](Settings& s) { s.hotkey = "Control+KeyC"; }, [](Settings& s) { s.hotkey = "Control+Alt+KeyC"; }},
      {[](Settings& s) { s.hotkey = "Control+Alt+Tab"; }, [](Settings& s) { s.hotkey = "Control+Alt+KeyC"; }},
      {[](Settings& s) { s.hotkey = "F9"; }, [](Settings&) {}},
      // Shortcut clashes, compared without regard to ASCII case.
      {[](Settings& s) {
         s.hotkey = "Control+Alt+KeyP";
         s.pause_hotkey = "control+alt+keyp";
       },
       [](Settings& s) { s.pause_hotkey = "Control+Alt+KeyO"; }},
      {[](Settings& s) {
         s.hotkey = "Control+Alt+KeyP";
         s.pause_hotkey = "Control+Alt+KeyP";
       },
       [](Settings& s) { s.pause_hotkey = "Control+Alt+KeyO"; }},
      // The replacement pause key must differ from the save key in any letter case too.
      {[](Settings& s) {
         s.hotkey = "control+alt+keyp";
         s.pause_hotkey = "CONTROL+ALT+KEYP";
       },
       [](Settings& s) { s.pause_hotkey = "Control+Alt+KeyO"; }},
      {[](Settings& s) {
         // Tab is not accepted, so the pause key goes to its default, Control+Alt+KeyP. That
         // clashes with the save key in any case, so Control+Alt+KeyO is used instead.
         s.hotkey = "CONTROL+ALT+KEYP";
         s.pause_hotkey = "Tab";
       },
       [](Settings& s) { s.pause_hotkey = "Control+Alt+KeyO"; }},
      {[](Settings& s) { s.pause_hotkey = "control+alt+keyc"; },
       [](Settings& s) { s.pause_hotkey = "Control+Alt+KeyP"; }},
      {[](Settings& s) { s.pause_hotkey = "Alt+Control+KeyC"; }, [](Settings&) {}},
      {[](Settings& s) { s.pause_hotkey = "Shift+f5"; },
       [](Settings& s) { s.pause_hotkey = "Control+Alt+KeyP"; }},
      {[](Settings& s) {
         // The invalid pause key becomes Control+Alt+KeyP, which clashes with the save key and so
         // becomes Control+Alt+KeyO. Now it equals the voice key, and the voice key is the one
         // cleared, because pause is settled first.
         s.hotkey = "Control+Alt+KeyP";
         s.pause_hotkey = "x";
         s.voice_hotkey = "Control+Alt+KeyO";
       },
       [](Settings& s) {
         s.pause_hotkey = "Control+Alt+KeyO";
         s.voice_hotkey = "";
       }},
      {[](Settings& s) { s.voice_hotkey = "Control+KeyV"; }, [](Settings& s) { s.voice_hotkey = ""; }},
      {[](Settings& s) { s.voice_hotkey = "CONTROL+ALT+KEYC"; }, [](Settings& s) { s.voice_hotkey = ""; }},
      {[](Settings& s) {
         // An acceptable voice key is kept even while voice is off.
         s.voice_hotkey = "Control+Alt+KeyV";
         s.voice_enabled = false;
       },
       [](Settings&) {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    Settings in = settings::default_settings();
    c.set(in);
    Settings expected = in;
    c.expect(expected);
    // The full record is compared, so a change to any unrelated field would fail the case too.
    EXPECT_EQ(settings::sanitize_settings(in), expected)
        << "case " << i << ": " << settings::settings_to_json(in);
    ++i;
  }
}

TEST(Sanitize, AcceptableHotkeys) {
  // From the cases: F1 to F24 are allowed alone or with Shift, with leading zeros allowed but huge
  // numbers refused, and an upper-case F is required. A bare key or Control alone is refused.
  // Control+Alt+Tab, Control+Shift+Escape and Alt+F4 are refused, while Control+Alt+tab,
  // Control+Alt+ and a+b+c pass.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"Control+Alt+KeyC", true},
      {"Control+KeyC", false},
      {"F9", true},
      {"Shift+F12", true},
      {"F01", true},
      {"F24", true},
      {"F0", false},
      {"F25", false},
      {"Shift+F25", false},
      {"Shift+f5", false},
      {"F+5", false},
      {"F99999999999", false},
      {"F0000000000001", true},
      {"Control+Alt+Tab", false},
      {"Control+Shift+Escape", false},
      {"Alt+F4", false},
      {"ALT+f4", false},
      {"Control+Alt+F4", true},
      {"Control+Alt+", true},
      {"", false},
      {"KeyC", false},
      {"a+b+c", true},
      {"Control+Alt+tab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::is_acceptable_hotkey(c.text), c.ok) << c.text;
}

TEST(CaptureSettings, OnlyCaptureValuesCount) {
  const Settings base = settings::default_settings();
  // Only the capture fields (monitor, monitor_device, fps, quality, show_cursor, system_audio, mic
  // and mic_device) count as a difference. Length, volume, language, keys, storage and folder do
  // not.
  struct Case {
    std::function<void(Settings&)> change;
    bool differ;
  } cases[] = {
      {[](Settings& s) { s.clip_secs = 60; }, false},
      {[](Settings& s) { s.mic_volume = 10; }, false},
      {[](Settings& s) { s.language = "en"; }, false},
      {[](Settings& s) { s.hotkey = "F9"; }, false},
      {[](Settings& s) { s.storage_mode = "local"; }, false},
      {[](Settings& s) { s.clips_dir = "/x"; }, false},
      {[](Settings& s) { s.monitor = 1; }, true},
      {[](Settings& s) { s.monitor_device = "DP-1"; }, true},
      {[](Settings& s) { s.fps = 30; }, true},
      {[](Settings& s) { s.quality = "low"; }, true},
      {[](Settings& s) { s.show_cursor = false; }, true},
      {[](Settings& s) { s.system_audio = false; }, true},
      {[](Settings& s) { s.mic = true; }, true},
  };
  for (const auto& c : cases) {
    Settings changed = base;
    c.change(changed);
    EXPECT_EQ(settings::capture_settings_differ(base, changed), c.differ)
        << settings::settings_to_json(changed);
  }
  Settings a = base, b = base;
  a.mic_device = "Mic USB";
  b.mic_device = "mic usb";
  // mic_device is compared with case, so these two differ.
  EXPECT_TRUE(settings::capture_settings_differ(a, b));
}

// A blank clips folder stands for the default one, at start-up and when saved alike.
TEST(ClipsFolder, BlankClipsFolderMeansUnicodeWhiteSpaceOnly) {
  // Multi-byte UTF-8 space characters count as blank, as ASCII white space does.
  for (const char* blank : {"", " ", "\t\r\n", "\xC2\xA0", "\xE3\x80\x80 ", "\xE2\x80\xA8"})
    EXPECT_TRUE(common::is_blank(blank)) << blank;
  // Neither a zero-width space nor an invalid UTF-8 byte counts as blank.
  for (const char* text : {"a", " /x ", "\xE2\x80\x8B", "\xff"})  // zero-width space is not white space
    EXPECT_FALSE(common::is_blank(text)) << text;
}

TEST(ClipsFolder, MissingVideosFolderFallsBackToHomeVideos) {
  std::string home = fixtures::make_temp_dir("home-videos");
  // The old HOME is kept so it can be put back after the check.
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);  // no user-dirs.dirs
  // With no user-dirs file, the videos folder is HOME/Videos, and the clips folder name is added
  // below it.
  EXPECT_EQ(settings::default_clips_dir().value(), home + "/Videos/BrivonClips");
  ::setenv("HOME", old_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
