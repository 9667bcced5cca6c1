#pragma once
// Voice-command state: the speech recogniser's folders, the push-to-talk take being
// recorded, the take counter, the status the page shows and the busy flag of a running
// recognition. Lock order: take_lock before status_lock, never the other way round.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app { class App; }

namespace voice {

struct LastVoiceCommand {
  std::string heard;
  bool ok = false;
  std::string text;
  std::string at;  // local time, RFC 3339
};

// Field order is the order of its JSON form.
struct VoiceStatus {
  bool model_ready = false;
  bool downloading = false;
  uint8_t progress = 0;
  bool listening = false;
  bool thinking = false;
  std::optional<std::string> error;
  std::optional<LastVoiceCommand> last;
};

struct RecordedTake {
  std::vector<float> samples;  // mono
  uint32_t sample_rate = 0;
};

struct PushToTalkSession {
  std::future<RecordedTake> samples;  // the recorder hands its take over once
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<bool>> stop;
  uint64_t id = 0;
};

struct Voice {
  std::string models_dir;
  std::string whisper_dir;

  std::mutex take_lock;
  std::optional<PushToTalkSession> take;  // under take_lock
  std::atomic<uint64_t> take_counter{0};

  mutable std::mutex status_lock;
  VoiceStatus status;  // under status_lock

  std::atomic<bool> busy{false};
};

// The model file inside the models folder.
std::string voice_model_path(const Voice& voice);
// Builds the state; model_ready tells whether ggml-base.bin in `models_dir` is a regular file
// (links followed). Creates nothing and never fails.
std::shared_ptr<Voice> voice_new(const std::string& models_dir, const std::string& whisper_dir);
bool voice_is_recording(Voice& voice);
VoiceStatus voice_status_snapshot(const Voice& voice);
// Compact object: model_ready, downloading, progress, listening, thinking, error, last
// (null or {heard, ok, text, at}).
std::string voice_status_json(const VoiceStatus& status);
// Sends voice-changed with a fresh snapshot once AppState is registered. Never call it holding
// status_lock.
void emit_voice_changed(app::App& app);

}  // namespace voice
