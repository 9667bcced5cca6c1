// Engine state without a real capture: the FFmpeg choice, the status snapshot, the start's
// failure paths, a stop that arrives while a start is probing, and the error-output reader.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/fake_app.h"
#include "engine/capture.h"
#include "engine/clip_cut.h"
#include "engine/encoders.h"
#include "engine/probe.h"
#include "engine_test_support.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeApp;

constexpr const char* kNoEncoderText =
    "No se pudo capturar la pantalla con ningún codificador. ¿Está instalado FFmpeg y existe ese monitor?";

struct EnvGuard {
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

struct Rig {
  std::string dir = fixtures::make_temp_dir("engine-state");
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  Engine* engine = nullptr;
  Rig() {
    engine = &app->make_engine(dir + "/buffer", dir + "/clips", 30);
    
    app->raw_state().settings.fps = 30;
    app->raw_state().settings.system_audio = false;
  }
  EngineStatus status() { return engine->raw_status(); }
  void store_encoder(uint8_t id, uint32_t monitor) { engine->remember_encoder(monitor, id); }
};

TEST(FfmpegProgram, EnvironmentVariableElseBareName) {
  EnvGuard guard("BRIVON_FFMPEG");
  setenv("BRIVON_FFMPEG", "/opt/ff mpeg/bin/ffmpeg", 1);
  EXPECT_EQ(choose_ffmpeg_program(), "/opt/ff mpeg/bin/ffmpeg");
  setenv("BRIVON_FFMPEG", "", 1);
  EXPECT_EQ(choose_ffmpeg_program(), "");  // taken as it is, even empty
  setenv("BRIVON_FFMPEG", "/bad/\xff\xfe", 1);
  EXPECT_EQ(choose_ffmpeg_program(), "ffmpeg");  // not valid text: ignored
  unsetenv("BRIVON_FFMPEG");
  EXPECT_EQ(choose_ffmpeg_program(), "ffmpeg");  // nothing named ffmpeg beside the test program
}

// Recording seconds count from the start; the seconds ready to save from the closed segments
// the buffer holds (a trimmed buffer does not grow at once when the clip length is raised).
TEST(StatusSnapshot, SecondsAndLimits) {
  struct Case {
    uint32_t clip, plan;
    std::optional<int> started_secs_ago;
    uint32_t closed_segments;
    bool running;
    uint64_t recording;
    uint32_t buffered, max;
  };
  const std::vector<Case> cases =
      {
          {30, 60, 45, 22, true, 45, 44, 60}, {30, 60, 75, 36, true, 75, 60, 60},
          {30, 0, 75, 18, true, 75, 30, 30},  {120, 0, 75, 18, true, 75, 36, 120},  // raised from 30 s
          {30, 60, std::nullopt, 0, false, 0, 0, 60},
          {90, 60, 75, 20, false, 0, 0, 90},  // a stale start time or count while stopped counts nothing
      };
  for (const auto& c : cases) {
    Rig r;
    r.engine->set_clip_secs(c.clip);
    r.engine->set_plan_max_secs(c.plan);
    r.engine->edit_status_for_tests([&](EngineStatus& st) {
      st.running = c.running;
      st.closed_segments = c.closed_segments;
      if (c.started_secs_ago)
        st.started_at = std::chrono::steady_clock::now() - std::chrono::seconds(*c.started_secs_ago) - 100ms;
    });
    auto s = r.engine->status();
    EXPECT_EQ(s.recording_secs, c.recording);
    EXPECT_EQ(s.buffered_secs, c.buffered);
    EXPECT_EQ(s.max_secs, c.max);
    r.engine->edit_status_for_tests([](EngineStatus& st) { st.running = false; });  // nothing to stop
  }
}

TEST(StatusSnapshot, JsonKeysInOrder) {
  EngineSnapshot s;
  EXPECT_EQ(engine_snapshot_json(s),
            R"({"running":false,"starting":false,"encoder":null,"recording_secs":0,"buffered_secs":0,)"
            R"("max_secs":0,"last_error":null})");
  s.running = true;
  s.encoder = "NVIDIA NVENC (vía RAM)";
  s.recording_secs = 75;
  s.buffered_secs = 60;
  s.max_secs = 60;
  s.last_error = "x \"y\"";
  EXPECT_EQ(engine_snapshot_json(s),
            R"j({"running":true,"starting":false,"encoder":"NVIDIA NVENC (vía RAM)","recording_secs":75,)j"
            R"j("buffered_secs":60,"max_secs":60,"last_error":"x \"y\""})j");
}

