// The capture with the real FFmpeg on a private Xvfb: the buffer of 2-second segments, the
// status, restarts after a killed or stalled FFmpeg, the buffer bound, stops that arrive
// during a probe, and no FFmpeg left behind by a killed program.
#include "engine/capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/fake_app.h"
#include "engine/clip_cut.h"
#include "engine/encoders.h"
#include "engine/engine.h"
#include "engine/probe.h"
#include "engine_test_support.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeApp;
using Clock = std::chrono::steady_clock;

struct Rig {
  fixtures::Xvfb x;  // first in, last out: the engine's FFmpeg needs it to the end
  std::string dir = fixtures::make_temp_dir("capture");
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Engine* engine = nullptr;

  explicit Rig(int width = 640, int height = 480) : x(width, height) {
    engine = &app->make_engine(dir + "/buffer", dir + "/clips", 30);
    engine->set_ffmpeg("ffmpeg");
    
    auto& s = app->raw_state().settings;
    s.fps = 30;
    s.system_audio = true;  // whatever the machine's sound server does, the mixer keeps pace
    s.mic = false;
  }
  ~Rig() { engine->engine_stop(); }

  void store_encoder(uint8_t id, uint32_t monitor) { engine->remember_encoder(monitor, id); }
  EngineStatus status() { return engine->raw_status(); }
  std::string buffer() const { return engine->buffer_dir(); }
  std::vector<pid_t> capture_processes() const { return engine_test::processes(buffer() + "/seg_"); }
  std::vector<uint64_t> segments() const { return engine_test::segment_indexes(buffer()); }
  std::string segment(uint64_t i) const {
    char name[32];
    std::snprintf(name, sizeof name, "/seg_%06llu.ts", static_cast<unsigned long long>(i));
    return buffer() + name;
  }
  bool wait_for_segment(uint64_t i, std::chrono::seconds limit = 40s) const {
    return fixtures::wait_until([&] { return std::filesystem::exists(segment(i)); }, limit);
  }
};

std::string cmdline(pid_t pid) { return fixtures::proc_cmdline(pid); }

std::optional<pid_t> single(const std::vector<pid_t>& pids) {
  if (pids.size() != 1) return std::nullopt;
  return pids[0];
}

// What decoding the file reports. Lines of the null muxer are left out: they speak of this
// check's own output (a sound frame's stamp one sample early at a segment join, as FFmpeg's
// concat rounds the joins), not of the file.
std::string decode_errors(const std::string& file) {
  auto r = fixtures::run({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
  std::string out;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("[null @ ")) out += line + "\n";
  return out + (r.status == 0 ? "" : "exit " + std::to_string(r.status));
}

nlohmann::json ffprobe(const std::string& file) {
  auto r =
      fixtures::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height",
                     "-show_entries", "format=duration", "-of", "json", file});
  EXPECT_EQ(r.status, 0) << r.err;
  return nlohmann::json::parse(r.out, nullptr, false);
}

