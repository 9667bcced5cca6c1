// bench_voice [runs=5]
//
// Voice command latency: from the push-to-talk key's release to the cleaned transcript handed
// to the service, with the real whisper-cli (the program's whisper folder) on a generated model
// of the real base model's shape, against whisper-cli alone on the same WAV with the same
// arguments, run alternately in the same invocation. The take is espeak-ng speech delivered by
// a stand-in microphone at 22.05 kHz, so the rate change, speech check and WAV are measured too.
// Prints the medians and the ratio; the goal is within 1.1× whisper-cli alone plus 100 ms.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/subprocess.h"
#include "support/bench_stats.h"
#include "voice/speech.h"
#include "voice/voice.h"
#include "voice_test_support.h"

using bench::Clock;
using bench::median;
using bench::ms_since;
using namespace std::chrono_literals;

namespace {

// Notes when the transcript reaches the service.
class TimedEvents : public voice_test::FakeEvents {
 public:
  common::Result<voice::VoiceReply> send_voice_command(const std::string& text,
                                                       const std::string& language) override {
    {
      std::lock_guard l(lock);
      sent_at.push_back(Clock::now());
    }
    return FakeEvents::send_voice_command(text, language);
  }
  std::vector<Clock::time_point> sent_at;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string whisper_dir = fixtures::binary_dir() + "/src/app/whisper";
  if (!std::filesystem::exists(whisper_dir + "/whisper-cli")) {
    std::fprintf(stderr, "whisper-cli is not built: run scripts/setup\n");
    return 1;
  }
  const std::string dir = fixtures::make_temp_dir("bench_voice");
  const std::string run = dir + "/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::unsetenv("BRIVON_WHISPER");
  const std::string phrase = "cambia la categoría a Minecraft";
  auto made =
      fixtures::run({"/usr/bin/python3", fixtures::source_dir() + "/tools/whisper_model/make_model.py",
                     dir + "/ggml-base.bin", phrase, "--shape", "base"});
  if (made.status != 0) {
    std::fprintf(stderr, "model generator failed: %s\n", made.err.c_str());
    return 1;
  }
  const auto take = voice_test::spoken(dir, phrase);
  const double take_secs = static_cast<double>(take.samples.size()) / take.rate;

  TimedEvents events;
  events.reply = {{"ok", true}, {"kind", "category"}, {"value", "Minecraft"}};
  voice::Voice v(dir, whisper_dir, events);
  v.set_recorder([&take](std::string, std::shared_ptr<std::atomic<bool>> stop,
                         std::promise<std::optional<std::string>> started,
                         std::promise<voice::RecordedTake> out) {
    started.set_value(std::nullopt);
    while (!stop->load()) std::this_thread::sleep_for(20ms);
    out.set_value({take.samples, take.rate});
  });

  // The reference: the same WAV and arguments, whisper-cli alone.
  const auto samples16 = voice::convert_to_16k(take.samples, take.rate);
  const std::string wav = dir + "/reference.wav";
  fixtures::write_file(wav, voice::wav_bytes(samples16));
  platform::SpawnOptions alone;
  alone.argv = voice::whisper_args(whisper_dir + "/whisper-cli", dir + "/ggml-base.bin", wav, false,
                                   voice::whisper_threads(std::thread::hardware_concurrency()),
                                   voice::voice_prompt(false, {}));
  alone.pipe_stdout = true;
  alone.below_normal_priority = true;

  std::vector<double> program_ms, alone_ms;
  for (int i = 0; i < runs; ++i) {
    const size_t before = events.sent_at.size();
    v.press({"es", "", true, true});
    while (!v.status().listening) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::duration<double>(take_secs));
    const auto released = Clock::now();
    v.release();
    while (true) {
      {
        std::lock_guard l(events.lock);
        if (events.sent_at.size() > before) break;
      }
      if (Clock::now() - released > 60s) {
        std::fprintf(stderr, "no transcript reached the service (last: %s)\n",
                     v.status().last ? v.status().last->text.c_str() : "-");
        return 1;
      }
      std::this_thread::sleep_for(1ms);
    }
    {
      std::lock_guard l(events.lock);
      program_ms.push_back(
          std::chrono::duration<double, std::milli>(events.sent_at.back() - released).count());
    }
    while (v.status().thinking) std::this_thread::sleep_for(5ms);

    const auto t0 = Clock::now();
    auto out = platform::run_collect(alone);
    alone_ms.push_back(ms_since(t0));
    if (!out || out->out.find("Minecraft") == std::string::npos) {
      std::fprintf(stderr, "whisper-cli alone failed\n");
      return 1;
    }
  }
  const double p = median(program_ms), a = median(alone_ms);
  std::printf("take %.2f s, %d runs, base-shaped model, %u whisper threads\n", take_secs, runs,
              voice::whisper_threads(std::thread::hardware_concurrency()));
  std::printf("key release -> text to the service: median %.0f ms\n", p);
  std::printf("whisper-cli alone on the same WAV:   median %.0f ms\n", a);
  std::printf("ratio %.3f; overhead %.0f ms; goal (<= 1.1 x alone + 100 ms = %.0f ms): %s\n", p / a, p - a,
              1.1 * a + 100, p <= 1.1 * a + 100 ? "met" : "missed");
  return 0;
}
