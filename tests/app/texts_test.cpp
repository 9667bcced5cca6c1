// The tables of texts and names the tray, the shortcuts and the clip-save flow show or parse.
#include <gtest/gtest.h>

#include <regex>

#include "app/clip_save.h"
#include "app/shortcuts.h"
#include "app/tray.h"
#include "app/ui_text.h"
#include "cloud/cloud.h"
#include "cloud/protocol.h"
#include "engine/clip_entry.h"

namespace {

// Only the exact string "en" selects English; "EN", "en-US", the empty string and any other
// language get Spanish. An unknown or wrongly cased key yields an empty string.
TEST(UiText, LanguageIsEnglishOnlyForExactlyEn) {
  EXPECT_EQ(app::ui_text("en", "saved"), "Clip saved");
  for (const char* lang : {"es", "EN", "en-US", "", "fr"}) {
    EXPECT_EQ(app::ui_text(lang, "saved"), "Clip guardado") << lang;
  }
  EXPECT_EQ(app::ui_text("en", "nonsense"), "");
  EXPECT_EQ(app::ui_text("es", "Save"), "");  // keys are exact
  EXPECT_EQ(app::ui_text("es", "paused"), "BrivonClips \u00b7 En pausa");
  EXPECT_EQ(app::ui_text("es", "failed"), "No se pudo guardar el clip");
}

// The five labels come in a fixed order: save, pause/resume toggle, settings, open folder, quit.
// Save is enabled only while recording, and the toggle and tooltip follow the state. "en-GB" falls
// to Spanish by the same exact-match rule.
TEST(TrayTexts, FollowLanguageAndRecordingState) {
  struct Case {
    const char* lang;
    bool recording;
    std::array<const char*, 5> labels;
    bool save_enabled;
    const char* tooltip;
  } cases[] = {
      {"en",
       true,
       {"Save clip", "Pause recording", "Settings", "Open clips folder", "Quit"},
       true,
       "BrivonClips \u00b7 Recording"},
      {"en",
       false,
       {"Save clip", "Resume recording", "Settings", "Open clips folder", "Quit"},
       false,
       "BrivonClips \u00b7 Paused"},
      {"es",
       true,
       {"Guardar clip", "Pausar grabación", "Ajustes", "Abrir carpeta de clips", "Salir"},
       true,
       "BrivonClips \u00b7 Grabando"},
      {"es",
       false,
       {"Guardar clip", "Reanudar grabación", "Ajustes", "Abrir carpeta de clips", "Salir"},
       false,
       "BrivonClips \u00b7 En pausa"},
      {"en-GB",
       false,
       {"Guardar clip", "Reanudar grabación", "Ajustes", "Abrir carpeta de clips", "Salir"},
       false,
       "BrivonClips \u00b7 En pausa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.recording ? " recording" : " paused"));
    auto t = app::tray_texts(c.lang, c.recording);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(t.labels[i], c.labels[i]);
    EXPECT_EQ(t.save_enabled, c.save_enabled);
    EXPECT_EQ(t.tooltip, c.tooltip);
  }
}

// Three flags give 2 × 2 × 2 = 8 combinations, so a set of size 8 proves every combination gets
// its own name. With hi false the name ends in the 32 size. tray_icon_dir must locate the pictures
// at run time.
TEST(TrayPictures, EightDistinctNamesAllShipped) {
  std::set<std::string> names;
  for (bool light : {false, true})
    for (bool rec : {false, true})
      for (bool hi : {false, true}) names.insert(app::tray_icon_name(light, rec, hi));
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(app::tray_icon_name(true, true, false), "brivon-tray-light-rec-32");
  EXPECT_FALSE(app::tray_icon_dir().empty()) << "the tray pictures are not found";
}

// The nanosecond count is written in lowercase hex without padding, then the low 16 bits of the
// pid as four hex digits. So 31 and 42 give "1f" + "002a", and pid 0x12345 keeps "2345". A
// negative count is written as "0". The live id's 16 leading digits hold while the nanosecond
// clock lies between 2^60 and 2^64.
TEST(RequestId, HexNanosThenFourHexDigitsOfThePid) {
  EXPECT_EQ(cloud::request_id('l', 31, 42), "l-1f002a");
  EXPECT_EQ(cloud::request_id('l', 0, 0x12345), "l-02345");
  EXPECT_EQ(cloud::request_id('l', -5, 0xffff), "l-0ffff");  // clock before 1970
  EXPECT_EQ(cloud::request_id('v', 0x1A2B3C4D5E6F7081LL, 0xBEEF), "v-1a2b3c4d5e6f7081beef");
  auto now = cloud::make_request_id('l');
  EXPECT_TRUE(std::regex_match(now, std::regex("l-[1-9a-f][0-9a-f]{15}[0-9a-f]{4}"))) << now;
}

// 3 × 1048576 + 524288 bytes is 3.5 × 2^20, which the log shows as "3.5 MB". duration is the
// measured length, and seconds is the nominal one used when duration is absent.
engine::ClipEntry entry(std::optional<double> duration, uint32_t seconds = 30) {
  engine::ClipEntry e;
  e.path = "/clips/BrivonClip_2025-01-02_03-04-05.mp4";
  e.file_name = "BrivonClip_2025-01-02_03-04-05.mp4";
  e.seconds = seconds;
  e.size_bytes = 3 * 1048576 + 524288;
  e.duration = duration;
  return e;
}

TEST(SavedClipTexts, NotificationAndLogLine) {
  auto own = entry(30.5);
  EXPECT_EQ(app::saved_notification_title("es", std::nullopt), "Clip guardado");
  EXPECT_EQ(app::saved_notification_title("en", std::nullopt), "Clip saved");
  EXPECT_EQ(app::saved_notification_body("es", own, std::nullopt),
            "BrivonClip_2025-01-02_03-04-05.mp4 \u00b7 31 s");  // half away from zero
  EXPECT_EQ(app::saved_log_line(own, std::nullopt),
            "[clip] guardado BrivonClip_2025-01-02_03-04-05.mp4 \u00b7 30.5 s \u00b7 3.5 MB");

  auto nominal = entry(std::nullopt, 45);
  EXPECT_EQ(app::saved_notification_body("en", nominal, std::nullopt), nominal.file_name + " \u00b7 45 s");
  EXPECT_NE(app::saved_log_line(nominal, std::nullopt).find(" \u00b7 45.0 s \u00b7 "), std::string::npos);

  auto uploaded = entry(29.4);
  uploaded.url = "https://b.example/c/1";
  EXPECT_EQ(app::saved_notification_body("en", uploaded, std::nullopt),
            uploaded.file_name + " \u00b7 29 s \u00b7 uploaded to BrivonBot");
  EXPECT_EQ(app::saved_notification_body("es", uploaded, std::nullopt),
            uploaded.file_name + " \u00b7 29 s \u00b7 subido a BrivonBot");

  // The requester name is inserted verbatim: markup and braces are neither escaped nor treated as
  // placeholders. For a chat request, the body starts with the platform's display name instead of
  // the file name, and the log line ends with the platform code as given.
  app::ChatRequester chat{"<b>ana</b>{by}", "kick"};
  EXPECT_EQ(app::saved_notification_title("es", chat), "Clip de <b>ana</b>{by}");
  EXPECT_EQ(app::saved_notification_title("en", chat), "Clip by <b>ana</b>{by}");
  EXPECT_EQ(app::saved_notification_body("es", uploaded, chat), "Kick \u00b7 29 s \u00b7 subido a BrivonBot");
  std::string line = app::saved_log_line(uploaded, chat);
  EXPECT_TRUE(line.ends_with(" \u00b7 subido \u00b7 !clip desde kick")) << line;
}

// Known error texts are reworded per language after a fixed prefix, which differs for chat
// requests; texts the program doesn't know pass unchanged.
TEST(SavedClipTexts, AFailedUploadIsToldInTheNotificationsLanguage) {
  const app::ChatRequester ana{"ana {error}", "kick"};
  struct Case {
    bool chat;
    std::string error;  // as the upload returned it
    const char* es;     // also what the page is told
    const char* en;
  } cases[] = {
      {false, "la subida falló (HTTP 500)",
       "Guardado en el PC, pero no se pudo subir: la subida falló (HTTP 500)",
       "Saved on this computer, but couldn't upload it: the upload failed (HTTP 500)"},
      {false, "la subida falló (Couldn't connect to server)",
       "Guardado en el PC, pero no se pudo subir: la subida falló (Couldn't connect to server)",
       "Saved on this computer, but couldn't upload it: the upload failed (Couldn't connect to server)"},
      {false, cloud::kNoConnection, "Guardado en el PC, pero no se pudo subir: sin conexión con BrivonBot",
       "Saved on this computer, but couldn't upload it: no connection with BrivonBot"},
      {false, cloud::upload_error_text("rate_limited"),
       "Guardado en el PC, pero no se pudo subir: has subido muchos clips en la última hora; espera un poco",
       "Saved on this computer, but couldn't upload it: you've uploaded many clips in the last hour; wait a "
       "little"},
      // The system's description and a code the program doesn't know pass as they came.
      {false, "No such file or directory",
       "Guardado en el PC, pero no se pudo subir: No such file or directory",
       "Saved on this computer, but couldn't upload it: No such file or directory"},
      {true, "quota_gone", "No se pudo subir el clip de ana {error}: quota_gone",
       "Couldn't upload the clip by ana {error}: quota_gone"},
      {true, "too_long", "No se pudo subir el clip de ana {error}: too_long",
       "Couldn't upload the clip by ana {error}: the clip is longer than your plan allows"},
      {true, cloud::kNoAnswer, "No se pudo subir el clip de ana {error}: BrivonBot no respondió",
       "Couldn't upload the clip by ana {error}: BrivonBot didn't answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto chat = c.chat ? std::optional(ana) : std::nullopt;
    EXPECT_EQ(app::upload_failure_text("es", chat, c.error), c.es);
    EXPECT_EQ(app::upload_failure_text("en", chat, c.error), c.en);
    // A regional English tag gets the Spanish text, the same exact-"en" rule as ui_text.
    EXPECT_EQ(app::upload_failure_text("en-US", chat, c.error), c.es);
    // The notification ends with it; a clip with a link says it was uploaded instead.
    auto failed = entry(10.2);
    // 10.2 s rounds to 10 s. The failure text is appended where an uploaded clip would say it was
    // uploaded.
    const std::string start = (c.chat ? "Kick" : failed.file_name) + " \u00b7 10 s \u00b7 ";
    EXPECT_EQ(app::saved_notification_body("es", failed, chat, std::nullopt, c.error), start + c.es);
    EXPECT_EQ(app::saved_notification_body("en", failed, chat, std::nullopt, c.error), start + c.en);
  }
}

// Known lowercase codes map to their display spelling, while an already capitalised code and an
// unknown one come back as given.
TEST(SavedClipTexts, PlatformNames) {
  std::pair<const char*, const char*> cases[] = {{"twitch", "Twitch"}, {"kick", "Kick"},
                                                 {"tiktok", "TikTok"}, {"youtube", "YouTube"},
                                                 {"Twitch", "Twitch"}, {"trovo", "trovo"}};
  for (auto [code, shown] : cases) EXPECT_EQ(app::platform_display_name(code), shown) << code;
}

// Parsing ignores case and spaces around '+' and accepts modifiers in any order, so "Alt+Control"
// gives the same mask as "Control+Alt". "Ctrl" and "Meta" stand for Control and Super, F keys may
// carry a leading zero, and text keeps the input exactly as typed.
TEST(ParseHotkey, AcceptedTexts) {
  using shell::kModAlt, shell::kModControl, shell::kModShift, shell::kModSuper;
  struct Case {
    const char* text;
    uint32_t mods;
    uint32_t key;  // Linux input-event code
  } cases[] = {
      {"Control+Alt+KeyC", kModControl | kModAlt, 46},
      {"control+alt+keyc", kModControl | kModAlt, 46},
      {"Ctrl + Shift + P", kModControl | kModShift, 25},
      {"Alt+Control+Digit1", kModControl | kModAlt, 2},
      {"Control+Alt+0", kModControl | kModAlt, 11},
      {"F9", 0, 67},
      {"Shift+F12", kModShift, 88},
      {"Super+F24", kModSuper, 194},
      {"Control+Alt+F01", kModControl | kModAlt, 59},
      {"Control+Alt+Space", kModControl | kModAlt, 57},
      {"Control+Alt+ArrowUp", kModControl | kModAlt, 103},
      {"Control+Alt+NumpadAdd", kModControl | kModAlt, 78},
      {"Meta+Alt+Backquote", kModSuper | kModAlt, 41},
  };
  for (const auto& c : cases) {
    auto h = app::parse_hotkey(c.text);
    ASSERT_TRUE(h.ok()) << c.text << ": " << h.error();
    EXPECT_EQ(h->mods, c.mods) << c.text;
    EXPECT_EQ(h->key, c.key) << c.text;
    EXPECT_EQ(h->text, c.text);
  }
}

// Errors are in Spanish and quote the piece that failed: a non-ASCII key, F keys outside 1–24 and
// an unknown modifier. Empty input or an empty piece, a missing key, and a key that isn't last or
// isn't alone each have their own message.
TEST(ParseHotkey, RejectedTextsQuoteTheOffendingPiece) {
  std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+KeyÑ", "\"KeyÑ\""},
      {"Control+Alt+F25", "\"F25\""},
      {"Control+Alt+F0", "\"F0\""},
      {"Control++KeyC", "parte vacía"},
      {"", "parte vacía"},
      {"Control+Alt+", "parte vacía"},
      {"Control+Alt", "falta la tecla"},
      {"KeyC+Control", "una sola tecla al final"},
      {"Control+KeyA+KeyB", "una sola tecla al final"},
      {"Hyper+KeyC", "\"Hyper\""},
  };
  for (auto [text, fragment] : cases) {
    auto h = app::parse_hotkey(text);
    ASSERT_FALSE(h.ok()) << text;
    // Only a substring is checked, so the wording around the quoted piece may change.
    EXPECT_NE(h.error().find(fragment), std::string::npos) << text << " -> " << h.error();
  }
}

}  // namespace
