// Measures how far the sound of a recorded clip sits from its picture: the real engine records
// a private Xvfb screen with the system sound of a private PulseAudio; a white flash and a beep
// start together a few times per recording; the clip cut from the buffer is then read back and
// each beep's start is compared with its flash's first frame. It prints the figures; with a
// limit it also fails (exit 3) when the mean offset is further than that from zero, which is
// how the test suite runs it.
//
//   audio_av_offset [recordings=3] [flashes=4] [limit_ms]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_app.h"
#include "diag/log.h"
#include "engine/clip_cut.h"
#include "engine/encoders.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"

// Last: Xlib's macros (Status, None, ...) would clash with the program's headers.
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

// Plays silence into sink "s" without a break, so the beep's way to the sink is only what the
// stream has buffered (which it reports), and flashes the screen just before writing a beep.
class FlashAndBeep {
 public:
  FlashAndBeep() {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_ = pa_simple_new(nullptr, "av-offset", PA_STREAM_PLAYBACK, "s", "beep", &spec, nullptr, &attr, &error);
    if (!pa_) throw std::runtime_error(std::string("pa_simple_new: ") + pa_strerror(error));
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("XOpenDisplay");
    paint(false);
    thread_ = std::thread([this] { run(); });
  }
  ~FlashAndBeep() {
    stop_ = true;
    thread_.join();
    pa_simple_free(pa_);
    XCloseDisplay(dpy_);
  }
  // Asks for one flash and beep; returns the player's latency at that moment (seconds).
  double fire() {
    fired_ = false;
    want_ = true;
    while (!fired_) std::this_thread::sleep_for(1ms);
    return latency_;
  }

 private:
  void paint(bool white) {
    const int screen = DefaultScreen(dpy_);
    XSetWindowBackground(dpy_, RootWindow(dpy_, screen),
                         white ? WhitePixel(dpy_, screen) : BlackPixel(dpy_, screen));
    XClearWindow(dpy_, RootWindow(dpy_, screen));
    XSync(dpy_, False);
  }

  void run() {
    constexpr int kChunk = kRate / 100;  // 10 ms
    std::vector<float> silence(2 * kChunk, 0.0f);
    int beep_left = 0;  // chunks of beep still to play
    int white_left = 0;
    uint64_t n = 0;
    while (!stop_) {
      if (want_) {
        int error = 0;
        const pa_usec_t lat = pa_simple_get_latency(pa_, &error);
        paint(true);
        latency_ = static_cast<double>(lat) / 1e6;
        beep_left = 30;   // 300 ms
        white_left = 50;  // 500 ms
        n = 0;
        want_ = false;
        fired_ = true;
      }
      std::vector<float> chunk = silence;
      if (beep_left > 0) {
        for (int i = 0; i < kChunk; ++i, ++n) {
          const float v = static_cast<float>(
              0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / kRate));
          chunk[2 * i] = chunk[2 * i + 1] = v;
        }
        --beep_left;
      }
      if (white_left > 0 && --white_left == 0) paint(false);
      int error = 0;
      if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) return;
    }
  }

  pa_simple* pa_ = nullptr;
  Display* dpy_ = nullptr;
  std::atomic<bool> stop_{false}, want_{false}, fired_{false};
  std::atomic<double> latency_{0};
  std::thread thread_;
};

// "pts_time:T" lines followed by "key=value" lines, as the metadata filters print them.
std::vector<std::pair<double, double>> read_metadata(const std::string& path, const std::string& key) {
  std::vector<std::pair<double, double>> out;
  std::ifstream f(path);
  double t = 0;
  for (std::string line; std::getline(f, line);) {
    if (auto at = line.find("pts_time:"); at != std::string::npos) t = std::stod(line.substr(at + 9));
    if (line.rfind(key + "=", 0) == 0) {
      const std::string v = line.substr(key.size() + 1);
      out.emplace_back(t, v == "-inf" ? -1000.0 : std::stod(v));
    }
  }
  return out;
}

