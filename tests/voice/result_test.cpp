// The service's verdict as the streamer reads it, in both languages.
#include "voice/result.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using nlohmann::json;

// Each reply is checked in "es", "en" and "EN"; "EN" must give the Spanish text because only exact
// "en" selects English.
TEST(VoiceResultText, Verdicts) {
  // Kick failing for "scope" is added to the text, while "not_connected" is left out, as the first
  // two cases show.
  const json applied_kick_scope = {{"twitch", {{"ok", true}}},
                                   {"kick", {{"ok", false}, {"reason", "scope"}}}};
  const json applied_kick_offline = {{"twitch", {{"ok", true}}},
                                     {"kick", {{"ok", false}, {"reason", "not_connected"}}}};
  struct Case {
    json reply;
    bool ok;
    const char* es;
    const char* en;
  };
  // Replies without a boolean true "ok", such as the string "true", a capitalised reason "Rate" or
  // a JSON array, all fall back to the generic failure text; a reply with a value but no kind
  // reads as an undo.
  const std::vector<Case> cases = {
      {{{"ok", true}, {"kind", "category"}, {"value", "Minecraft"}, {"applied", applied_kick_scope}},
       true,
       "Categoría: Minecraft (falló en Kick)",
       "Category: Minecraft (failed on Kick)"},
      {{{"ok", true}, {"kind", "category"}, {"value", "Minecraft"}, {"applied", applied_kick_offline}},
       true,
       "Categoría: Minecraft",
       "Category: Minecraft"},
      {{{"ok", true},
        {"kind", "title"},
        {"value", "x"},
        {"applied", {{"twitch", {{"ok", false}}}, {"kick", {{"ok", false}}}, {"youtube", "no"}}}},
       true,
       "Título: «x» (falló en Kick, Twitch, Kick)",
       "Title: «x» (failed on Kick, Twitch, Kick)"},
      {{{"ok", true}, {"value", "Título anterior"}},
       true,
       "Deshecho: Título anterior",
       "Undone: Título anterior"},
      {{{"ok", true}, {"kind", "title"}}, true, "Título: «»", "Title: «»"},
      {{{"ok", "true"}}, false, "No se pudo cambiar.", "It couldn't be changed."},
      {{{"ok", false}, {"reason", "Rate"}}, false, "No se pudo cambiar.", "It couldn't be changed."},
      {{{"ok", false}, {"reason", "rate"}, {"applied", applied_kick_scope}},
       false,
       "Espera un momento entre órdenes.",
       "Wait a moment between commands."},
      {{{"ok", false}, {"reason", "not_understood"}},
       false,
       "No entendí la orden. Di por ejemplo «Brivon, cambia la categoría a Minecraft».",
       "I didn't get it. Say e.g. «Brivon, change the category to Minecraft»."},
      {{{"ok", false}, {"reason", "nothing_to_undo"}},
       false,
       "No hay nada que deshacer.",
       "There's nothing to undo."},
      {json::array({1, 2}), false, "No se pudo cambiar.", "It couldn't be changed."},
  };
  for (const auto& c : cases) {
    // The heard text passes through unchanged in every case, whatever the reply.
    for (auto [lang, text] : {std::pair{"es", c.es}, std::pair{"en", c.en}, std::pair{"EN", c.es}}) {
      auto r = voice::reply_result("dicho", c.reply, lang);
      EXPECT_EQ(r.ok, c.ok) << c.reply.dump();
      EXPECT_EQ(r.text, text) << c.reply.dump() << " " << lang;
      EXPECT_EQ(r.heard, "dicho");
    }
  }
}

// An empty heard text adds no quote line, and a success never quotes it.
TEST(VoiceResultText, BodyQuotesWhatWasHeardOnlyOnAFailure) {
  EXPECT_EQ(voice::result_body({"cambia el título a hola", false, "sin conexión con BrivonBot"}),
            "sin conexión con BrivonBot\n«cambia el título a hola»");
  EXPECT_EQ(voice::result_body({"", false, "No te oí."}), "No te oí.");
  EXPECT_EQ(voice::result_body({"x", true, "Título: «x»"}), "Título: «x»");
  // Only the prefix is translated; the given detail stays as passed.
  EXPECT_EQ(voice::error_result_text("falta el modelo de voz", "en"), "Voice: falta el modelo de voz");
  EXPECT_EQ(voice::nothing_heard_text("es"), "No te oí. Mantén la tecla, espera el pitido y habla.");
}

// The fraction may be absent or have 3, 6 or 9 digits, and the offset must be numeric, so a
// trailing "Z" does not match.
TEST(VoiceResultText, TimeIsRfc3339WithItsOffset) {
  EXPECT_TRUE(std::regex_match(
      voice::rfc3339_local_now(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")));
}

}  // namespace