TEST(EngineStart, WhileRunningOnlyRefreshesTheTray) {
  Rig r;
  r.engine->edit_status_for_tests([](EngineStatus& s) { s.running = true; });
  r.app->start_engine_now();
  EXPECT_EQ(r.app->event_names(), (std::vector<std::string>{"status-changed", "status-changed"}));
  EXPECT_EQ(r.app->tray_refreshes(), 1);
  EXPECT_FALSE(r.status().starting);
  EXPECT_FALSE(r.status().encoder);
  EXPECT_FALSE(std::filesystem::exists(r.dir + "/buffer"));
}

TEST(EngineStart, MissingFfmpegGivesTheStartFailureText) {
  Rig r;
  r.engine->set_ffmpeg(r.dir + "/no-such-ffmpeg");
  auto& log = engine_test::Log::get();
  size_t mark = log.mark();
  r.app->start_engine_now();
  auto st = r.status();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.starting);
  EXPECT_EQ(st.last_error, kNoEncoderText);
  EXPECT_EQ(log.lines_since(mark),
            std::vector<std::string>{std::string("[app] no se pudo iniciar: ") + kNoEncoderText});
  EXPECT_EQ(r.app->event_names(), (std::vector<std::string>{"status-changed", "status-changed"}));
  EXPECT_EQ(
      engine_snapshot_json(r.engine->status()),
      std::string(R"({"running":false,"starting":false,"encoder":null,"recording_secs":0,"buffered_secs":0,)"
                  R"("max_secs":30,"last_error":")") +
          kNoEncoderText + "\"}");
}

TEST(EngineStart, BufferFolderThatCannotBeCreatedGivesTheSystemText) {
  Rig r;
  std::ofstream(r.dir + "/file") << "x";
  r.engine = &r.app->make_engine(r.dir + "/file/buffer", r.dir + "/clips", 30);
  r.store_encoder(kEncoderX264, 0);
  r.app->start_engine_now();
  EXPECT_EQ(r.status().last_error, "Not a directory (os error 20)");
  EXPECT_FALSE(r.status().running);
}

// A program killed during a save leaves the save's hidden temporary file in the clips folder:
// the engine of the next start removes it, however fresh, and nothing else there.
TEST(EngineStartUp, RemovesTheHiddenClipOfASaveCutShort) {
  namespace fs = std::filesystem;
  const std::string dir = fixtures::make_temp_dir("engine-leftover");
  const std::string clips = dir + "/clips";
  fs::create_directories(clips);
  const auto now = std::chrono::system_clock::now();
  const auto temp_name = [&](unsigned n) { return clips + "/." + clip_file_name(now, n) + ".part"; };
  const std::string leftover = temp_name(1);
  fixtures::write_file(leftover, "half a clip");
  const std::string users = dir + "/elsewhere.mp4";
  const std::vector<std::string> kept = {clips + "/" + clip_file_name(now), clips + "/.BrivonClip_notes.txt",
                                         clips + "/holiday.mp4.part", users};
  for (const auto& k : kept) fixtures::write_file(k, "the user's");
  fs::create_directory(temp_name(2));             // only files of ours are removed:
  fs::create_symlink(users, temp_name(3));        // neither a folder nor a link by that name
  { Engine engine(dir + "/buffer", clips, 30); }  // its start-up work ends with it

  EXPECT_FALSE(fs::exists(leftover));
  for (const auto& k : kept) EXPECT_EQ(fixtures::read_file(k), "the user's") << k;
  EXPECT_TRUE(fs::is_directory(temp_name(2)));
  EXPECT_TRUE(fs::is_symlink(temp_name(3)));
  if (!HasFailure()) fs::remove_all(dir);
}

