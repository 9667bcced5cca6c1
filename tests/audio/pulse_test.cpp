// The mixer and the microphone list on a private PulseAudio server: real sinks, monitors and
// sources, tones played with paplay/pacat, and real FFmpeg reading the mix.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <regex>

#include "audio/mic_list.h"
#include "audio_test_support.h"
#include "platform/subprocess.h"

namespace {

using namespace std::chrono_literals;
using audio_test::channel;
using audio_test::LogFile;
using audio_test::MixerRun;
using audio_test::tone_amplitude;

const std::string kGoneLine = std::string("error: ") + platform::kDeviceGoneText;

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_.ok()) << "private PulseAudio did not start";
    dir_ = fixtures::make_temp_dir("audio-pulse");
  }
  void TearDown() override {
    for (pid_t pid : players_) fixtures::stop_process(pid, 200ms);
    std::filesystem::remove_all(dir_);
  }

  // Loads a module; returns its index.
  std::string load(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = pulse_.pactl(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string index = r.out;
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
  }
  void pactl(const std::vector<std::string>& args) {
    auto r = pulse_.pactl(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A microphone: a source of its own (not a monitor) that plays whatever goes into sink
  // `<name>_in`.
  void add_mic(const std::string& name, const std::string& description,
               const std::string& format = "float32le") {
    load({"module-null-sink", "sink_name=" + name + "_in", "rate=48000", "channels=2"});
    load({"module-remap-source", "master=" + name + "_in.monitor", "source_name=" + name, "format=" + format,
          "source_properties=device.description=\"" + escape(description) + "\""});
  }
  void play_tone(const std::string& sink, double freq, double amp, double seconds = 30) {
    const std::string wav = dir_ + "/tone-" + std::to_string(players_.size()) + ".wav";
    audio_test::write_tone_wav(wav, freq, amp, seconds);
    players_.push_back(fixtures::start_background({"paplay", "-d", sink, wav}, pulse_.env()));
  }

  fixtures::PulseServer pulse_;
  std::string dir_;
  std::vector<pid_t> players_;

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == ' ') out += '\\';
      out += c;
    }
    return out;
  }
};

// Waits until the last 0.2 s of the mix carry `freq` at about `amp` on both sides.
bool wait_for_tone(MixerRun& run, double freq, double amp, double tolerance = 0.02,
                   std::chrono::milliseconds limit = 15s) {
  return fixtures::wait_until(
      [&] {
        const uint64_t end = run.frames();
        if (end < 9600) return false;
        const auto s = run.samples(end - 9600, end);
        return std::fabs(tone_amplitude(channel(s, 0), freq) - amp) < tolerance &&
               std::fabs(tone_amplitude(channel(s, 1), freq) - amp) < tolerance;
      },
      limit);
}

TEST_F(PulseTest, MicListIsTheInputSourcesWithTheDefaultMarked) {
  add_mic("uno", "Mic Uno");
  add_mic("dos", "Mic Dos");
  pactl({"set-default-source", "dos"});
  using Mics = std::vector<std::pair<std::string, bool>>;
  auto names = [] {
    Mics out;
    for (const auto& m : audio::list_microphones()) out.emplace_back(m.name, m.is_default);
    return out;
  };
  // Monitors (the sinks' loopbacks) are not microphones.
  EXPECT_EQ(names(), (Mics{{"Mic Uno", false}, {"Mic Dos", true}}));
  pactl({"set-default-source", "s.monitor"});
  EXPECT_EQ(names(), (Mics{{"Mic Uno", false}, {"Mic Dos", false}}));
}

TEST_F(PulseTest, SystemSoundReachesTheMixAndSilenceOtherwise) {
  LogFile log;
  MixerRun run(true, false, "");
  ASSERT_TRUE(run.wait_frames(48000));
  EXPECT_EQ(audio_test::peak(run.samples()), 0.0) << "sound before anything plays";
  EXPECT_TRUE(log.wait_for("[audio:sistema] 2 canales, 48000 Hz")) << log.text();
  play_tone("s", 1000, 0.5);
  EXPECT_TRUE(wait_for_tone(run, 1000, 0.5));
}

