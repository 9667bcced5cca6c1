#pragma once
// Voice commands: the speech recogniser's folders, the push-to-talk take, the take counter,
// the status the page shows, the busy flag of a running recognition, and every thread of
// these (the take's and the model download's). Lock order: take_lock_ before status_lock_.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/thread_set.h"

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

// The microphone recorder of a push-to-talk take, run on a thread of the take: opens `mic`
// (empty: the default input), reports success (nullopt) or an error text through `started`,
// records until `stop` is set, then hands the take over through `take`.
using VoiceRecorder = std::function<void(std::string mic, std::shared_ptr<std::atomic<bool>> stop,
                                         std::promise<std::optional<std::string>> started,
                                         std::promise<RecordedTake> take)>;

// What the voice commands tell the rest of the program; never called under a voice lock.
class VoiceEvents {
 public:
  virtual ~VoiceEvents() = default;
  virtual void voice_changed(const VoiceStatus& status) = 0;
  virtual void voice_notify(const std::string& title, const std::string& body) = 0;
  // A voice-command sound by its file name ("Speech On.wav"); the setting voice_sounds decides.
  virtual void voice_sound(const std::string& name) = 0;
};

// What a press needs to know of the rest of the program at that moment.
struct PressContext {
  std::string language;
  std::string mic_device;
  bool linked = false;
  bool connected = false;
};

// How long the microphone may take to open, and the longest take.
inline constexpr std::chrono::seconds kMicStartLimit{3};
inline constexpr std::chrono::seconds kLongestTake{8};

class Voice {
 public:
  // model_ready tells whether ggml-base.bin in `models_dir` is a regular file (links
  // followed). Creates nothing and never fails. `events` must outlive the object.
  Voice(std::string models_dir, std::string whisper_dir, VoiceEvents& events);
  ~Voice();  // ends a take and joins every thread
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  // The push-to-talk key went down: the checks, then the microphone opens on a thread of the
  // take (never on the caller's). A repeat while a take runs does nothing.
  void press(const PressContext& context);
  // The key came up: the take ends.
  void release();
  void download_model();
  void delete_model();

  VoiceStatus status() const;
  bool is_recording() const;
  std::string model_path() const;
  void set_recorder(VoiceRecorder recorder);
  // A recognition marks itself busy while it runs; a press meanwhile is refused.
  void set_busy(bool busy) { busy_.store(busy); }
  // The download and the recognition record their progress here; tests stand in for them.
  void edit_status(const std::function<void(VoiceStatus&)>& edit);

 private:
  struct Take {
    uint64_t id = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    bool opening = true;  // the microphone has not answered yet
    std::chrono::steady_clock::time_point started;
  };
  void run_take(uint64_t id, std::shared_ptr<std::atomic<bool>> stop, PressContext context);
  // Ends take `id` when it is the current one; true when it did.
  bool end_take(uint64_t id);
  void failure(const std::string& language, const std::string& text);
  void changed();

  VoiceEvents& events_;
  const std::string models_dir_;
  const std::string whisper_dir_;

  mutable std::mutex take_lock_;
  std::condition_variable take_changed_;
  std::optional<Take> take_;  // under take_lock_
  uint64_t take_counter_ = 0;  // under take_lock_
  bool closing_ = false;       // under take_lock_
  VoiceRecorder recorder_;     // under take_lock_

  mutable std::mutex status_lock_;
  VoiceStatus status_;  // under status_lock_

  std::atomic<bool> busy_{false};
  common::ThreadSet threads_;  // last: joined before the fields above go
};

// Compact object: model_ready, downloading, progress, listening, thinking, error, last
// (null or {heard, ok, text, at}).
std::string voice_status_json(const VoiceStatus& status);

}  // namespace voice
