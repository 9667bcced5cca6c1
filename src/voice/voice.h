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

#include "common/result.h"
#include "common/thread_set.h"
#include "voice/result.h"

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
using VoiceRecorder =
    std::function<void(std::string mic, std::shared_ptr<std::atomic<bool>> stop,
                       std::promise<std::optional<std::string>> started, std::promise<RecordedTake> take)>;

// What the voice commands tell the rest of the program; never called under a voice lock.
class VoiceEvents {
 public:
  virtual ~VoiceEvents() = default;
  virtual void voice_changed(const VoiceStatus& status) = 0;
  virtual void voice_notify(const std::string& title, const std::string& body) = 0;
  // A voice-command sound by its file name ("Speech On.wav"); the setting voice_sounds decides.
  virtual void voice_sound(const std::string& name) = 0;
  // The cleaned transcript goes to the service as a "voice" request with the language setting;
  // the answer is the service's whole verdict, or the Spanish text of why there is none. Blocks
  // the recognition thread (the service link limits the wait).
  virtual common::Result<VoiceReply> send_voice_command(const std::string& text,
                                                        const std::string& language) = 0;
  // Words the service expects in commands (titles, categories): whisper's prompt carries them.
  virtual std::vector<std::string> voice_hints() { return {}; }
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
// How long a stopped recorder may take to hand its samples over, and the shortest take heard.
inline constexpr std::chrono::seconds kSamplesWait{2};
inline constexpr std::chrono::milliseconds kShortestTake{400};
// whisper-cli's time limit.
inline constexpr std::chrono::seconds kWhisperLimit{30};

// Where the model comes from and what it must hash to. A test build takes BRIVON_MODEL_URL and
// BRIVON_MODEL_SHA256 from the environment in their place.
struct ModelSource {
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
};
ModelSource model_source();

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

  // One spoken command, on the calling thread: busy, speech check, whisper-cli, the service's
  // verdict, then the result (last, sound, notification). `samples` are mono 16 kHz.
  void run_voice_command(std::vector<float> samples, const std::string& language);
  // The speech program: BRIVON_WHISPER when set (even empty), else whisper-cli in the whisper folder.
  std::string whisper_program() const;
  // The failure sound and a notification titled with the outcome.
  void notify_voice_result(bool ok, const std::string& body);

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
  // The end of a kept take: the samples cut to the longest take, at 16 kHz, recognised.
  void collect(RecordedTake take, std::chrono::steady_clock::duration length, const std::string& language);
  Outcome recognise(std::vector<float> samples, bool english, const std::vector<std::string>& hints);
  common::Result<std::string> transcribe(const std::vector<float>& samples, bool english,
                                         const std::vector<std::string>& hints);
  void finish_voice_command(const Outcome& outcome, const std::string& language);
  void download_voice_model();
  common::Status download_attempt(const ModelSource& source, const std::string& part,
                                  const std::string& target, bool& final);
  void publish_progress(unsigned percent);

  VoiceEvents& events_;
  const std::string models_dir_;
  const std::string whisper_dir_;

  mutable std::mutex take_lock_;
  std::condition_variable take_changed_;
  std::optional<Take> take_;   // under take_lock_
  uint64_t take_counter_ = 0;  // under take_lock_
  bool closing_ = false;       // under take_lock_
  VoiceRecorder recorder_;     // under take_lock_

  mutable std::mutex status_lock_;
  VoiceStatus status_;  // under status_lock_

  std::atomic<bool> busy_{false};
  std::atomic<bool> ending_{false};  // the owner goes: whisper-cli and the download's waits end
  common::ThreadSet threads_;        // last: joined before the fields above go
};

// Compact object: model_ready, downloading, progress, listening, thinking, error, last
// (null or {heard, ok, text, at}).
std::string voice_status_json(const VoiceStatus& status);

}  // namespace voice