// The mix through real FFmpeg into an AAC segment, as the capture records it. FFmpeg stops
// after three seconds of sound; the mixer then ends on its own when its next write fails.
TEST_F(PulseTest, SegmentRecordedByFfmpegCarriesTheTone) {
  struct Case {
    bool tone;
    double min_db;
    double max_db;
  };
  // A 0.5 sine peaks at -6.0 dB; AAC may overshoot a little where the tone starts.
  for (const Case& c : {Case{true, -7.5, -3.0}, Case{false, -200, -80}}) {
    const char* name = c.tone ? "tone" : "silence";
    if (c.tone) play_tone("s", 1000, 0.5);
    const std::string seg = dir_ + "/" + name + ".ts";
    platform::SpawnOptions opts;
    opts.argv = {"ffmpeg", "-hide_banner", "-nostats", "-y", "-f",   "f32le", "-ar", "48000",  "-ac", "2",
                 "-i",     "pipe:0",       "-t",       "3",  "-c:a", "aac",   "-f",  "mpegts", seg};
    opts.pipe_stdin = true;
    auto child = platform::spawn(opts);
    ASSERT_TRUE(child) << child.error();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread mixer([in = child.value()->take_stdin(), stop, done]() mutable {
      audio::audio_mixer_thread(std::move(in), true, false, "", stop, nullptr);
      done->store(true);
    });
    const bool ended_alone = fixtures::wait_until([&] { return done->load(); }, 60s);
    stop->store(true);
    mixer.join();
    EXPECT_TRUE(ended_alone) << name << ": the mixer kept writing to an FFmpeg that had ended";
    auto status = child.value()->wait_for(30s);
    ASSERT_TRUE(status && status->success())
        << name << ": " << (status ? status->text() : "ffmpeg did not end");

    auto vd = fixtures::run(
        {"ffmpeg", "-hide_banner", "-nostats", "-i", seg, "-af", "volumedetect", "-f", "null", "-"});
    ASSERT_EQ(vd.status, 0) << name << ":\n" << vd.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(vd.err, m, std::regex("max_volume: (-?[0-9.]+|-inf) dB"))) << vd.err;
    const double db = m[1] == "-inf" ? -1000 : std::stod(m[1]);
    EXPECT_GE(db, c.min_db) << name;
    EXPECT_LE(db, c.max_db) << name;
    // Three seconds of sound whatever the source sent (an idle sink's monitor sends nothing).
    auto probe =
        fixtures::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", seg});
    EXPECT_NEAR(std::stod(probe.out), 3.0, 0.3) << name;
    for (pid_t pid : players_) fixtures::stop_process(pid, 200ms);
    players_.clear();
  }
}

TEST_F(PulseTest, MicrophoneIsMixedWithItsGain) {
  struct Case {
    uint32_t gain;
    double amplitude;  // of the 1 kHz tone in the mix
    bool clamped;
  };
  add_mic("mic", "Micrófono de prueba");
  play_tone("mic_in", 1000, 0.75);
  for (const Case& c : {Case{0, 0.0, false}, Case{100, 0.75, false}, Case{200, 0.0, true}}) {
    MixerRun run(false, true, "Micrófono de prueba", platform::open_audio_input, std::nullopt, c.gain);
    if (!c.clamped) {
      ASSERT_TRUE(run.wait_frames(96000));
      if (c.gain == 0) {
        EXPECT_EQ(audio_test::peak(run.samples()), 0.0);
      } else {
        EXPECT_TRUE(wait_for_tone(run, 1000, c.amplitude)) << "gain " << c.gain;
      }
      continue;
    }
    // 0.75 × 2 clamps: a flat-topped wave pinned at ±1.0 for about half of every period.
    EXPECT_TRUE(fixtures::wait_until(
        [&] {
          const uint64_t end = run.frames();
          if (end < 9600) return false;
          const auto s = run.samples(end - 9600, end);
          size_t pinned = 0;
          for (float v : s) pinned += std::fabs(v) == 1.0f;
          return audio_test::peak(s) == 1.0 && pinned > s.size() * 0.4;
        },
        15s));
  }
}

// Devices record in formats the capture callbacks do not read (24-bit and 8-bit microphones
// are common): the sound server converts them to floats, and the microphone is mixed as any.
TEST_F(PulseTest, MicrophoneOfAnotherSampleFormatIsMixed) {
  for (const char* format : {"s24le", "u8"}) {
    SCOPED_TRACE(format);
    const std::string name = std::string("fmt_") + format;
    add_mic(name, "Micro " + std::string(format), format);
    play_tone(name + "_in", 1000, 0.5);
    LogFile log;
    MixerRun run(false, true, "Micro " + std::string(format));
    EXPECT_TRUE(wait_for_tone(run, 1000, 0.5)) << log.text();
  }
}

