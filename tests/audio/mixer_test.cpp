// The mixer against a scripted audio layer: gains, clamping, the log lines of failing
// sources, the end of the mixer when FFmpeg goes, and silence without a sound server.
#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "audio/gain.h"
#include "audio_test_support.h"

namespace {

using namespace std::chrono_literals;
using audio_test::LogFile;
using audio_test::MixerRun;
using platform::AudioDevice;
using platform::DataFlow;
using platform::SampleFormat;
using platform::StreamConfig;

// A stream of 10 ms buffers, each handed over once its last sample is taken, all silent but
// one that holds 1.0. Buffers `held_from` to `held_to` - 1 are held back and handed over
// together, as one buffer (as the PulseAudio layer does), once the last of them is taken: a
// stalled device. The stream tells where the marked buffer's first sample was taken: a
// buffer's length before the moment it went out, less the length of those after it in the
// same hand-over.
struct Marker {
  size_t index = 0;
  size_t held_from = 0, held_to = 0;
  std::atomic<audio_test::Clock::time_point> taken{};
  std::atomic<bool> sent{false};
};

// A device of the scripted layer: what it reports and how its stream behaves.
struct FakeDevice {
  AudioDevice device;
  StreamConfig config{2, 48000, SampleFormat::F32, ""};
  float value = 0.0f;         // every sample it delivers (f32 devices)
  std::string build_error;    // non-empty: building fails with this text
  std::string start_error;    // non-empty: starting fails with this text
  std::string running_error;  // non-empty: reported once after 200 ms, then nothing more
  // Set: the stream delivers as a device does (see Marker) instead of running ahead.
  std::shared_ptr<Marker> marker;
};

class FakeStream : public platform::AudioStream {
 public:
  FakeStream(FakeDevice d, platform::DataCallback on_data, platform::ErrorCallback on_error)
      : d_(std::move(d)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~FakeStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  common::Status start() override {
    if (!d_.start_error.empty()) return common::err(d_.start_error);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Delivers 10 ms buffers at the device's rate, 400 ms ahead of the clock (the mixer keeps
  // 500 ms), so that a busy machine starving this thread for a moment leaves no gap in the mix.
  void run() {
    if (d_.marker) return run_marker(*d_.marker);
    const auto start = audio_test::Clock::now() - 400ms;
    const size_t per_buffer = d_.config.sample_rate / 100;
    uint64_t sent = 0;
    while (!stop_) {
      const auto elapsed = std::chrono::duration<double>(audio_test::Clock::now() - start).count();
      if (!d_.running_error.empty() && elapsed > 0.22) {
        on_error_(d_.running_error);
        return;
      }
      while (sent + per_buffer <= elapsed * d_.config.sample_rate) {
        std::vector<float> buf(per_buffer * d_.config.channels, d_.value);
        on_data_(platform::AudioBuffer{SampleFormat::F32, buf.data(), buf.size()});
        sent += per_buffer;
      }
      std::this_thread::sleep_for(2ms);
    }
  }

  void run_marker(Marker& m) {
    const size_t per_buffer = d_.config.sample_rate / 100;
    auto next = audio_test::Clock::now();
    size_t held = 0;
    for (size_t k = 0; !stop_; ++k) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      if (k >= m.held_from && k + 1 < m.held_to) {
        ++held;
        continue;
      }
      const size_t first = k - held;
      std::vector<float> buf;
      for (size_t j = first; j <= k; ++j)
        buf.resize(buf.size() + per_buffer * d_.config.channels, j == m.index ? 1.0f : 0.0f);
      // Stamped as the buffer goes out: building it is not part of the device's timing.
      const auto now = audio_test::Clock::now();
      if (m.index >= first && m.index <= k) {
        m.taken.store(now - (k - m.index + 1) * 10ms);
        m.sent.store(true);
      }
      on_data_(platform::AudioBuffer{SampleFormat::F32, buf.data(), buf.size()});
      held = 0;
    }
  }

  FakeDevice d_;
  platform::DataCallback on_data_;
  platform::ErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeLayer : public platform::AudioInput {
 public:
  std::vector<FakeDevice> devices_;
  std::optional<std::string> default_output_id, default_input_id;
  std::vector<std::string>* opened = nullptr;  // ids of the streams built, in order

  std::optional<AudioDevice> default_output() override { return find(default_output_id); }
  std::optional<AudioDevice> default_input() override { return find(default_input_id); }
  common::Result<std::vector<AudioDevice>> devices() override {
    std::vector<AudioDevice> out;
    for (auto& d : devices_) out.push_back(d.device);
    return out;
  }
  common::Result<StreamConfig> default_config(const AudioDevice& device) override {
    return fake(device.id).config;
  }
  common::Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const AudioDevice& device, const StreamConfig&, platform::DataCallback on_data,
      platform::ErrorCallback on_error) override {
    const FakeDevice& d = fake(device.id);
    if (!d.build_error.empty()) return common::err(d.build_error);
    if (opened) opened->push_back(device.id);
    return std::unique_ptr<platform::AudioStream>(
        std::make_unique<FakeStream>(d, std::move(on_data), std::move(on_error)));
  }

 private:
  std::optional<AudioDevice> find(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return fake(*id).device;
  }
  const FakeDevice& fake(const std::string& id) {
    for (auto& d : devices_) {
      if (d.device.id == id) return d;
    }
    throw std::logic_error("unknown fake device " + id);
  }
};

FakeDevice speaker(float value) {
  FakeDevice d;
  d.device = {"out", "Altavoces", DataFlow::Render};
  d.value = value;
  return d;
}
FakeDevice microphone(float value, std::string id = "mic", std::string name = "Micrófono USB") {
  FakeDevice d;
  d.device = {std::move(id), std::move(name), DataFlow::Capture};
  d.config.channels = 1;
  d.value = value;
  return d;
}

audio::AudioInputFactory factory_of(std::function<void(FakeLayer&)> setup) {
  return [setup]() -> common::Result<std::unique_ptr<platform::AudioInput>> {
    auto layer = std::make_unique<FakeLayer>();
    setup(*layer);
    return std::unique_ptr<platform::AudioInput>(std::move(layer));
  };
}

// The most common sample value from 0.5 s to 1.5 s. (A starved fake source may leave a gap
// now and then; the mix proper is what most samples carry.)
float usual_sample(MixerRun& run) {
  EXPECT_TRUE(run.wait_frames(72000));
  std::map<float, size_t> seen;
  for (float v : run.samples(24000, 72000)) ++seen[v];
  auto best = seen.begin();
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return best == seen.end() ? std::nanf("") : best->first;
}

TEST(Mixer, AddsSourcesWithTheMicGainAndClamps) {
  struct Case {
    float system;
    float mic;
    uint32_t gain;
    float expected;
  };
  const std::vector<Case> cases{
      {0.0f, 0.6f, 0, 0.0f},      // gain 0: the mic is read but adds nothing
      {0.0f, 0.3f, 200, 0.6f},    // 200 doubles
      {0.0f, 0.75f, 200, 1.0f},   // and clamps
      {0.75f, 0.75f, 100, 1.0f},  // 1.5 before clamping
      {-0.75f, -0.75f, 100, -1.0f}, {0.25f, 0.5f, 100, 0.75f},
  };
  for (const auto& c : cases) {
    MixerRun run(true, true, "",
                 factory_of([&](FakeLayer& l) {
                   l.devices_ = {speaker(c.system), microphone(c.mic)};
                   l.default_output_id = "out";
                   l.default_input_id = "mic";
                 }),
                 std::nullopt, c.gain);
    EXPECT_EQ(usual_sample(run), c.expected)
        << "system " << c.system << " mic " << c.mic << " gain " << c.gain;
    EXPECT_LE(audio_test::peak(run.samples()), 1.0);
  }
}

TEST(Mixer, GainChangesTakeEffectWhileRunning) {
  MixerRun run(false, true, "", factory_of([](FakeLayer& l) {
                 l.devices_ = {microphone(0.5f)};
                 l.default_input_id = "mic";
               }));
  ASSERT_TRUE(run.wait_frames(24000));
  run.gain->set_percent(0);
  const uint64_t changed_at = run.frames();
  ASSERT_TRUE(run.wait_frames(changed_at + 24000));
  // Samples already queued for the pipe may still carry the old gain; later ones must not.
  auto after = run.samples(changed_at + 4800, changed_at + 24000);
  EXPECT_EQ(audio_test::peak(after), 0.0);
}

TEST(Mixer, NanFromADeviceBecomesSilence) {
  MixerRun run(true, false, "", factory_of([](FakeLayer& l) {
                 l.devices_ = {speaker(std::numeric_limits<float>::quiet_NaN())};
                 l.default_output_id = "out";
               }));
  ASSERT_TRUE(run.wait_frames(48000));
  for (float v : run.samples()) ASSERT_EQ(v, 0.0f);
}

// Each failing source logs its line and leaves the mix running in silence.
TEST(Mixer, FailingSourcesLogTheirLineAndMixSilence) {
  struct Case {
    std::function<void(FakeDevice&)> spoil;
    bool mic;
    std::string line;
  };
  const std::string gone = platform::kDeviceGoneText;
  // (A device's own format fails nothing: the layer converts it; pulse_test shows it.)
  const std::vector<Case> cases{
      {[&](FakeDevice& d) { d.build_error = gone; }, true, "[audio:micrófono] no se pudo abrir: " + gone},
      {[](FakeDevice& d) { d.start_error = platform::kDeviceGoneOnStartText; }, false,
       std::string("[audio:sistema] no se pudo iniciar: ") + platform::kDeviceGoneOnStartText},
      {[&](FakeDevice& d) { d.running_error = gone; }, true, "[audio:micrófono] error: " + gone},
  };
  for (const auto& c : cases) {
    LogFile log;
    MixerRun run(!c.mic, c.mic, "", factory_of([&](FakeLayer& l) {
      l.devices_ = {speaker(0.5f), microphone(0.5f)};
      c.spoil(l.devices_[c.mic ? 1 : 0]);
      l.default_output_id = "out";
      l.default_input_id = "mic";
    }));
    EXPECT_TRUE(log.wait_for(c.line)) << c.line << "\nlog:\n" << log.text();
    ASSERT_TRUE(run.wait_frames(48000));
    const uint64_t later = run.frames();
    ASSERT_TRUE(run.wait_frames(later + 24000)) << "the mix stopped after: " << c.line;
    EXPECT_EQ(audio_test::peak(run.samples(later)), 0.0) << c.line;
  }
}

TEST(Mixer, StreamFramesFollowTheClockFromItsStart) {
  const auto start = audio::MixClock::now();
  struct Case {
    audio::MixClock::duration at;
    uint64_t frames;
  };
  const std::vector<Case> cases{
      {-1ms, 0},      {0ns, 0},     {20833ns, 0},      {20834ns, 1},  // one frame lasts 20833.3 ns
      {10ms, 480},    {1s, 48000},  {3600s, 172800000},
  };
  for (const auto& c : cases) EXPECT_EQ(audio::frames_at(start, start + c.at), c.frames) << c.at.count() << " ns";
}

// Where a source's queue goes after arrivals: its newest sample at the stream's frame of the
// hand-over (`due_end`). The numbers are a running mix: 10 ms buffers of 480 frames, and the
// written stream trailing the clock by its lead of 2400 frames and part of a pass.
TEST(Mixer, PlacesArrivalsSoTheNewestSampleSitsAtItsHandOver) {
  struct Case {
    const char* what;
    bool first;
    uint64_t written, queued, due_end;
    audio::QueueFix fix;
  };
  const std::vector<Case> cases{
      {"first buffer ahead of the written end: silence before it", true, 0, 480, 3000, {2520, 0}},
      {"first buffer right at its place", true, 2000, 480, 2480, {}},
      {"first buffer partly written over already", true, 4800, 480, 5000, {0, 280}},
      {"first buffer wholly behind the written end", true, 4800, 480, 4000, {0, 480}},
      // 200 ms to 500 ms held back: 30 buffers arrive at 500 ms behind 300 ms of written silence.
      {"a stall's held-back buffers arriving at once", false, 21360, 14400, 24000, {0, 11760}},
      {"drift up to the tolerance is left alone", false, 21360, 3120, 24000, {}},
      {"drift past the tolerance is dropped", false, 21360, 3121, 24000, {0, 481}},
      {"a queue short of its place is left to the silence", false, 21360, 480, 24000, {}},
      {"a later source never gets silence put in front", false, 0, 480, 3000, {}},
      {"no more is dropped than is queued", false, 30000, 480, 24000, {0, 480}},
  };
  static_assert(audio::kPlaceToleranceFrames == 480);
  for (const auto& c : cases) {
    const auto fix = audio::place_arrivals(c.first, c.written, c.queued, c.due_end);
    EXPECT_EQ(fix.silence_frames, c.fix.silence_frames) << c.what;
    EXPECT_EQ(fix.drop_frames, c.fix.drop_frames) << c.what;
  }
}

// A source's samples go where the clock stood when they were taken, whatever the mixer's pass
// and its trail behind the clock: from the first buffer on, and after a stall whose held-back
// buffers come all at once (they would otherwise follow the silence that filled the stall).
// A flash and a beep made together rely on it. The rule itself is checked to the frame above;
// here the whole path runs on real threads, so the bound leaves room for a loaded machine
// delaying the fake device (a late hand-over moves its samples by as much) while a marker
// queued behind the stall's silence would land about 270 ms late.
TEST(Mixer, PutsASourcesSamplesAtTheMomentTheyWereTaken) {
  struct Case {
    const char* what;
    size_t index, held_from, held_to;
  };
  const std::vector<Case> cases{
      {"first buffer", 0, 0, 0},
      {"after a 300 ms stall", 47, 20, 50},
  };
  for (const auto& c : cases) {
    auto marker = std::make_shared<Marker>();
    marker->index = c.index;
    marker->held_from = c.held_from;
    marker->held_to = c.held_to;
    const auto clock_start = audio_test::Clock::now();
    MixerRun run(true, false, "", factory_of([marker](FakeLayer& l) {
                   l.devices_ = {speaker(0)};
                   l.devices_[0].marker = marker;
                   l.default_output_id = "out";
                 }),
                 clock_start);
    ASSERT_TRUE(run.wait_frames(48000)) << c.what;
    ASSERT_TRUE(marker->sent.load()) << c.what;
    const auto samples = run.samples();
    size_t first = 0;
    while (first < samples.size() && samples[first] == 0.0f) first += 2;
    ASSERT_LT(first, samples.size()) << c.what << ": the marked buffer never reached the mix";
    const double at_ms = 1000.0 * static_cast<double>(first / 2) / 48000.0;
    const double taken_ms =
        std::chrono::duration<double, std::milli>(marker->taken.load() - clock_start).count();
    EXPECT_NEAR(at_ms, taken_ms, 100.0) << c.what;
  }
}

TEST(Mixer, LogsTheStreamShapeOfEachSource) {
  LogFile log;
  MixerRun run(true, true, "", factory_of([](FakeLayer& l) {
                 auto mic = microphone(0.1f);
                 mic.config = {1, 44100, SampleFormat::F32, ""};
                 l.devices_ = {speaker(0.1f), mic};
                 l.default_output_id = "out";
                 l.default_input_id = "mic";
               }));
  EXPECT_TRUE(log.wait_for("[audio:sistema] 2 canales, 48000 Hz"));
  EXPECT_TRUE(log.wait_for("[audio:micrófono] 1 canales, 44100 Hz"));
}

TEST(Mixer, MicrophoneIsChosenByExactName) {
  struct Case {
    std::string wanted;
    std::string expected_id;
    bool logs;
  };
  const std::vector<Case> cases{
      {"Micrófono USB", "usb", false},
      {"micrófono usb", "builtin", true},  // letter case counts
      {"Auriculares", "builtin", true},
      {"", "builtin", false},
  };
  for (const auto& c : cases) {
    LogFile log;
    std::vector<std::string> opened;
    {
      MixerRun run(false, true, c.wanted, factory_of([&](FakeLayer& l) {
                     l.devices_ = {speaker(0), microphone(0, "builtin", "Micrófono interno"),
                                   microphone(0, "usb", "Micrófono USB")};
                     l.default_output_id = "out";
                     l.default_input_id = "builtin";
                     l.opened = &opened;
                   }));
      ASSERT_TRUE(run.wait_frames(4800));
    }
    EXPECT_EQ(opened, std::vector<std::string>{c.expected_id}) << c.wanted;
    const std::string line = "[audio:micrófono] «" + c.wanted + "» no está conectado → uso el predeterminado";
    EXPECT_EQ(log.count(line), c.logs ? 1u : 0u) << c.wanted;
  }
}

TEST(Mixer, EndsWhenTheReaderGoesAndClosesItsPipe) {
  MixerRun run(false, false, "");
  ASSERT_TRUE(run.wait_frames(4800));
  run.close_reader();
  EXPECT_TRUE(fixtures::wait_until([&] { return run.mixer_done(); }, 10s));
  EXPECT_FALSE(run.stop_requested());
  EXPECT_TRUE(run.pipe_closed());
}

TEST(Mixer, StopEndsTheMixerAndClosesItsPipe) {
  MixerRun run(true, true, "", factory_of([](FakeLayer& l) {
                 l.devices_ = {speaker(0.1f), microphone(0.1f)};
                 l.default_output_id = "out";
                 l.default_input_id = "mic";
               }));
  ASSERT_TRUE(run.wait_frames(4800));
  run.stop();
  EXPECT_TRUE(run.mixer_done());
  EXPECT_TRUE(run.pipe_closed());
}

}  // namespace
