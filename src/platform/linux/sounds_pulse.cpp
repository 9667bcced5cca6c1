// Sounds through PulseAudio: one worker thread owns one playback stream, so a new request
// cuts the sound that is playing. The client never autospawns a server: with no server the
// request is dropped silently.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/sounds.h"
#include "resources/embedded_files.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Holds a decoded clip: the sample spec PulseAudio plays it with, the PCM bytes cut to whole
// frames, and the play time, which limits how long the drain wait lasts.
struct Pcm {
  pa_sample_spec spec{};
  std::vector<char> data;
  std::chrono::milliseconds duration{0};
};

// The top byte is widened to uint32_t before the shift by 24, so values of 0x80 and above do not
// go through a signed int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Plain RIFF/WAVE with 8/16-bit integer PCM: what our own files are.
std::optional<Pcm> read_wav(std::span<const unsigned char> bytes) {
  // The RIFF size field at bytes 4–7 is not used. The chunk walk below trusts only the real length
  // of the span.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  Pcm pcm;
  bool have_fmt = false, have_data = false;
  size_t pos = 12;
  // Each chunk is a 4-byte id, a 4-byte little-endian size, then the body. The walk ends when
  // fewer than 8 bytes are left for a header.
  while (pos + 8 <= bytes.size()) {
    uint32_t size = le32(&bytes[pos + 4]);
    size_t body = pos + 8;
    // A size that runs past the end is cut to what is there. For example, with 100 bytes left and
    // a size of 1000, only 100 bytes are read.
    if (size > bytes.size() - body) size = static_cast<uint32_t>(bytes.size() - body);
    // The 16-byte minimum covers every field read here; bits per sample sits at offset 14.
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16) {
      uint16_t format = le16(&bytes[body]);
      uint16_t channels = le16(&bytes[body + 2]);
      uint32_t rate = le32(&bytes[body + 4]);
      uint16_t bits = le16(&bytes[body + 14]);
      if (format != 1 || (bits != 8 && bits != 16)) return std::nullopt;
      pcm.spec.format = bits == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
      pcm.spec.channels = static_cast<uint8_t>(channels);
      pcm.spec.rate = rate;
      have_fmt = true;
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      // A later data chunk replaces an earlier one, so the last one wins. A later fmt chunk does
      // the same.
      pcm.data.assign(bytes.begin() + static_cast<long>(body),
                      bytes.begin() + static_cast<long>(body + size));
      have_data = true;
    }
    // Bodies of odd size carry one pad byte. A size of 7 puts the next header at body + 8.
    pos = body + size + (size & 1);
  }
  if (!have_fmt || !have_data || !pa_sample_spec_valid(&pcm.spec)) return std::nullopt;
  size_t frame = pa_frame_size(&pcm.spec);
  // Drops a trailing partial frame. For 16-bit stereo (4-byte frames), 1003 bytes become 1000.
  pcm.data.resize(pcm.data.size() - pcm.data.size() % frame);
  if (pcm.data.empty()) return std::nullopt;
  // For 44100 Hz 16-bit mono, 88200 bytes give 1,000,000 µs, which is 1000 ms.
  pcm.duration = std::chrono::milliseconds(pa_bytes_to_usec(pcm.data.size(), &pcm.spec) / 1000);
  return pcm;
}

// Only names listed in kSoundNames get as far as the embedded-file lookup.
bool is_known_name(const std::string& name) {
  for (const char* n : kSoundNames)
    if (name == n) return true;
  return false;
}

// The built-in file of a name callers may play; null for any other name.
const resources::EmbeddedFile* sound_file(const std::string& name) {
  if (!is_known_name(name)) return nullptr;
  return resources::find_file(resources::sound_files(), name);
}

class PulseSoundPlayer final : public SoundPlayer {
 public:
  PulseSoundPlayer() : worker_([this] { loop(); }) {}
  PulseSoundPlayer(const PulseSoundPlayer&) = delete;
  PulseSoundPlayer& operator=(const PulseSoundPlayer&) = delete;

