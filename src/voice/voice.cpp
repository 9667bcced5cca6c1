/*
 * Runs push-to-talk voice commands: a key press starts a take on a worker thread, the release or a
 * time limit ends it, and the samples go on to recognition. take_, guarded by take_lock_, holds
 * the current take. Each take has a rising id and is flagged opening until the recorder reports
 * the microphone live. take_changed_ wakes the worker when a take ends. status_, guarded by
 * status_lock_, mirrors the listening, model and download state reported to VoiceEvents. Where
 * both locks are held, take_lock_ is taken first.
 */
#include "voice/voice.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/texts.h"
#include "diag/log.h"
#include "voice/speech.h"

namespace voice {

Voice::Voice(std::string models_dir, std::string whisper_dir, VoiceEvents& events)
    : events_(events), models_dir_(std::move(models_dir)), whisper_dir_(std::move(whisper_dir)) {
  std::error_code ec;
  // The model counts as ready when the file exists. Errors from the check read as not ready.
  status_.model_ready = std::filesystem::is_regular_file(model_path(), ec);
}

Voice::~Voice() {
  // Set first so that a take finishing during shutdown skips recognition.
  ending_.store(true);
  {
    std::lock_guard lock(take_lock_);
    // closing_ makes press refuse new takes and lets a waiting worker's predicate end its wait.
    closing_ = true;
    if (take_) take_->stop->store(true);
  }
  take_changed_.notify_all();
  threads_.join_all();
}

std::string Voice::model_path() const {
  return (std::filesystem::path(models_dir_) / "ggml-base.bin").string();
}

void Voice::set_recorder(VoiceRecorder recorder) {
  std::lock_guard lock(take_lock_);
  recorder_ = std::move(recorder);
}

void Voice::edit_status(const std::function<void(VoiceStatus&)>& edit) {
  std::lock_guard lock(status_lock_);
  edit(status_);
}

bool Voice::is_recording() const {
  std::lock_guard lock(take_lock_);
  return take_.has_value();
}

VoiceStatus Voice::status() const {
  std::lock_guard lock(status_lock_);
  return status_;
}

void Voice::changed() { events_.voice_changed(status()); }

// Refusals and microphone failures: the failure sound and one notification with the text.
void Voice::failure(const std::string&, const std::string& text) { notify_voice_result(false, text); }

void Voice::notify_voice_result(bool ok, const std::string& body) {
  events_.voice_sound(ok ? "Speech Sleep.wav" : "Speech Misrecognition.wav");
  events_.voice_notify(ok ? "BrivonClips · ✅" : "BrivonClips · ❌", body);
}

void Voice::press(const PressContext& context) {
  const std::string& lang = context.language;
  // A held key repeats press while a take exists, and those repeats are dropped without a message.
  if (is_recording()) return;  // a repeat of the held key
  if (busy_.load()) return failure(lang, common::native_text(lang, "voice_busy"));
  if (!status().model_ready) return failure(lang, common::native_text(lang, "voice_no_model"));
  if (!context.linked) return failure(lang, common::native_text(lang, "voice_not_linked"));
  if (!context.connected) return failure(lang, common::native_text(lang, "voice_offline"));

  uint64_t id;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(take_lock_);
    // Checked again under the lock, because another press or the destructor may have acted since
    // is_recording.
    if (take_ || closing_) return;
    id = ++take_counter_;
    // The take starts in the opening state, and its start time is replaced once the microphone
    // answers.
    take_ = Take{id, stop, true, std::chrono::steady_clock::now()};
  }
  threads_.spawn([this, id, stop, context] { run_take(id, stop, context); });
}

