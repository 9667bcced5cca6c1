// The push-to-talk microphone: the data callbacks' mixing and cap, the device choice and the
// refusals, on a made-up audio input layer; then the whole take on a private PulseAudio whose
// virtual microphone plays espeak-ng speech.
#include "voice/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Runs the recorder once against `input`: its start report, and the device it opened.
std::pair<std::optional<std::string>, std::string> open_once(FakeInput input, const std::string& mic) {
  auto shared = std::make_shared<FakeInput>(std::move(input));
  // The recorder opens a layer of its own: a spy copy tells which device it chose.
  std::string opened;
  auto recorder = voice::audio_input_recorder(
      [shared, &opened]() -> common::Result<std::unique_ptr<platform::AudioInput>> {
        struct Spy : FakeInput {
          std::string* out;
          common::Result<std::unique_ptr<platform::AudioStream>> build_input_stream(
              const platform::AudioDevice& d, const platform::StreamConfig& c, platform::DataCallback a,
              platform::ErrorCallback b) override {
            *out = d.name;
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
  return {report.get(), opened};
}

TEST(VoiceRecorder, DeviceChoiceAndRefusals) {
  FakeInput base;
  base.inputs = {{"a", "Headset", platform::DataFlow::Capture},
                 {"b", "USB Mic", platform::DataFlow::Capture}};
  base.default_in = base.inputs[0];

  auto [ok, named] = open_once(base, "USB Mic");
  EXPECT_FALSE(ok.has_value());
  EXPECT_EQ(named, "USB Mic");
  auto [ok2, fallback] = open_once(base, "Gone Mic");
  EXPECT_FALSE(ok2.has_value()) << "a missing name records from the default input without a message";
  EXPECT_EQ(fallback, "Headset");

  FakeInput none = base;
  none.default_in.reset();
  EXPECT_EQ(open_once(none, "").first, "no hay ningún micrófono");
  FakeInput zero_rate = base;
  zero_rate.config.sample_rate = 0;
  EXPECT_EQ(open_once(zero_rate, "").first, "no se pudo usar el micrófono");
  FakeInput u8 = base;
  u8.config.format = platform::SampleFormat::U8;
  EXPECT_EQ(open_once(u8, "").first, "formato de micrófono no soportado (U8)");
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