TEST(Capture, FillsTheBufferWithTwoSecondSegmentsAndReportsStatus) {
  const mode_t umask_before = ::umask(022);
  struct UmaskGuard {
    mode_t old;
    ~UmaskGuard() { ::umask(old); }
  } umask_guard{umask_before};
  Rig r;
  // A failed start first: a later successful one clears its text.
  r.engine->set_ffmpeg(r.dir + "/missing-ffmpeg");
  r.app->start_engine_now();
  ASSERT_TRUE(r.status().last_error);
  r.engine->set_ffmpeg("ffmpeg");
  r.store_encoder(kEncoderX264, 0);
  r.app->clear();

  r.app->start_engine_now();
  EXPECT_EQ(r.app->event_names(), (std::vector<std::string>{"status-changed", "status-changed"}));
  auto st = r.status();
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.starting);
  EXPECT_FALSE(st.last_error);

  ASSERT_TRUE(r.wait_for_segment(3));
  auto first = r.engine->status();
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.encoder, "CPU (x264)");
  EXPECT_EQ(first.max_secs, 30u);
  // The figures grow with the recording: wait for the next segment's worth rather than for the
  // clock, which a starved FFmpeg lags behind.
  auto later = first;
  EXPECT_TRUE(fixtures::wait_until(
      [&] {
        later = r.engine->status();
        return later.recording_secs >= first.recording_secs + 2 && later.buffered_secs >= first.buffered_secs + 2;
      },
      40s))
      << later.recording_secs << " s recorded, " << later.buffered_secs << " s buffered";
  EXPECT_GE(later.recording_secs, 6u);

  EXPECT_TRUE(std::filesystem::exists(r.buffer() + "/seg_000000.ts"));
  // The screen's last minutes are the user's alone: the buffer folder is private whatever the
  // umask, and FFmpeg gets its output as an explicit local file.
  EXPECT_EQ(std::filesystem::status(r.buffer()).permissions(), std::filesystem::perms::owner_all);
  // and so are the segments, should they be copied out of it (the test runs with umask 022).
  for (uint64_t i : {0, 1})
    EXPECT_EQ(std::filesystem::status(r.segment(i)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << i;
  auto capture = single(r.capture_processes());
  ASSERT_TRUE(capture);
  EXPECT_TRUE(cmdline(*capture).ends_with(" file:" + r.buffer() + "/seg_%06d.ts ")) << cmdline(*capture);
  for (uint64_t i : {1, 2}) {
    auto info = ffprobe(r.segment(i));
    std::set<std::string> codecs;
    for (const auto& s : info["streams"])
      codecs.insert(s["codec_type"].get<std::string>() + ":" + s["codec_name"].get<std::string>());
    EXPECT_EQ(codecs, (std::set<std::string>{"video:h264", "audio:aac"})) << i;
    const double secs = std::stod(info["format"]["duration"].get<std::string>());
    EXPECT_NEAR(secs, 2.0, 0.1) << i;
  }

  r.engine->engine_stop();
  EXPECT_TRUE(r.capture_processes().empty());
  EXPECT_FALSE(r.engine->is_running());
  EXPECT_EQ(r.engine->status().recording_secs, 0u);
}

TEST(Capture, SilentSoundSourcesDoNotHoldTheVideoBack) {
  // A null sink's monitor delivers nothing while nothing plays: the mixer pads with silence,
  // so FFmpeg never waits for its sound input and segments keep their pace.
  fixtures::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  Rig r;
  r.app->raw_state().settings.mic = true;  // the default source is the silent monitor too
  r.store_encoder(kEncoderX264, 0);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(1));
  const auto first = Clock::now();
  ASSERT_TRUE(r.wait_for_segment(6, 30s));
  EXPECT_LT(Clock::now() - first, 20s);  // 10 s of recording; a held-back video takes far longer
  auto info = ffprobe(r.segment(4));
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.1);
  EXPECT_TRUE(log.lines_since(mark, "sin cerrarse").empty());
}

