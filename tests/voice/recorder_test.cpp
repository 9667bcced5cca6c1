// The push-to-talk microphone: the data callbacks' mixing and cap, the device choice and the
// refusals, on a made-up audio input layer; then the whole take on a private PulseAudio whose
// virtual microphone plays espeak-ng speech.
#include "voice/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <thread>

#include "voice/speech.h"
#include "voice_test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(VoiceCallbacks, MixDownScaleAndCap) {
  voice::TakeBuffer b;
  const int16_t i16[] = {16384, -16384, 8192, 8192, 16384};  // two frames and a leftover sample
  voice::voice_callback_i16(b, 100, 2, i16);
  EXPECT_EQ(b.samples, (std::vector<float>{0.0f, 0.25f, 0.5f}));

  b.samples.clear();
  const int32_t i32[] = {1073741824, 536870912};
  voice::voice_callback_i32(b, 100, 0, i32);  // a channel count of 0 counts as 1
  EXPECT_EQ(b.samples, (std::vector<float>{0.5f, 0.25f}));

  b.samples.assign(99, 0.0f);
  const float f32[] = {0.1f, 0.2f, 0.3f};
  voice::voice_callback_f32(b, 100, 1, f32);
  EXPECT_EQ(b.samples.size(), 102u) << "below the cap a whole call is taken";
  voice::voice_callback_f32(b, 100, 1, f32);
  EXPECT_EQ(b.samples.size(), 102u) << "past the cap nothing is";
}

// An audio layer with the devices and formats a test gives it; streams deliver nothing.
class FakeInput : public platform::AudioInput {
 public:
  std::vector<platform::AudioDevice> inputs;
  std::optional<platform::AudioDevice> default_in;
  platform::StreamConfig config{2, 48000, platform::SampleFormat::F32, ""};

  std::optional<platform::AudioDevice> default_output() override { return std::nullopt; }
  std::optional<platform::AudioDevice> default_input() override { return default_in; }
  common::Result<std::vector<platform::AudioDevice>> devices() override { return inputs; }
  common::Result<platform::StreamConfig> default_config(const platform::AudioDevice&) override {
    return config;
  }
  common::Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
      const platform::AudioDevice&, const platform::StreamConfig&, platform::DataCallback,
      platform::ErrorCallback) override {
    struct Stream : platform::AudioStream {
      common::Status start() override { return {}; }
    };
    return std::unique_ptr<platform::AudioStream>(std::make_unique<Stream>());
  }
};

struct Opened {
  std::optional<std::string> report;  // the start report
  std::string device;                 // the device the stream was built on
  std::string format;                 // the sample format the stream was asked for
};

// Runs the recorder once against `input`.
Opened open_once(FakeInput input, const std::string& mic) {
  auto shared = std::make_shared<FakeInput>(std::move(input));
  // The recorder opens a layer of its own: a spy copy tells which device it chose, and how.
  Opened opened;
  auto recorder = voice::audio_input_recorder(
      [shared, &opened]() -> common::Result<std::unique_ptr<platform::AudioInput>> {
        struct Spy : FakeInput {
          Opened* out;
          common::Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
              const platform::AudioDevice& d, const platform::StreamConfig& c, platform::DataCallback a,
              platform::ErrorCallback b) override {
            out->device = d.name;
            out->format = platform::sample_format_name(c.format, c.format_name);
            return FakeInput::build_input_stream(d, c, std::move(a), std::move(b));
          }
        };
        auto spy = std::make_unique<Spy>();
        static_cast<FakeInput&>(*spy) = *shared;
        spy->out = &opened;
        return std::unique_ptr<platform::AudioInput>(std::move(spy));
      });
  auto stop = std::make_shared<std::atomic<bool>>(true);
  std::promise<std::optional<std::string>> started;
  std::promise<voice::RecordedTake> take;
  auto report = started.get_future();
  recorder(mic, stop, std::move(started), std::move(take));
  opened.report = report.get();
  return opened;
}

TEST(VoiceRecorder, DeviceChoiceAndRefusals) {
  FakeInput base;
  base.inputs = {{"a", "Headset", platform::DataFlow::Capture},
                 {"b", "USB Mic", platform::DataFlow::Capture}};
  base.default_in = base.inputs[0];

  auto named = open_once(base, "USB Mic");
  EXPECT_FALSE(named.report.has_value());
  EXPECT_EQ(named.device, "USB Mic");
  auto fallback = open_once(base, "Gone Mic");
  EXPECT_FALSE(fallback.report.has_value()) << "a missing name records from the default input without a message";
  EXPECT_EQ(fallback.device, "Headset");

  FakeInput none = base;
  none.default_in.reset();
  EXPECT_EQ(open_once(none, "").report, "no hay ningún micrófono");
  FakeInput zero_rate = base;
  zero_rate.config.sample_rate = 0;
  EXPECT_EQ(open_once(zero_rate, "").report, "no se pudo usar el micrófono");

  // The formats the callbacks read are asked for as they are; any other is asked for as
  // floats, which the layer converts to, so no microphone is refused for its format.
  using F = platform::SampleFormat;
  for (auto [own, asked] : {std::pair{F::I16, "I16"}, std::pair{F::I32, "I32"}, std::pair{F::F32, "F32"},
                            std::pair{F::U8, "F32"}, std::pair{F::I24, "F32"}, std::pair{F::F64, "F32"}}) {
    FakeInput device = base;
    device.config.format = own;
    auto opened = open_once(device, "");
    EXPECT_FALSE(opened.report.has_value()) << *opened.report;
    EXPECT_EQ(opened.format, asked) << platform::sample_format_name(own);
  }
}

