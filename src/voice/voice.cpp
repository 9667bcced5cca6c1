#include "voice/voice.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace voice {

std::string voice_model_path(const Voice& voice) {
  return (std::filesystem::path(voice.models_dir) / "ggml-base.bin").string();
}

std::shared_ptr<Voice> voice_new(const std::string& models_dir, const std::string& whisper_dir) {
  auto v = std::make_shared<Voice>();
  v->models_dir = models_dir;
  v->whisper_dir = whisper_dir;
  std::error_code ec;
  v->status.model_ready = std::filesystem::is_regular_file(voice_model_path(*v), ec);
  return v;
}

bool voice_is_recording(Voice& voice) {
  std::lock_guard lock(voice.take_lock);
  return voice.take.has_value();
}

VoiceStatus voice_status_snapshot(const Voice& voice) {
  std::lock_guard lock(voice.status_lock);
  return voice.status;
}

std::string voice_status_json(const VoiceStatus& s) {
  nlohmann::ordered_json j;
  j["model_ready"] = s.model_ready;
  j["downloading"] = s.downloading;
  j["progress"] = static_cast<unsigned>(s.progress);
  j["listening"] = s.listening;
  j["thinking"] = s.thinking;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  if (s.last) {
    nlohmann::ordered_json last;
    last["heard"] = s.last->heard;
    last["ok"] = s.last->ok;
    last["text"] = s.last->text;
    last["at"] = s.last->at;
    j["last"] = std::move(last);
  } else {
    j["last"] = nullptr;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_voice_changed(app::App& app) {
  auto* state = app.state();
  if (!state || !state->voice) return;
  app.emit("voice-changed", voice_status_json(voice_status_snapshot(*state->voice)));
}

}  // namespace voice
