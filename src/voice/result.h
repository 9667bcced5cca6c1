#pragma once
// How a recognition's outcome becomes what the streamer sees: the service's verdict (or the
// reason there is none) as a short text in the user's language, and the notification body.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace voice {

// The service's whole "voiceResult" message, as it came.
using VoiceReply = nlohmann::json;

struct NothingHeard {};
struct RecognitionError {
  std::string text;  // Spanish in both languages
};
// What the recognition made of a take: a transcript, nothing heard, or an error.
using Outcome = std::variant<std::string, NothingHeard, RecognitionError>;

struct VoiceResult {
  std::string heard;
  bool ok = false;
  std::string text;
};

// Names of the platforms on which a carried-out command failed, in key order ("Twitch",
// otherwise "Kick"); entries that are fine or merely not connected do not count.
std::vector<std::string> failed_platforms(const nlohmann::json& applied);

// The text of a verdict: "Categoría: Minecraft (falló en Kick)", "No se pudo cambiar.", ...
VoiceResult reply_result(const std::string& heard, const VoiceReply& reply, const std::string& language);
std::string nothing_heard_text(const std::string& language);
std::string error_result_text(const std::string& error, const std::string& language);

// The notification's body: a failure that heard something quotes it on a second line.
std::string result_body(const VoiceResult& result);

// The local time as RFC 3339 with its UTC offset; fractions only when not zero.
std::string rfc3339_local_now();

}  // namespace voice