// Microphones whose own format the callbacks do not read (24-bit, 8-bit) on a private
// PulseAudio: the take arrives as floats at the device's rate with the tone's true level.
TEST(PushToTalkPulse, MicrophonesOfOtherFormatsAreRecordedAtTheirLevel) {
  fixtures::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  const std::string dir = fixtures::make_temp_dir("voice_formats");
  struct Case {
    const char* format;
    uint32_t rate;
    int channels;
  };
  for (const Case& c : {Case{"s24le", 48000, 2}, Case{"u8", 22050, 1}}) {
    SCOPED_TRACE(c.format);
    const std::string sink = std::string("in_") + c.format, source = std::string("mic_") + c.format;
    const std::string spec[] = {"format=" + std::string(c.format), "rate=" + std::to_string(c.rate),
                                "channels=" + std::to_string(c.channels)};
    ASSERT_EQ(pulse.pactl({"load-module", "module-null-sink", "sink_name=" + sink, spec[0], spec[1], spec[2]}).status,
              0);
    ASSERT_EQ(pulse
                  .pactl({"load-module", "module-remap-source", "master=" + sink + ".monitor",
                          "source_name=" + source, spec[0], spec[1], spec[2],
                          std::string("source_properties=device.description=Mic_") + c.format})
                  .status,
              0);
    const std::string wav = dir + "/tone_" + c.format + ".wav";
    ASSERT_EQ(fixtures::run({"sox", "-n", "-r", std::to_string(c.rate), "-c", std::to_string(c.channels), wav,
                             "synth", "1", "sine", "440", "vol", "0.5"})
                  .status,
              0);

    auto recorder = voice::audio_input_recorder(platform::open_audio_input);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<std::optional<std::string>> started;
    std::promise<voice::RecordedTake> take;
    auto report = started.get_future();
    auto taken = take.get_future();
    std::thread recording(recorder, std::string("Mic_") + c.format, stop, std::move(started), std::move(take));
    ASSERT_EQ(report.wait_for(10s), std::future_status::ready);
    const auto error = report.get();
    if (error) {
      stop->store(true);
      recording.join();
      FAIL() << *error;
    }
    const auto played = fixtures::run({"paplay", "-d", sink, wav}, pulse.env());
    stop->store(true);
    recording.join();
    ASSERT_EQ(played.status, 0) << played.err;
    const voice::RecordedTake got = taken.get();
    EXPECT_EQ(got.sample_rate, c.rate);
    EXPECT_GE(got.samples.size(), c.rate / 2) << "the second of tone did not arrive";
    float peak = 0.0f;
    for (float v : got.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.03f);
  }
}

TEST(PushToTalkPulse, HeldKeyRecordsTheMicrophoneAndTheSpeechReachesWhisper) {
  fixtures::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  // A 44.1 kHz mono 16-bit microphone: a null sink whose monitor is remapped into a source
  // that is not a monitor, so the layer lists it as an input.
  ASSERT_EQ(pulse
                .pactl({"load-module", "module-null-sink", "sink_name=talk", "format=s16le", "rate=44100",
                        "channels=1"})
                .status,
            0);
  ASSERT_EQ(pulse
                .pactl({"load-module", "module-remap-source", "master=talk.monitor", "source_name=mic",
                        "source_properties=device.description=TestMic"})
                .status,
            0);

  const std::string dir = fixtures::make_temp_dir("voice_ptt");
  const std::string run = dir + "/run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  fixtures::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", run);
  env.set("BRIVON_WHISPER", fixtures::source_dir() + "/tools/whisper_standin/whisper-cli");
  env.set("STANDIN_WAV", dir + "/heard.wav");
  fixtures::write_file(dir + "/out", " cambia la categoría a Minecraft");
  env.set("STANDIN_OUT", dir + "/out");
  fixtures::write_file(dir + "/ggml-base.bin", "model");
  fixtures::run({"espeak-ng", "-v", "es", "-w", dir + "/say.wav", "cambia la categoría a Minecraft"});

  voice_test::FakeEvents events;
  events.reply = {{"ok", true}, {"kind", "category"}, {"value", "Minecraft"}};
  voice::Voice v(dir, dir, events);
  v.set_recorder(voice::audio_input_recorder(platform::open_audio_input));

  // A tap shorter than 0.4 s is dropped without a sound.
  v.press({"es", "TestMic", true, true});
  ASSERT_TRUE(fixtures::wait_until([&] { return v.status().listening; }, 30s));
  v.release();
  ASSERT_TRUE(fixtures::wait_until([&] { return !v.is_recording(); }, 30s));

  v.press({"es", "TestMic", true, true});
  ASSERT_TRUE(fixtures::wait_until([&] { return v.status().listening; }, 30s));
  std::this_thread::sleep_for(300ms);
  fixtures::run({"paplay", "-d", "talk", dir + "/say.wav"});
  std::this_thread::sleep_for(300ms);
  v.release();
  ASSERT_TRUE(fixtures::wait_until([&] { return v.status().last.has_value(); }, 30s));

  EXPECT_EQ(v.status().last->text, "Categoría: Minecraft");
  const auto heard = voice_test::read_wav(dir + "/heard.wav");
  EXPECT_EQ(heard.rate, 16000u);
  EXPECT_TRUE(voice::has_speech(heard.samples)) << "the microphone's speech did not reach whisper-cli";
  std::lock_guard l(events.lock);
  EXPECT_EQ(events.sounds, (std::vector<std::string>{"Speech On.wav", "Speech On.wav", "Speech Off.wav",
                                                     "Speech Sleep.wav"}));
  EXPECT_EQ(events.sent, std::vector<std::string>{"cambia la categoría a Minecraft | es"});
}

}  // namespace