// The output the issue names: 32-bit integers, 96 kHz, six channels in PulseAudio's own
// order (front-left, front-left-of-center, front-center, front-right, ...).
TEST_F(PulseTest, SixChannelInt32At96kHzSourceIsConverted) {
  load({"module-null-sink", "sink_name=six", "format=s32le", "rate=96000", "channels=6"});
  pactl({"set-default-sink", "six"});
  const std::string raw = dir_ + "/six.raw";
  {
    FILE* f = std::fopen(raw.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 96000 * 30; ++i) {
      const double t = i / 96000.0;
      const int32_t fl = static_cast<int32_t>(0.5 * 2147483647.0 * std::sin(2 * std::numbers::pi * 1000 * t));
      const int32_t fr =
          static_cast<int32_t>(0.25 * 2147483647.0 * std::sin(2 * std::numbers::pi * 3000 * t));
      const int32_t junk =
          static_cast<int32_t>(0.9 * 2147483647.0 * std::sin(2 * std::numbers::pi * 5000 * t));
      const int32_t frame[6] = {fl, junk, junk, fr, junk, junk};
      std::fwrite(frame, sizeof frame, 1, f);
    }
    std::fclose(f);
  }
  LogFile log;
  MixerRun run(true, false, "");
  players_.push_back(fixtures::start_background(
      {"pacat", "--playback", "-d", "six", "--format=s32le", "--rate=96000", "--channels=6",
       "--channel-map=front-left,front-left-of-center,front-center,front-right,front-right-of-center,rear-"
       "center",
       "--raw", raw},
      pulse_.env()));
  EXPECT_TRUE(log.wait_for("[audio:sistema] 6 canales, 96000 Hz")) << log.text();
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        const uint64_t end = run.frames();
        if (end < 9600) return false;
        const auto s = run.samples(end - 9600, end);
        return std::fabs(tone_amplitude(channel(s, 0), 1000) - 0.5) < 0.01 &&
               std::fabs(tone_amplitude(channel(s, 1), 3000) - 0.25) < 0.01;
      },
      15s));
  const uint64_t end = run.frames();
  const auto s = run.samples(end - 9600, end);
  EXPECT_LT(tone_amplitude(channel(s, 0), 5000), 0.002);
  EXPECT_LT(tone_amplitude(channel(s, 1), 5000), 0.002);
  EXPECT_LT(tone_amplitude(channel(s, 0), 3000), 0.002);
  EXPECT_LT(tone_amplitude(channel(s, 1), 1000), 0.002);
}

TEST_F(PulseTest, UnknownMicrophoneNameFallsBackToTheDefault) {
  add_mic("otro", "Otro micro");
  add_mic("main", "Micro principal");
  pactl({"set-default-source", "main"});
  play_tone("main_in", 1000, 0.5);
  LogFile log;
  MixerRun run(false, true, "otro micro");  // differs only in letter case
  EXPECT_TRUE(log.wait_for("[audio:micrófono] «otro micro» no está conectado → uso el predeterminado"))
      << log.text();
  EXPECT_TRUE(wait_for_tone(run, 1000, 0.5));
}

TEST_F(PulseTest, SourceThatVanishesDoesNotStopTheMix) {
  add_mic("mic", "Micro USB");
  const std::string remap = load({"module-remap-source", "master=mic_in.monitor", "source_name=usb2",
                                  "source_properties=device.description=\"Micro\\ que\\ se\\ va\""});
  play_tone("s", 1000, 0.25);
  play_tone("mic_in", 3000, 0.25);
  LogFile log;
  MixerRun run(true, true, "Micro que se va");
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        const uint64_t end = run.frames();
        if (end < 9600) return false;
        const auto s = run.samples(end - 9600, end);
        return tone_amplitude(channel(s, 0), 1000) > 0.23 && tone_amplitude(channel(s, 0), 3000) > 0.23;
      },
      15s))
      << "both sources never reached the mix";
  pactl({"unload-module", remap});
  EXPECT_TRUE(log.wait_for("[audio:micrófono] " + kGoneLine)) << log.text();
  const uint64_t after = run.frames();
  // The mix goes on, with the system sound alone.
  EXPECT_TRUE(fixtures::wait_until(
      [&] {
        const uint64_t end = run.frames();
        if (end < after + 48000) return false;
        const auto s = run.samples(end - 9600, end);
        return std::fabs(tone_amplitude(channel(s, 0), 1000) - 0.25) < 0.01 &&
               tone_amplitude(channel(s, 0), 3000) < 0.002;
      },
      20s))
      << "the mix stopped with its source, or the source never left it";
}