TEST(Capture, KilledFfmpegIsRestartedAfterThePauseWithNumberingContinued) {
  Rig r;
  r.store_encoder(kEncoderX264, 0);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(2));
  auto victim = single(r.capture_processes());
  ASSERT_TRUE(victim);
  ::kill(*victim, SIGKILL);
  const auto killed_at = Clock::now();
  // Not fixtures::process_alive: it would reap the engine's own child.
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        auto pids = r.capture_processes();
        return std::find(pids.begin(), pids.end(), *victim) == pids.end();
      },
      5s));
  std::optional<pid_t> next;
  ASSERT_TRUE(
      fixtures::wait_until([&] { return (next = single(r.capture_processes())) && *next != *victim; }, 20s));
  EXPECT_GE(Clock::now() - killed_at, 1800ms);
  // Numbering goes on after what the killed FFmpeg left: its last segment, mended before
  // anything could join it (whole packets only), or gone when nothing of it was whole.
  const std::string cmd = cmdline(*next);
  const size_t at = cmd.find("-segment_start_number ");
  ASSERT_NE(at, std::string::npos) << cmd;
  const uint64_t start = std::stoull(cmd.substr(at + 22));
  ASSERT_GE(start, 2u);
  ASSERT_TRUE(std::filesystem::exists(r.segment(start - 1)));
  EXPECT_EQ(std::filesystem::file_size(r.segment(start - 1)) % 188, 0u);
  EXPECT_EQ(decode_errors(r.segment(start - 1)), "");
  ASSERT_TRUE(r.wait_for_segment(start + 1));
  // On a badly overloaded machine the restarted FFmpeg may be slow enough to be taken for a
  // stalled one later on; only the first end matters here.
  auto ends = log.lines_since(mark, "ffmpeg terminó");
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0], "[ffmpeg] ffmpeg terminó: signal: 9 (SIGKILL)");
  EXPECT_TRUE(r.engine->is_running());
}

// A stall with no other encoder to go to: the buffer survives and the restarted FFmpeg numbers
// on after it, so the next clip still holds what was recorded before the stall.
TEST(Capture, StalledFfmpegIsRestartedByTheWatchdogWithTheFallback) {
  Rig r;
  r.store_encoder(kEncoderX264, 0);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(2));
  auto victim = single(r.capture_processes());
  ASSERT_TRUE(victim);
  ::kill(*victim, SIGSTOP);
  const auto stopped_at = Clock::now();
  std::this_thread::sleep_for(300ms);
  const uint64_t open_at_stall = r.segments().back();

  const std::string fallback = "[ffmpeg] no hay otro codificador; se sigue con CPU (x264)";
  ASSERT_TRUE(fixtures::wait_until([&] { return !log.lines_since(mark, fallback).empty(); }, 60s));
  EXPECT_GE(Clock::now() - stopped_at, 15s);
  std::vector<std::string> engine_lines;
  for (const auto& l : log.lines_since(mark, "[ffmpeg] "))
    if (l.find("lleva más de") != std::string::npos || l.find("terminó") != std::string::npos ||
        l.find("codificador") != std::string::npos || l.find("probar") != std::string::npos)
      engine_lines.push_back(l);
  ASSERT_EQ(engine_lines.size(), 3u);
  EXPECT_TRUE(engine_lines[0].starts_with("[ffmpeg] el segmento "));
  EXPECT_TRUE(engine_lines[0].ends_with(" lleva más de 15 s sin cerrarse: reinicio la captura"));
  EXPECT_EQ(engine_lines[1], "[ffmpeg] ffmpeg terminó: signal: 9 (SIGKILL)");
  EXPECT_EQ(engine_lines[2], fallback);

  std::optional<pid_t> next;
  ASSERT_TRUE(
      fixtures::wait_until([&] { return (next = single(r.capture_processes())) && *next != *victim; }, 20s));
  const std::string cmd = cmdline(*next);
  // The segment open at the stall was kept up to its last whole packet (numbering goes on
  // after it) or dropped when nothing of it was whole (its number is used again).
  const bool kept = std::filesystem::exists(r.segment(open_at_stall));
  const uint64_t start = kept ? open_at_stall + 1 : open_at_stall;
  EXPECT_NE(cmd.find("-segment_start_number " + std::to_string(start) + " "), std::string::npos) << cmd;
  if (kept) {
    EXPECT_EQ(decode_errors(r.segment(open_at_stall)), "");
  }
  EXPECT_TRUE(std::filesystem::exists(r.segment(0)));
  ASSERT_TRUE(r.wait_for_segment(start + 1));
  EXPECT_EQ(r.segments().front(), 0u);
  EXPECT_EQ(r.status().encoder, kEncoderX264);
  EXPECT_TRUE(r.engine->is_running());
}