// Times at which `series` crosses above `high` after having been below `low`.
std::vector<double> onsets(const std::vector<std::pair<double, double>>& series, double low, double high) {
  std::vector<double> out;
  bool armed = false;
  for (const auto& [t, v] : series) {
    if (v < low) armed = true;
    if (armed && v > high) {
      out.push_back(t);
      armed = false;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int recordings = argc > 1 ? std::atoi(argv[1]) : 3;
  const int flashes = argc > 2 ? std::atoi(argv[2]) : 4;
  const double limit_ms = argc > 3 ? std::atof(argv[3]) : 0;
  fixtures::Xvfb xvfb(640, 360);
  fixtures::PulseServer pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "PulseAudio did not start\n");
    return 1;
  }
  const std::string dir = fixtures::make_temp_dir("av-offset");
  diag::init_log(dir + "/logs");

  std::vector<double> all;
  for (int r = 0; r < recordings; ++r) {
    auto app = std::make_shared<testing_support::FakeApp>();
    auto* engine = &app->make_engine(dir + "/buffer" + std::to_string(r), dir + "/clips", 30);
    engine->set_ffmpeg("ffmpeg");
    app->raw_state().settings.fps = 30;
    app->raw_state().settings.system_audio = true;
    app->raw_state().settings.mic = false;
    app->raw_state().settings.show_cursor = false;
    engine->remember_encoder(0, engine::kEncoderX264);
    std::vector<double> latencies;
    {
      FlashAndBeep fb;
      app->start_engine_now();
      if (!engine->is_running()) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
      }
      std::this_thread::sleep_for(5s);
      for (int i = 0; i < flashes; ++i) {
        latencies.push_back(fb.fire());
        std::this_thread::sleep_for(2s);
      }
      std::this_thread::sleep_for(1s);
    }
    auto clip = engine->cut_clip(static_cast<uint32_t>(2 * flashes + 4));
    engine->engine_stop();
    if (!clip) {
      std::fprintf(stderr, "cut failed: %s\n", clip.error().c_str());
      return 1;
    }
    const std::string vfile = dir + "/v.txt", afile = dir + "/a.txt";
    auto res = fixtures::run({"ffmpeg", "-hide_banner", "-nostats", "-i", clip->path, "-filter_complex",
                              "[0:v]signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=" + vfile +
                                  "[vo];[0:a]pan=mono|c0=c0,asetnsamples=n=48,astats=metadata=1:reset=1,"
                                  "ametadata=print:key=lavfi.astats.Overall.Peak_level:file=" +
                                  afile + "[ao]",
                              "-map", "[vo]", "-map", "[ao]", "-f", "null", "-"});
    if (res.status != 0) {
      std::fprintf(stderr, "analysis failed:\n%s\n", res.err.c_str());
      return 1;
    }
    const auto video = onsets(read_metadata(vfile, "lavfi.signalstats.YAVG"), 64, 128);
    const auto audio = onsets(read_metadata(afile, "lavfi.astats.Overall.Peak_level"), -40, -12);
    std::printf("recording %d: %zu flashes and %zu beeps found in %s\n", r + 1, video.size(), audio.size(),
                clip->file_name.c_str());
    // The clip holds the last flashes; pair each flash with the beep nearest to it.
    const size_t first_latency = latencies.size() - std::min(latencies.size(), video.size());
    for (size_t i = 0; i < video.size(); ++i) {
      double best = 1e9;
      for (double a : audio) {
        if (std::fabs(a - video[i]) < std::fabs(best)) best = a - video[i];
      }
      if (best > 1e8) continue;
      const double latency = latencies[std::min(first_latency + i, latencies.size() - 1)];
      const double offset = best - latency;
      all.push_back(offset);
      std::printf(
          "  flash at %7.3f s: beep %+7.1f ms after it, player latency %5.1f ms -> sound %+7.1f ms %s\n",
          video[i], best * 1000, latency * 1000, offset * 1000, offset >= 0 ? "late" : "early");
    }
  }
  if (all.empty()) {
    std::fprintf(stderr, "no flash/beep pairs found\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  std::printf(
      "sound against picture over %zu pairs: mean %+.1f ms, min %+.1f ms, max %+.1f ms "
      "(positive: sound late; picture resolution 33 ms at 30 fps)\n",
      all.size(), 1000 * sum / static_cast<double>(all.size()), 1000 * all.front(), 1000 * all.back());
  std::filesystem::remove_all(dir);
  const double mean_ms = 1000 * sum / static_cast<double>(all.size());
  if (limit_ms > 0 && std::fabs(mean_ms) > limit_ms) {
    std::printf("sound and picture are %.1f ms apart: more than the %.0f ms allowed\n", mean_ms, limit_ms);
    return 3;
  }
  return 0;
}