void Voice::run_take(uint64_t id, std::shared_ptr<std::atomic<bool>> stop, PressContext context) {
  const std::string& lang = context.language;
  VoiceRecorder recorder;
  {
    std::lock_guard lock(take_lock_);
    // The recorder is copied under the lock, so set_recorder can replace it without affecting this
    // take.
    recorder = recorder_;
  }
  std::promise<std::optional<std::string>> started;
  std::promise<RecordedTake> take;
  auto started_report = started.get_future();
  auto samples = take.get_future();
  std::thread mic;
  std::optional<std::string> failed;
  if (!recorder) {
    failed = "no se pudo usar el micrófono";
  } else {
    mic = std::thread(recorder, context.mic_device, stop, std::move(started), std::move(take));
    // A recorder that does not report within kMicStartLimit is treated as failed. The stop flag
    // set below lets it finish later, and the join waits for it.
    if (started_report.wait_for(kMicStartLimit) != std::future_status::ready) {
      failed = "el micrófono no respondió";
    } else {
      // get throws future_error when the recorder let its promise go without setting a value.
      try {
        failed = started_report.get();
      } catch (const std::future_error&) {  // the recorder ended without a word
        failed = "el micrófono no respondió";
      }
    }
  }

  bool listening = false;
  std::chrono::steady_clock::time_point started_at;
  {
    std::lock_guard lock(take_lock_);
    const bool current = take_ && take_->id == id;
    // The take is stale when release cleared it while opening, or when its id no longer matches.
    // In that case the recorder is stopped, and only a current take is cleared.
    if (failed || !current || closing_) {
      stop->store(true);
      if (current) take_.reset();
    } else {
      // The take's length counts from the moment the microphone was ready.
      take_->opening = false;
      take_->started = started_at = std::chrono::steady_clock::now();
      listening = true;
      // Taken after take_lock_, the same order used wherever both locks are held.
      std::lock_guard status_lock(status_lock_);
      status_.listening = true;
    }
  }
  std::optional<std::chrono::steady_clock::duration> length;
  if (failed) {
    diag::log_line("[voz] " + *failed);
    failure(lang, common::native_text(lang, "microphone") + ": " + *failed);
  } else if (listening) {
    events_.voice_sound("Speech On.wav");
    changed();
    // Until the key comes up, the longest take passes, or the program ends.
    std::unique_lock lock(take_lock_);
    // The predicate also ends the wait early when release clears take_ or closing_ is set.
    take_changed_.wait_until(lock, started_at + kLongestTake,
                             [&] { return closing_ || !take_ || take_->id != id; });
    lock.unlock();
    // end_take does nothing if release already ended this take.
    end_take(id);
    length = std::chrono::steady_clock::now() - started_at;
  }
  stop->store(true);
  std::optional<RecordedTake> recorded;
  // Samples are awaited only for a take that reached listening, and only for kSamplesWait.
  if (length && samples.wait_for(kSamplesWait) == std::future_status::ready) {
    try {
      recorded = samples.get();
    } catch (const std::future_error&) {  // the recorder ended without its samples
    }
  }
  // The recorder thread is joined before collecting, so it never outlives this function.
  if (mic.joinable()) mic.join();
  if (recorded && !ending_.load()) collect(std::move(*recorded), *length, lang);
}

void Voice::collect(RecordedTake take, std::chrono::steady_clock::duration length,
                    const std::string& language) {
  // Takes shorter than kShortestTake are dropped without a sound.
  if (length < kShortestTake || take.sample_rate == 0) return;
  // Samples are trimmed to kLongestTake.count() × the take's rate, because capture may run a
  // little past the deadline.
  const size_t longest = static_cast<size_t>(kLongestTake.count()) * take.sample_rate;
  if (take.samples.size() > longest) take.samples.resize(longest);
  auto converted = convert_to_16k(take.samples, take.sample_rate);
  events_.voice_sound("Speech Off.wav");
  run_voice_command(std::move(converted), language);
}

bool Voice::end_take(uint64_t id) {
  {
    std::lock_guard lock(take_lock_);
    // Returns false for no take, another id, or a take still opening. This lets release and the
    // worker both call it while the listening state and notifications happen only once.
    if (!take_ || take_->id != id || take_->opening) return false;
    take_->stop->store(true);
    take_.reset();
    std::lock_guard status_lock(status_lock_);
    status_.listening = false;
  }
  take_changed_.notify_all();
  changed();
  return true;
}

void Voice::release() {
  std::optional<uint64_t> id;
  {
    std::lock_guard lock(take_lock_);
    if (!take_) return;
    if (take_->opening) {
      // The microphone has not answered yet: the take ends as soon as it does.
      take_->stop->store(true);
      take_.reset();
    } else {
      id = take_->id;
    }
  }
  take_changed_.notify_all();
  // A listening take is ended through end_take, which also wakes the worker and reports the
  // change.
  if (id) end_take(*id);
}

void Voice::download_model() {
  {
    std::lock_guard lock(status_lock_);
    // A second request during a download, or while the model is present, does nothing.
    if (status_.downloading || status_.model_ready) return;
    status_.downloading = true;
    status_.progress = 0;
    status_.error.reset();
  }
  changed();
  threads_.spawn([this] { download_voice_model(); });
}

void Voice::delete_model() {
  std::error_code ec;
  // Removal errors are ignored, and the status reads not ready either way.
  std::filesystem::remove(model_path(), ec);
  {
    std::lock_guard lock(status_lock_);
    status_.model_ready = false;
  }
  changed();
}

std::string voice_status_json(const VoiceStatus& s) {
  // ordered_json keeps fields in insertion order. An absent error or last result is written as
  // null.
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
  // The output is compact, and invalid UTF-8 in the texts is replaced rather than making dump
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace voice