// A stall after which another encoder passes the probe: segments of two encoders cannot be
// joined, so the buffer is emptied, but only when no cut holds the clip lock.
TEST(Capture, ChangeOfEncoderEmptiesTheBufferOutsideACut) {
  Rig r;
  const std::string sample = r.dir + "/sample.ts";
  auto made = fixtures::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc2=size=160x120:rate=30", "-t", "2", "-c:v", "libx264", "-preset",
                             "ultrafast", "-f", "mpegts", sample});
  ASSERT_EQ(made.status, 0) << made.err;
  // A stand-in FFmpeg: it lists its encoders; as the capture it writes a finished segment and
  // opens the next, then freezes; as the probe it passes.
  r.engine->set_ffmpeg(engine_test::write_program(
      r.dir, "two-encoder-ffmpeg",
      "#!/usr/bin/python3\nimport shutil, sys, time\na = sys.argv[1:]\n"
      "if '-encoders' in a:\n    print(' ------\\n V....D libx264  x264')\n    sys.exit(0)\n"
      "pattern = a[-1].removeprefix('file:')\n"
      "if '-segment_start_number' in a:\n"
      "    n = int(a[a.index('-segment_start_number') + 1])\n"
      "    shutil.copy('" +
          sample +
          "', pattern % n)\n"
          "    open(pattern % (n + 1), 'wb').close()\n"
          "    time.sleep(120)\n"
          "for i in range(2):\n    open(pattern % i, 'wb').close()\n"));
  r.store_encoder(3, 0);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(1));

  auto cut = r.engine->hold_cuts();  // a clip cut is reading the buffer
  ASSERT_TRUE(fixtures::wait_until([&] { return !log.lines_since(mark, "terminó").empty(); }, 40s));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(std::filesystem::exists(r.segment(0)));
  EXPECT_TRUE(log.lines_since(mark, "cambio de codificador").empty());

  cut.unlock();
  const std::string change = "[ffmpeg] cambio de codificador: NVIDIA NVENC (vía RAM) \u2192 CPU (x264)";
  ASSERT_TRUE(fixtures::wait_until([&] { return !log.lines_since(mark, change).empty(); }, 20s));
  EXPECT_EQ(r.status().encoder, kEncoderX264);
  std::optional<pid_t> next;
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        for (pid_t p : engine_test::processes(r.engine->ffmpeg()))
          if (cmdline(p).find("-segment_start_number ") != std::string::npos) return (next = p).has_value();
        return false;
      },
      20s));
  EXPECT_NE(cmdline(*next).find("-segment_start_number 0 "), std::string::npos) << cmdline(*next);
  r.engine->engine_stop();
}

// An FFmpeg killed while the screen moves: the next clip decodes without an error and tells
// what it really lasts, shorter than asked.
TEST(Capture, ClipAfterAKilledFfmpegDecodesCleanlyAndTellsItsLength) {
  Rig r;
  pid_t player =
      fixtures::start_background({"ffplay", "-hide_banner", "-loglevel", "error", "-an", "-noborder", "-left",
                                  "0", "-top", "0", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30"},
                                 {"DISPLAY=" + r.x.display()});
  struct PlayerGuard {
    pid_t pid;
    ~PlayerGuard() { fixtures::stop_process(pid); }
  } player_guard{player};
  r.store_encoder(kEncoderX264, 0);
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(3));
  // Into segment 3, with some of it on disk.
  ASSERT_TRUE(fixtures::wait_until([&] { return std::filesystem::file_size(r.segment(3)) > 0; }, 40s));
  auto victim = single(r.capture_processes());
  ASSERT_TRUE(victim);
  ::kill(*victim, SIGKILL);
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        auto pids = r.capture_processes();
        return !pids.empty() && pids[0] != *victim;
      },
      20s));
  const uint64_t restart_at = r.segments().back();
  ASSERT_TRUE(r.wait_for_segment(restart_at + 3));

  auto clip = r.engine->cut_clip(30);
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(decode_errors(clip->path), "");
  auto info = ffprobe(clip->path);
  const double secs = std::stod(info["format"]["duration"].get<std::string>());
  EXPECT_NEAR(clip->seconds, secs, 1.0);
  EXPECT_GT(secs, 9.0);
  EXPECT_EQ(r.engine->seconds_asked_when_short(*clip, 30), 30u);
}

