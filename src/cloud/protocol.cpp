/*
 * Builds the program's outgoing websocket messages as JSON objects and reads the service's
 * incoming ones. parse_service_message parses without exceptions and needs an object with a string
 * "t". Each of the six known types maps to one struct in the variant. The member helpers supply
 * the leniency: a member that is missing or of another type yields the default. Request ids
 * combine a prefix, the wall clock and the process id.
 */
#include "cloud/protocol.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/process_id.h"

namespace cloud {
namespace {

using nlohmann::json;

// Hints are cut in UTF-8 characters, not bytes, and the count cap applies to kept hints.
constexpr size_t kHintChars = 80;
constexpr size_t kMaxHints = 30;

// The pointer refers into obj and stays valid only while obj lives unchanged; it is null when the
// key is absent.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool bool_member(const json& obj, const char* key, bool fallback) {
  const json* v = member(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Only a whole number without sign, fraction or exponent counts; a larger one keeps its low
// 32 bits.
uint32_t unsigned_member(const json& obj, const char* key, uint32_t fallback) {
  const json* v = member(obj, key);
  if (!v || !v->is_number_unsigned()) return fallback;
  // For example, 4294967297 becomes 1.
  return static_cast<uint32_t>(v->get<uint64_t>());
}

// The first `chars` characters of a valid UTF-8 text.
std::string first_chars(const std::string& s, size_t chars) {
  // Each step passes one lead byte and then its continuation bytes (10xxxxxx). For example, "añb"
  // is 61 C3 B1 62; with chars 2, i stops at 3 and the result is "añ".
  size_t i = 0, n = 0;
  while (i < s.size() && n < chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return s.substr(0, i);
}

}  // namespace

std::string request_id(char prefix, int64_t nanos_since_1970, uint32_t pid) {
  char tail[8];
  // The pid gives exactly four digits, so the tail has a fixed width and needs no separator from
  // the clock part. For example, prefix 'v', nanos 255 and pid 0x12345 give "v-ff2345".
  std::snprintf(tail, sizeof tail, "%04x", pid & 0xffffu);
  char nanos[24];
  std::snprintf(nanos, sizeof nanos, "%llx",
                static_cast<unsigned long long>(nanos_since_1970 < 0 ? 0 : nanos_since_1970));
  return std::string(1, prefix) + "-" + nanos + tail;
}

std::string make_request_id(char prefix) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return request_id(prefix, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                    platform::current_process_id());
}

json status_message(bool recording, uint32_t buffer_secs, const std::string& version) {
  return json{{"t", "status"}, {"recording", recording}, {"bufferSecs", buffer_secs}, {"version", version}};
}

json clip_ready_message(const std::string& id, uint64_t size, double duration, const std::string& source) {
  return json{{"t", "clipReady"},
              {"id", id},
              {"size", size},
              {"duration", std::isfinite(duration) ? json(duration) : json(nullptr)},
              {"source", source}};
}

json upload_done_message(const std::string& id, bool ok, const std::string& error) {
  json m{{"t", "uploadDone"}, {"id", id}, {"ok", ok}};
  if (!ok) m["error"] = error;
  return m;
}

json clip_failed_message(const std::string& id, const std::string& reason) {
  return json{{"t", "clipFailed"}, {"id", id}, {"reason", reason}};
}

json voice_message(const std::string& id, const std::string& text, const std::string& lang) {
  return json{{"t", "voice"}, {"id", id}, {"text", text}, {"lang", lang}};
}

std::string message_text(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<std::string> read_hints(const json& value) {
  std::vector<std::string> hints;
  if (!value.is_array()) return hints;
  for (const auto& item : value) {
    // Items that are not strings are skipped and do not count toward the limit of 30.
    if (hints.size() == kMaxHints) break;
    if (item.is_string()) hints.push_back(first_chars(item.get<std::string>(), kHintChars));
  }
  return hints;
}

std::optional<ServiceMessage> parse_service_message(std::string_view text) {
  // The parser rejects invalid UTF-8 and trailing data; nesting depth costs only heap.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  ServiceMessage m;
  // The id is read before the type check. A missing or non-string id gives an empty string.
  m.id = text_member(doc, "id").value_or("");
  const auto type = text_member(doc, "t");
  if (!type) return std::nullopt;

  if (*type == "hello") {
    HelloMessage h;
    h.max_secs = unsigned_member(doc, "maxSecs", 30);
    h.premium = bool_member(doc, "premium", false);
    h.channel = text_member(doc, "channel");
    // A "voice" member that is not an object leaves voice_enabled true and the hints empty. A
    // hints value that is not an array also yields no hints.
    if (const json* voice = member(doc, "voice"); voice && voice->is_object()) {
      h.voice_enabled = bool_member(*voice, "enabled", true);
      if (const json* hints = member(*voice, "hints")) h.hints = read_hints(*hints);
    }
    m.body = std::move(h);
  } else if (*type == "voiceConfig") {
    VoiceConfigMessage v;
    v.enabled = bool_member(doc, "enabled", true);
    if (const json* hints = member(doc, "hints")) v.hints = read_hints(*hints);
    m.body = std::move(v);
  } else if (*type == "clip") {
    ClipMessage c;
    c.secs = unsigned_member(doc, "secs", 30);
    c.by = text_member(doc, "by").value_or("");
    c.platform = text_member(doc, "platform").value_or("");
    m.body = std::move(c);
  } else if (*type == "upload") {
    // The addresses are not checked here; a missing one becomes an empty string.
    m.body = UploadMessage{text_member(doc, "url").value_or(""), text_member(doc, "publicUrl").value_or("")};
  } else if (*type == "error") {
    m.body = ErrorMessage{text_member(doc, "reason").value_or("error")};
  } else if (*type == "voiceResult") {
    VoiceResultMessage v;
    v.reason = text_member(doc, "reason");
    // The reason is read before the document is moved, and doc is not used again afterwards.
    v.message = std::move(doc);
    m.body = std::move(v);
  } else {
    // Unknown types are dropped whole, the same as text that is not an object.
    return std::nullopt;
  }
  return m;
}

}  // namespace cloud