TEST(RunLoop, FfmpegThatCannotBeLaunchedIsRetriedWhileTheEngineShowsRunning) {
  Rig r;
  r.engine->set_ffmpeg(r.dir + "/gone-ffmpeg");  // removed after its probe, say
  r.store_encoder(kEncoderX264, 0);
  auto& log = engine_test::Log::get();
  const size_t mark = log.mark();
  // Taken before the first attempt, not when the test notices it: a lower bound however late
  // a busy machine lets this thread look.
  const auto first = std::chrono::steady_clock::now();
  r.app->start_engine_now();
  const std::string line = "[ffmpeg] no se pudo lanzar ffmpeg: No such file or directory (os error 2)";
  ASSERT_TRUE(fixtures::wait_until([&] { return log.lines_since(mark, line).size() >= 1; }, 30s));
  ASSERT_TRUE(fixtures::wait_until([&] { return log.lines_since(mark, line).size() >= 2; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);  // the 3 s pause between attempts
  EXPECT_TRUE(r.engine->is_running());
  EXPECT_FALSE(r.status().last_error);
}

// A stand-in FFmpeg that hangs, so the start stays in its probe.
std::string hanging_ffmpeg(const std::string& dir) {
  return engine_test::write_program(dir, "hanging-ffmpeg",
                                    "#!/usr/bin/python3\nimport time\ntime.sleep(60)\n");
}

TEST(EngineStop, DuringTheStartsProbeEndsItsFfmpegAndCancelsTheStart) {
  Rig r;
  r.engine->set_ffmpeg(hanging_ffmpeg(r.dir));
  app::start_engine(*r.app);
  ASSERT_TRUE(fixtures::wait_until([&] { return !engine_test::processes(r.engine->ffmpeg()).empty(); }, 20s));
  EXPECT_TRUE(r.status().starting);

  // A second start meanwhile only refreshes the tray.
  r.app->start_engine_now();
  EXPECT_EQ(r.app->tray_refreshes(), 1);
  EXPECT_EQ(engine_test::processes(r.engine->ffmpeg()).size(), 1u);

  r.engine->engine_stop();
  EXPECT_TRUE(engine_test::processes(r.engine->ffmpeg()).empty());
  ASSERT_TRUE(fixtures::wait_until([&] { return !r.status().starting; }, 30s));
  std::this_thread::sleep_for(500ms);
  auto st = r.status();
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.last_error);  // a cancelled start is no failure
  EXPECT_FALSE(st.encoder);
  EXPECT_TRUE(engine_test::processes(r.engine->ffmpeg()).empty());
  EXPECT_FALSE(std::filesystem::exists(r.dir + "/buffer"));
  EXPECT_FALSE(std::filesystem::exists(probe_dir()));

  r.engine->engine_stop();  // a second stop changes nothing
  EXPECT_FALSE(r.status().running);
  EXPECT_FALSE(r.status().last_error);
}

TEST(EngineStart, StoredEncoderServesOnlyTheMonitorItWasProbedFor) {
  // Without a display the chosen monitor is 0.
  struct Case {
    uint32_t stored_for;
    bool probes;
  };
  for (const auto& c : {Case{0, false}, Case{1, true}}) {
    Rig r;
    r.engine->set_ffmpeg(hanging_ffmpeg(r.dir));
    r.store_encoder(kEncoderX264, c.stored_for);
    app::start_engine(*r.app);
    std::vector<pid_t> pids;
    ASSERT_TRUE(fixtures::wait_until(
        [&] { return !(pids = engine_test::processes(r.engine->ffmpeg())).empty(); }, 20s));
    const std::string cmd = fixtures::proc_cmdline(pids[0]);
    // A probe starts by asking FFmpeg for its encoders, then records into the probe folder.
    const bool probe =
        cmd.find(probe_dir()) != std::string::npos || cmd.find(" -encoders ") != std::string::npos;
    EXPECT_EQ(probe, c.probes) << c.stored_for;
    EXPECT_EQ(r.status().starting, c.probes);
    EXPECT_EQ(r.status().running, !c.probes);
    r.engine->engine_stop();
    EXPECT_TRUE(engine_test::processes(r.engine->ffmpeg()).empty());
    ASSERT_TRUE(fixtures::wait_until([&] { return !r.status().starting; }, 30s));
  }
}

// Hands out a fixed byte stream in small reads; counts what was read into `*taken`.
class BytesPipe : public platform::Pipe {
 public:
  explicit BytesPipe(std::string bytes, size_t* taken = nullptr) : bytes_(std::move(bytes)), taken_(taken) {}
  long read(char* buf, size_t len) override {
    size_t n = std::min<size_t>({len, 3, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    if (taken_) *taken_ = pos_;
    return static_cast<long>(n);
  }
  bool write_all(const char*, size_t) override { return false; }
  void close() override {}

 private:
  std::string bytes_;
  size_t* taken_;
  size_t pos_ = 0;
};

TEST(FfmpegErrorOutput, EveryLineLoggedUntilOneIsNotText) {
  auto& log = engine_test::Log::get();
  size_t mark = log.mark();
  ffmpeg_stderr_reader(std::make_unique<BytesPipe>("first\r\nin\rside\n\nlast without LF"));
  EXPECT_EQ(log.lines_since(mark), (std::vector<std::string>{"[ffmpeg] first", "[ffmpeg] in\rside",
                                                             "[ffmpeg] ", "[ffmpeg] last without LF"}));
  // Nothing is logged after a line that is not text, but the pipe is still read to its end:
  // FFmpeg would die of SIGPIPE at its next error line.
  mark = log.mark();
  const std::string bytes = "ok\nbad \xc3\x28\nnever\n" + std::string(20000, 'x') + "\n";
  size_t taken = 0;
  ffmpeg_stderr_reader(std::make_unique<BytesPipe>(bytes, &taken));
  EXPECT_EQ(log.lines_since(mark), (std::vector<std::string>{"[ffmpeg] ok"}));
  EXPECT_EQ(taken, bytes.size());
}

}  // namespace
}  // namespace engine