TEST(Capture, BufferStaysWithinTheBoundOfTheLongestClip) {
  Rig r;
  r.store_encoder(kEncoderX264, 0);
  r.engine->set_clip_secs(2);  // 1 segment per 2 s + 3 = 4 segments
  r.app->start_engine_now();
  size_t most = 0;
  auto watch_until = [&](uint64_t index) {
    return fixtures::wait_until(
        [&] {
          auto segs = r.segments();
          most = std::max(most, segs.size());
          return !segs.empty() && segs.back() >= index;
        },
        60s);
  };
  ASSERT_TRUE(watch_until(8));
  // Trimmed once a second: a segment that has just opened may be there until the next tick.
  EXPECT_LE(most, 6u);  // and an FFmpeg starved by a loaded machine can close two in one tick
  ASSERT_TRUE(fixtures::wait_until([&] { return r.segments().size() == 4; }, 10s));
  EXPECT_GT(r.segments().front(), 0u);

  // The seconds ready to save are what the buffer holds, not the time since the start: a
  // longer clip length does not fill the trimmed buffer at once. Four segments, one of them
  // open (one more may close meanwhile).
  r.engine->set_clip_secs(60);
  const auto raised = r.engine->status();
  EXPECT_EQ(raised.max_secs, 60u);
  EXPECT_GE(raised.recording_secs, 16u);
  EXPECT_GE(raised.buffered_secs, 4u);
  EXPECT_LE(raised.buffered_secs, 8u);
  r.engine->set_clip_secs(2);

  r.engine->set_plan_max_secs(6);  // now the plan's clip is the longest: 6 segments
  most = 0;
  const uint64_t now = r.segments().back();
  ASSERT_TRUE(watch_until(now + 4));
  EXPECT_LE(most, 8u);
  EXPECT_GE(r.segments().size(), 6u);
}

// A pause takes what was recorded off the disk, but never from under a cut that is reading it;
// the caller does not wait for that cut.
TEST(Capture, StopEmptiesTheBufferOnceARunningCutHasFinished) {
  Rig r;
  r.store_encoder(kEncoderX264, 0);
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(2));
  {
    auto cut = r.engine->hold_cuts();  // a cut is reading the buffer
    r.engine->engine_stop();
    EXPECT_TRUE(r.capture_processes().empty());
    EXPECT_EQ(r.engine->status().buffered_secs, 0u);
    EXPECT_FALSE(fixtures::wait_until([&] { return !std::filesystem::exists(r.segment(0)); }, 2s));
  }
  EXPECT_TRUE(fixtures::wait_until([&] { return !std::filesystem::exists(r.buffer()); }, 20s));
  auto refused = r.engine->cut_clip(10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "La grabación no está activa");

  // Recording again starts a fresh buffer; the next pause empties it straight away.
  r.app->start_engine_now();
  ASSERT_TRUE(r.wait_for_segment(1));
  r.engine->engine_stop();
  EXPECT_TRUE(fixtures::wait_until([&] { return !std::filesystem::exists(r.buffer()); }, 20s));
}

TEST(Capture, StopDuringTheStartsProbeLeavesNoFfmpeg) {
  Rig r;
  app::start_engine(*r.app);
  // The GPU candidates fail within a second or two; stop while x264 is being probed.
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        for (pid_t p : engine_test::processes(probe_dir()))
          if (cmdline(p).find("libx264") != std::string::npos) return true;
        return false;
      },
      40s));
  r.engine->engine_stop();
  EXPECT_TRUE(engine_test::processes(probe_dir()).empty());
  ASSERT_TRUE(fixtures::wait_until([&] { return !r.status().starting; }, 10s));
  std::this_thread::sleep_for(6s);  // longer than the probe would have taken
  EXPECT_TRUE(engine_test::processes(probe_dir()).empty());
  EXPECT_TRUE(r.capture_processes().empty());
  EXPECT_FALSE(r.status().running);
  EXPECT_FALSE(r.status().encoder);
  EXPECT_FALSE(r.status().last_error);
}