TEST_F(PulseTest, SoundServerThatDiesDoesNotStopTheMix) {
  play_tone("s", 1000, 0.25);
  LogFile log;
  MixerRun run(true, false, "");
  ASSERT_TRUE(wait_for_tone(run, 1000, 0.25));
  ::kill(pulse_.pid(), SIGKILL);
  EXPECT_TRUE(log.wait_for("[audio:sistema] " + kGoneLine)) << log.text();
  const uint64_t after = run.frames();
  ASSERT_TRUE(run.wait_frames(after + 48000)) << "the mix stopped with the server";
  EXPECT_TRUE(fixtures::wait_until(
      [&] {
        const uint64_t end = run.frames();
        return audio_test::peak(run.samples(end - 9600, end)) == 0.0;
      },
      10s));
}

// Both sources live and playing: the written stream follows the clock, not the sources.
TEST_F(PulseTest, MixerWrites48000FramesPerSecondOverTenSeconds) {
  add_mic("mic", "Micro");
  pactl({"set-default-source", "mic"});
  play_tone("s", 1000, 0.25);
  play_tone("mic_in", 3000, 0.25);
  const auto created = audio_test::Clock::now();  // the mixer's own start instant comes later
  MixerRun run(true, true, "");
  std::this_thread::sleep_for(10s);
  const auto arrivals = run.arrivals();
  ASSERT_GT(arrivals.size(), 100u);
  const auto t0 = arrivals.front().at;
  const auto t_end = arrivals.back().at;
  // d: frames received minus frames due since t0. The mixer writes by the clock, so a pass
  // on time sits at the same d however long the run; a late pass (busy machine, slow reader)
  // only lowers d. The highest d near the start and near the end must therefore agree, and a
  // pace other than 48000 frames/s would pull them apart.
  double never_ahead = -1e18, head = -1e18, tail = -1e18;
  for (const auto& a : arrivals) {
    const double since_created = std::chrono::duration<double>(a.at - created).count();
    never_ahead = std::max(never_ahead, static_cast<double>(a.frames) - since_created * 48000.0);
    const double t = std::chrono::duration<double>(a.at - t0).count();
    const double d = static_cast<double>(a.frames) - t * 48000.0;
    if (a.at < t0 + 2s) head = std::max(head, d);
    if (a.at > t_end - 2s) tail = std::max(tail, d);
  }
  const double secs = std::chrono::duration<double>(t_end - t0).count();
  std::printf("mixer pace over %.2f s (%zu writes): %.1f frames/s; end against start %+.0f frames\n", secs,
              arrivals.size(), 48000.0 + (tail - head) / (secs - 2.0), tail - head);
  EXPECT_GT(secs, 9.0);
  EXPECT_LE(never_ahead, 0.0) << "the stream ran ahead of the clock";
  // The frame arithmetic itself is checked exactly in the mixer's tests; here the bound only has
  // to hold against a loaded machine starving the mixer or the reader for a whole 2 s window,
  // while a pace 1.5 % off (720 frames/s) already moves the end 5760 frames over the 8 s.
  EXPECT_LT(std::fabs(tail - head), 4800.0);
}

TEST(NoSoundServer, VideoKeepsSilentAudioAndTheLogSaysSoOnce) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  const std::string dir = fixtures::make_temp_dir("no-pulse");
  setenv("PULSE_SERVER", ("unix:" + dir + "/nothing-here").c_str(), 1);
  LogFile log;
  for (int i = 0; i < 2; ++i) {
    MixerRun run(true, true, "");
    ASSERT_TRUE(run.wait_frames(48000));
    EXPECT_EQ(audio_test::peak(run.samples()), 0.0);
  }
  EXPECT_EQ(log.count("no hay servidor de sonido"), 1u) << log.text();
  EXPECT_TRUE(audio::list_microphones().empty());
  if (old)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
  std::filesystem::remove_all(dir);
}

}  // namespace
