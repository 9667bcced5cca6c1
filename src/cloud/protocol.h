#pragma once
// The messages on the service's websocket: one JSON object per text frame, its type in "t".
// The program writes its own compactly with the members in byte order of their names; it
// reads the service's leniently (a member missing or of another type takes its default) and
// drops anything it cannot read.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cloud {

// Ids of the program's own requests: prefix ("l" an own clip's upload, "v" a voice request),
// "-", nanoseconds since 1970 in lower-case hex ("0" before 1970), then the low 16 bits of the
// process id as 4 lower-case hex digits.
std::string request_id(char prefix, int64_t nanos_since_1970, uint32_t pid);
std::string make_request_id(char prefix);  // now, this process

// Outgoing messages (nlohmann::json keeps members in byte order of their names).
nlohmann::json status_message(bool recording, uint32_t buffer_secs, const std::string& version);
// `duration` is written with a fraction part (30.0); a value that is not finite as null.
nlohmann::json clip_ready_message(const std::string& id, uint64_t size, double duration,
                                  const std::string& source);
// `error` only when the upload failed.
nlohmann::json upload_done_message(const std::string& id, bool ok, const std::string& error = {});
nlohmann::json clip_failed_message(const std::string& id, const std::string& reason);
nlohmann::json voice_message(const std::string& id, const std::string& text, const std::string& lang);
// Compact text, UTF-8 (invalid bytes replaced rather than thrown on).
std::string message_text(const nlohmann::json& message);

// Incoming messages, as read with their defaults.
struct HelloMessage {
  uint32_t max_secs = 30;
  bool premium = false;
  std::optional<std::string> channel;  // none: keep the one known
  bool voice_enabled = true;
  std::vector<std::string> hints;
};
struct VoiceConfigMessage {
  bool enabled = true;
  std::vector<std::string> hints;
};
struct ClipMessage {
  uint32_t secs = 30;
  std::string by;
  std::string platform;
};
struct UploadMessage {
  std::string url;
  std::string public_url;
};
struct ErrorMessage {
  std::string reason = "error";
};
struct VoiceResultMessage {
  std::optional<std::string> reason;
  nlohmann::json message;  // the whole object, for the voice command's result
};
struct ServiceMessage {
  std::string id;  // empty when missing or not a text
  std::variant<HelloMessage, VoiceConfigMessage, ClipMessage, UploadMessage, ErrorMessage, VoiceResultMessage>
      body;
};

// Nothing for a text that is not a JSON object of one of the six known types.
std::optional<ServiceMessage> parse_service_message(std::string_view text);

// The voice hints of a JSON array: texts only, each cut to 80 characters, at most 30.
std::vector<std::string> read_hints(const nlohmann::json& value);

}  // namespace cloud