TEST(Capture, StopDuringTheFallbackProbeLeavesNoFfmpeg) {
  Rig r;
  // A stand-in FFmpeg: the capture writes its first segment and then freezes; the probe hangs.
  r.engine->set_ffmpeg(engine_test::write_program(r.dir, "frozen-ffmpeg",
                                                "#!/usr/bin/python3\nimport sys, time\na = sys.argv[1:]\n"
                                                "if '-segment_start_number' in a:\n"
                                                "    n = int(a[a.index('-segment_start_number') + 1])\n"
                                                "    open(a[-1].removeprefix('file:') % n, 'wb').close()\n"
                                                "time.sleep(120)\n"));
  r.store_encoder(3, 0);  // the fallback then probes x264
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  r.app->start_engine_now();
  ASSERT_TRUE(r.engine->is_running());
  ASSERT_TRUE(fixtures::wait_until([&] { return !engine_test::processes(probe_dir()).empty(); }, 60s));
  EXPECT_EQ(log.lines_since(mark, "sin cerrarse").size(), 1u);

  r.engine->engine_stop();
  EXPECT_TRUE(engine_test::processes(r.engine->ffmpeg()).empty());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(engine_test::processes(r.engine->ffmpeg()).empty());
  EXPECT_TRUE(log.lines_since(mark, "codificador").empty());
  EXPECT_EQ(r.status().encoder, 3);
}

TEST(Capture, KillingTheProgramLeavesNoFfmpeg) {
  fixtures::Xvfb x(640, 480);
  const std::string dir = fixtures::make_temp_dir("capture-runner");
  pid_t runner = fixtures::start_background({ENGINE_RUNNER, dir}, {"DISPLAY=" + x.display()});
  const std::string needle = dir + "/buffer/seg_";
  const bool started = fixtures::wait_until([&] { return !engine_test::processes(needle).empty(); }, 30s);
  ::kill(runner, SIGKILL);
  fixtures::stop_process(runner);  // reaps it
  ASSERT_TRUE(started);
  EXPECT_TRUE(fixtures::wait_until([&] { return engine_test::processes(needle).empty(); }, 10s));
}

TEST(Capture, TheSecondOfTwoMonitorsIsRecorded) {
  Rig r(1280, 480);
  ASSERT_TRUE(r.x.xrandr({"--setmonitor", "*LEFT", "640/169x480/127+0+0", "screen"}));
  ASSERT_TRUE(r.x.xrandr({"--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}));
  r.app->raw_state().settings.monitor = 1;
  r.store_encoder(kEncoderX264, 1);
  r.app->start_engine_now();
  ASSERT_TRUE(r.engine->is_running());
  std::optional<pid_t> p;
  ASSERT_TRUE(fixtures::wait_until([&] { return (p = single(r.capture_processes())).has_value(); }, 20s));
  const std::string cmd = cmdline(*p);
  EXPECT_NE(cmd.find("-video_size 640x480 "), std::string::npos) << cmd;
  EXPECT_NE(cmd.find("-i " + r.x.display() + "+640,0 "), std::string::npos) << cmd;
  ASSERT_TRUE(r.wait_for_segment(1));
  auto info = ffprobe(r.segment(0));
  bool video = false;
  for (const auto& s : info["streams"])
    if (s["codec_type"] == "video") {
      video = true;
      EXPECT_EQ(s["width"], 640);
      EXPECT_EQ(s["height"], 480);
    }
  EXPECT_TRUE(video);
  EXPECT_EQ(r.status().monitor, 1u);
}

}  // namespace
}  // namespace engine