  // A sound still playing is cut, the worker ends and is joined.
  ~PulseSoundPlayer() override {
    {
      // stop_ is set under mutex_ so the wait predicate in loop() sees it. A pending request that
      // has not started yet is then dropped.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  void play(const std::string& name) override {
    {
      std::lock_guard lock(mutex_);
      // Only the latest name is kept. play("a") then play("b") before the worker wakes plays only
      // b. The generation bump tells a clip already playing that it is superseded.
      pending_ = name;
      ++generation_;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::string name;
      uint64_t gen;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return pending_.has_value() || stop_; });
        if (stop_) break;
        name = std::move(*pending_);
        pending_.reset();
        // gen is read under the same lock as the name, so it belongs to exactly this request.
        gen = generation_;
      }
      // The old stream is cut first, even if the new name then fails to load or no server is
      // reachable.
      stop_stream();
      const Pcm* pcm = load(name);
      // An unknown name, a bad WAV or no server drops this request quietly, and the worker waits
      // for the next one.
      if (!pcm || !ensure_context()) continue;
      play_pcm(*pcm, gen);
    }
    // Teardown goes stream, then context, then mainloop. Each of the first two needs the mainloop
    // still running so it can take its lock.
    stop_stream();
    drop_context();
    if (mainloop_) {
      pa_threaded_mainloop_stop(mainloop_);
      pa_threaded_mainloop_free(mainloop_);
      mainloop_ = nullptr;
    }
  }

  // Only successful decodes are cached. The returned pointer stays valid because std::map never
  // moves its nodes.
  const Pcm* load(const std::string& name) {
    auto it = cache_.find(name);
    if (it == cache_.end()) {
      const resources::EmbeddedFile* file = sound_file(name);
      if (file == nullptr) return nullptr;
      auto pcm = read_wav(file->bytes);
      if (!pcm) return nullptr;
      it = cache_.emplace(name, std::move(*pcm)).first;
    }
    return &it->second;
  }

  // ---- PulseAudio (callbacks run on the mainloop thread and only touch flags) ----

  static void on_context_state(pa_context*, void* self) { static_cast<PulseSoundPlayer*>(self)->wake(); }
  static void on_stream_state(pa_stream*, void* self) { static_cast<PulseSoundPlayer*>(self)->wake(); }
  // The drain result flag is ignored: success or failure both end the wait in play_pcm.
  static void on_drained(pa_stream*, int, void* self) {
    auto* me = static_cast<PulseSoundPlayer*>(self);
    {
      std::lock_guard lock(me->mutex_);
      me->drained_ = true;
    }
    me->cv_.notify_all();
  }
  // Taking and releasing mutex_ before notifying orders the wake after any waiter already inside
  // wait_for. A check made earlier can still miss it, which the short timeouts cover.
  void wake() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

  // A null context reads as FAILED, so callers treat it as not good.
  pa_context_state_t context_state() {
    pa_threaded_mainloop_lock(mainloop_);
    pa_context_state_t s = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
    pa_threaded_mainloop_unlock(mainloop_);
    return s;
  }
  pa_stream_state_t stream_state() {
    pa_threaded_mainloop_lock(mainloop_);
    pa_stream_state_t s = stream_ ? pa_stream_get_state(stream_) : PA_STREAM_FAILED;
    pa_threaded_mainloop_unlock(mainloop_);
    return s;
  }

  // The mainloop is made once and kept. The context is reused while READY; any other state
  // rebuilds it and waits up to 3 s for READY.
  bool ensure_context() {
    if (!mainloop_) {
      mainloop_ = pa_threaded_mainloop_new();
      if (!mainloop_ || pa_threaded_mainloop_start(mainloop_) < 0) {
        if (mainloop_) pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        return false;
      }
    }
    if (context_ && context_state() == PA_CONTEXT_READY) return true;
    drop_context();

    pa_threaded_mainloop_lock(mainloop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "BrivonClips");
    bool started = false;
    if (context_) {
      pa_context_set_state_callback(context_, on_context_state, this);
      // Never start a sound server of our own.
      started = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    if (!started) {
      drop_context();
      return false;
    }
    auto end = Clock::now() + 3s;
    for (;;) {
      pa_context_state_t s = context_state();
      if (s == PA_CONTEXT_READY) return true;
      // A failed or terminated context, the deadline or a shutdown all end the wait. Checking
      // stopping() keeps the destructor's join from being held up for 3 s.
      if (!PA_CONTEXT_IS_GOOD(s) || Clock::now() >= end || stopping()) break;
      // The state callback wakes us; the timeout only bounds a missed wake-up.
      std::unique_lock l(mutex_);
      cv_.wait_for(l, 50ms);
    }
    drop_context();
    return false;
  }

  // The callback is cleared before the unref, so the mainloop thread no longer calls back into
  // this object for this context.
  void drop_context() {
    if (!mainloop_) return;
    pa_threaded_mainloop_lock(mainloop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
  }

  void stop_stream() {
    if (!mainloop_ || !stream_) return;
    // A stream still being created cannot be disconnected yet (the server would keep an
    // orphaned sink input): let the creation finish first.
    auto end = Clock::now() + 3s;
    // Waits at most 3 s. After that the stream is disconnected whatever its state.
    while (stream_state() == PA_STREAM_CREATING && Clock::now() < end) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 20ms);
    }
    pa_threaded_mainloop_lock(mainloop_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(mainloop_);
  }

  // True once a newer play() has bumped generation_ or shutdown has begun.
  bool superseded(uint64_t gen) {
    std::lock_guard lock(mutex_);
    return generation_ != gen || stop_;
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  // Waits (polling the stream state between wake-ups) until done() holds, a newer request
  // arrives, or the limit passes.
  template <class Done>
  bool wait_stream(uint64_t gen, std::chrono::milliseconds limit, Done done) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      // done() is checked first, so a stream that became ready counts even when a newer request
      // arrived at the same moment.
      if (superseded(gen) || Clock::now() >= end || !PA_STREAM_IS_GOOD(stream_state())) return false;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 50ms);
    }
  }

  void play_pcm(const Pcm& pcm, uint64_t gen) {
    pa_threaded_mainloop_lock(mainloop_);
    // Each clip gets a stream with its own spec, so clips may differ in rate or channel count.
    stream_ = pa_stream_new(context_, "BrivonClips", &pcm.spec, nullptr);
    bool connected = false;
    if (stream_) {
      pa_stream_set_state_callback(stream_, on_stream_state, this);
      connected =
          pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    if (!connected) {
      stop_stream();
      return;
    }
    if (!wait_stream(gen, 3s, [this] { return stream_state() == PA_STREAM_READY; })) {
      // When superseded, the stream is left for the worker's next stop_stream() call in loop().
      if (!superseded(gen)) stop_stream();
      return;
    }

    {
      std::lock_guard lock(mutex_);
      // Cleared before the drain so a true left by an earlier clip cannot end this wait.
      drained_ = false;
    }
    pa_threaded_mainloop_lock(mainloop_);
    // The files are a fraction of a second: they fit the stream's buffer in one write.
    pa_stream_write(stream_, pcm.data.data(), pcm.data.size(), nullptr, 0, PA_SEEK_RELATIVE);
    pa_operation* op = pa_stream_drain(stream_, on_drained, this);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(mainloop_);

    // The limit is the clip's length plus 3 s; a 400 ms clip waits at most 3.4 s.
    wait_stream(gen, pcm.duration + 3s, [this] {
      std::lock_guard lock(mutex_);
      return drained_;
    });
    // A newer request stops this stream itself, cutting the sound short.
    if (!superseded(gen)) stop_stream();
  }

  // mutex_ and cv_ guard pending_, generation_, drained_ and stop_. Every wait in the class shares
  // cv_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  uint64_t generation_ = 0;
  bool drained_ = false;
  bool stop_ = false;

  // Touched by the worker thread only.
  std::map<std::string, Pcm> cache_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;

  std::thread worker_;  // last: starts once every member above exists
};

}  // namespace

// Decodes the embedded file on each call without the player's cache. It returns true only for a
// listed name whose file exists and decodes.
bool has_sound(const std::string& name) {
  const resources::EmbeddedFile* file = sound_file(name);
  return file != nullptr && read_wav(file->bytes).has_value();
}

std::unique_ptr<SoundPlayer> make_sound_player() { return std::make_unique<PulseSoundPlayer>(); }

}  // namespace platform
