/*
 * Turns the service's JSON verdict for a voice command into a short Spanish or English text for
 * the streamer. reply_result reads "ok" and then takes one of two routes. On failure it maps
 * "reason" to a fixed text; on success it fills the pattern chosen by "kind" with "value" and
 * appends the platforms failed_platforms finds under "applied". result_body then adds the heard
 * words to failures. Fields are read through string_field, so missing or mistyped fields read as
 * empty text.
 */
#include "voice/result.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "common/texts.h"
#include "common/time_text.h"

namespace voice {
namespace {

// Holds one message in both languages. `key` is what the service sends, and it is empty for texts
// that are picked directly.
struct Text {
  std::string_view key;
  std::string_view es;
  std::string_view en;
};

constexpr std::array kSuccess = {
    Text{"category", "Categoría: {}", "Category: {}"},
    Text{"title", "Título: «{}»", "Title: «{}»"},
};
constexpr Text kUndone{"", "Deshecho: {}", "Undone: {}"};
constexpr Text kPlatformSuffix{"", " (falló en {})", " (failed on {})"};

constexpr std::array kFailures = {
    Text{"rate", "Espera un momento entre órdenes.", "Wait a moment between commands."},
    Text{"scope", "Faltan permisos: reconecta Twitch/Kick en el panel.",
         "Missing permission: reconnect Twitch/Kick in the panel."},
    Text{"blocked", "El título tiene una palabra bloqueada.", "The title has a blocked word."},
    Text{"disabled", "Los comandos de voz están apagados en el panel de BrivonBot.",
         "Voice commands are off in the BrivonBot panel."},
    Text{"not_connected", "Twitch y Kick no están conectados en BrivonBot.",
         "Twitch and Kick aren't connected in BrivonBot."},
    Text{"not_understood", "No entendí la orden. Di por ejemplo «Brivon, cambia la categoría a Minecraft».",
         "I didn't get it. Say e.g. «Brivon, change the category to Minecraft»."},
    Text{"game_not_found", "No encontré esa categoría.", "I couldn't find that category."},
    Text{"nothing_to_undo", "No hay nada que deshacer.", "There's nothing to undo."},
};
constexpr Text kGenericFailure{"", "No se pudo cambiar.", "It couldn't be changed."};
constexpr Text kNothingHeard{"", "No te oí. Mantén la tecla, espera el pitido y habla.",
                             "I didn't hear anything. Hold the key, wait for the beep and speak."};
constexpr Text kVoiceLabel{"", "Voz", "Voice"};

std::string pick(const Text& t, const std::string& language) {
  // Any language that common::is_english rejects gets the Spanish text.
  return std::string(common::is_english(language) ? t.en : t.es);
}

// Only the first "{}" is replaced, and a pattern without one comes back unchanged. For example,
// fill("Undone: {}", "x") gives "Undone: x".
std::string fill(std::string pattern, const std::string& value) {
  const auto at = pattern.find("{}");
  return at == std::string::npos ? pattern : pattern.replace(at, 2, value);
}

// Returns empty for a non-object, a missing key or a non-string value, so callers never branch on
// JSON types.
std::string string_field(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> failed_platforms(const nlohmann::json& applied) {
  std::vector<std::string> names;
  if (!applied.is_object()) return names;
  // nlohmann's object keeps its keys in byte order.
  for (const auto& [key, value] : applied.items()) {
    // A value that is not an object counts as a failure, as does an object without a boolean true
    // "ok" whose reason is not "not_connected".
    if (value.is_object()) {
      auto ok = value.find("ok");
      if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) continue;
      if (string_field(value, "reason") == "not_connected") continue;
    }
    // Any key other than "twitch" is given the second name.
    names.push_back(key == "twitch" ? "Twitch" : "Kick");
  }
  return names;
}

VoiceResult reply_result(const std::string& heard, const VoiceReply& reply, const std::string& language) {
  VoiceResult r{heard, false, {}};
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    // Only a real boolean true counts. The string "true" or the number 1 leaves the verdict
    // failed.
    r.ok = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
  }
  if (!r.ok) {
    const auto reason = string_field(reply, "reason");
    // An empty or unlisted reason keeps the generic text.
    r.text = pick(kGenericFailure, language);
    for (const auto& t : kFailures)
      if (t.key == reason) r.text = pick(t, language);
    return r;
  }
  const auto kind = string_field(reply, "kind");
  // A success whose kind is neither "category" nor "title" reads as an undo.
  Text pattern = kUndone;
  for (const auto& t : kSuccess)
    if (t.key == kind) pattern = t;
  r.text = fill(pick(pattern, language), string_field(reply, "value"));
  // If both "kick" and "twitch" fail, the suffix is " (failed on Kick, Twitch)", with the names in
  // key order.
  const auto failed = failed_platforms(reply.contains("applied") ? reply["applied"] : nlohmann::json());
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    r.text += fill(pick(kPlatformSuffix, language), names);
  }
  return r;
}

std::string nothing_heard_text(const std::string& language) { return pick(kNothingHeard, language); }

std::string error_result_text(const std::string& error, const std::string& language) {
  return pick(kVoiceLabel, language) + ": " + error;
}

std::string result_body(const VoiceResult& result) {
  // For a failure that heard "hola", the body is the text, a newline, then «hola». Successes and
  // empty transcripts give the text alone.
  if (!result.ok && !result.heard.empty()) return result.text + "\n«" + result.heard + "»";
  return result.text;
}

std::string rfc3339_local_now() { return common::rfc3339_local(std::chrono::system_clock::now()); }

}  // namespace voice
