// bench_soak [minutes=20] [kill_every_s=120] [WIDTHxHEIGHT=1280x720]
//
// Endurance of the recording half under crashing FFmpegs: the capture (run loop and watchdog,
// x264, 30 fps, sound from the mixer) records a moving screen (ffplay showing a test pattern
// on a private Xvfb); every `kill_every_s` its FFmpeg gets SIGKILL, and a 30 s save follows,
// alternately at once (while the capture restarts) and after the restart has settled. Every
// clip is checked as a user would: it decodes without an error, and the length the
// notification shows (the measured duration, rounded) matches ffprobe's within a second.
// Prints one line per round and a summary; exits 1 when any round failed. Not a ctest test.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/capture.h"
#include "engine/clip_cut.h"
#include "engine/clip_entry.h"
#include "engine/encoders.h"
#include "engine/segments.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Config {
  int minutes = 20;
  int kill_every = 120;
  int width = 1280, height = 720;
};

// Decoder complaints about the file; the null muxer's lines concern the check's own output.
std::string decode_errors(const std::string& file) {
  auto r = fixtures::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
  std::string out;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("[null @ ")) out += line + "; ";
  return out + (r.status == 0 ? "" : "exit " + std::to_string(r.status));
}

std::optional<double> ffprobe_secs(const std::string& file) {
  auto r = fixtures::run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file});
  try {
    return std::stod(r.out);
  } catch (...) {
    return std::nullopt;
  }
}

// The capture of one engine start, with the threads it owns.
class Capture {
 public:
  Capture(const std::string& dir, const platform::ScreenArea& area) {
    run_.ffmpeg = "ffmpeg";
    run_.buffer_dir = dir + "/buffer";
    run_.area = area;
    run_.fps = 30;
    run_.bitrate_kbps = engine::video_bitrate_kbps("high", 30);
    run_.system_audio = false;  // no sound server here: the mixer writes paced silence
    run_.mic = false;
    run_.encoder = engine::kEncoderX264;
    run_.stop = std::make_shared<std::atomic<bool>>(false);
    run_.reprobe = std::make_shared<std::atomic<bool>>(false);
    run_.status = std::make_shared<engine::StatusCell>();
    run_.child = std::make_shared<engine::ChildSlot>();
    run_.probe_child = std::make_shared<engine::ChildSlot>();
    run_.clip_lock = std::make_shared<std::mutex>();
    fs::create_directories(run_.buffer_dir);

    engine::WatchdogContext dog;
    dog.buffer_dir = run_.buffer_dir;
    dog.stop = run_.stop;
    dog.reprobe = run_.reprobe;
    dog.child = run_.child;
    dog.clip_lock = run_.clip_lock;
    dog.clip_secs = std::make_shared<std::atomic<uint32_t>>(30);
    dog.plan_max_secs = std::make_shared<std::atomic<uint32_t>>(0);
    threads_.emplace_back(engine::capture_run_loop, run_);
    threads_.emplace_back(engine::capture_watchdog, dog);
  }
  ~Capture() {
    run_.stop->store(true);
    for (auto* slot : {run_.child.get(), run_.probe_child.get()}) {
      std::lock_guard lock(slot->lock);
      if (slot->child) {
        slot->child->kill();
        slot->child->wait();
        slot->child.reset();
      }
    }
    for (auto& t : threads_) t.join();
    engine::empty_buffer(run_.buffer_dir);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The running FFmpeg's process id, if one runs.
  std::optional<int> ffmpeg_pid() {
    std::lock_guard lock(run_.child->lock);
    if (!run_.child->child) return std::nullopt;
    return run_.child->child->pid();
  }
  engine::CutSource source(const std::string& clips) const {
    engine::CutSource s;
    s.buffer_dir = run_.buffer_dir;
    s.clips_dir = clips;
    s.clip_lock = run_.clip_lock.get();
    s.clip_secs = 30;
    return s;
  }
  size_t segments() const { return engine::list_segments(run_.buffer_dir, "seg_").size(); }

 private:
  engine::CaptureRunContext run_;
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  Config c;
  if (argc > 1) c.minutes = std::max(1, std::atoi(argv[1]));
  if (argc > 2) c.kill_every = std::max(20, std::atoi(argv[2]));
  if (argc > 3) std::sscanf(argv[3], "%dx%d", &c.width, &c.height);

  fixtures::Xvfb x(c.width, c.height);
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  pid_t player = fixtures::start_background(
      {"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-f",
       "lavfi", "-i", "testsrc2=size=" + size + ":rate=30"},
      {"DISPLAY=" + x.display()});
  const std::string root = fixtures::make_temp_dir("bench-soak");
  const std::string clips = root + "/clips", thumbs = root + "/thumbs";
  std::printf("soak: %d min, FFmpeg SIGKILL every %d s and a 30 s save after each, %s@30 x264, %s\n",
              c.minutes, c.kill_every, size.c_str(), root.c_str());
  std::fflush(stdout);

  int rounds = 0, failed = 0;
  double worst = 0;
  {
    Capture capture(root, platform::ScreenArea{0, 0, c.width, c.height});
    const auto end = Clock::now() + std::chrono::minutes(c.minutes);
    auto next_kill = Clock::now() + std::chrono::seconds(c.kill_every);
    while (next_kill + 15s <= end) {
      std::this_thread::sleep_until(next_kill);
      next_kill += std::chrono::seconds(c.kill_every);
      rounds++;
      auto pid = capture.ffmpeg_pid();
      if (pid) ::kill(*pid, SIGKILL);
      // Odd rounds save at once, during the restart; even ones once it has settled.
      const bool at_once = rounds % 2 == 1;
      std::this_thread::sleep_for(at_once ? 1s : 10s);

      const size_t buffered = capture.segments();
      auto clip = engine::cut_clip(capture.source(clips), 30);
      if (!clip) {
        failed++;
        std::printf("round %2d: kill %s, save %s: FAILED: %s\n", rounds, pid ? "sent" : "(no FFmpeg)",
                    at_once ? "at once" : "after 10 s", clip.error().c_str());
        std::fflush(stdout);
        continue;
      }
      const auto entry = engine::enrich_clip_entry_with("ffmpeg", thumbs, {}, *clip);
      // What the notification shows: the measured duration rounded, else the cut's seconds.
      const long shown = entry.duration ? std::lround(*entry.duration) : static_cast<long>(entry.seconds);
      const auto probed = ffprobe_secs(entry.path);
      const std::string errors = decode_errors(entry.path);
      const double off = probed ? std::fabs(static_cast<double>(shown) - *probed) : 99;
      worst = std::max(worst, off);
      const bool ok = errors.empty() && probed && off <= 1.0;
      if (!ok) failed++;
      std::printf(
          "round %2d: kill %s, save %-10s: %2zu segments, clip %2u s, notification %2ld s, ffprobe %6.2f "
          "s%s, "
          "decode %s -> %s\n",
          rounds, pid ? "sent" : "(none)", at_once ? "at once" : "after 10 s", buffered, entry.seconds, shown,
          probed.value_or(-1),
          engine::clip_shorter_than_asked(*clip, capture.source(clips), 30) ? " (short)" : "",
          errors.empty() ? "clean" : errors.c_str(), ok ? "ok" : "FAILED");
      std::fflush(stdout);
    }
  }
  fixtures::stop_process(player);
  std::printf("soak: %d rounds, %d failed, largest notification/ffprobe gap %.2f s\n", rounds, failed, worst);
  if (failed == 0) fs::remove_all(root);
  return failed == 0 ? 0 : 1;
}
