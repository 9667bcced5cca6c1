#include "platform/sounds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/fake_app.h"
#include "fixtures.h"
#include "resources/embedded_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Records the null sink's monitor as 16-bit mono samples into a file.
class MonitorRecorder {
 public:
  MonitorRecorder(const fixtures::PulseServer& pulse, const std::string& dir) : file_(dir + "/monitor.raw") {
    pid_ = fixtures::start_background({"parec", "-d", "s.monitor", "--format=s16le", "--rate=22050",
                                       "--channels=1", "--raw", "--latency-msec=10"},
                                      pulse.env(), file_);
  }
  ~MonitorRecorder() { fixtures::stop_process(pid_); }
  // Largest absolute sample seen so far.
  int peak() const {
    std::ifstream in(file_, std::ios::binary);
    int peak = 0;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) peak = std::max(peak, std::abs(int(s)));
    return peak;
  }

 private:
  std::string file_;
  pid_t pid_ = -1;
};

size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(Sounds, EveryNamedSoundIsBuiltIntoTheProgram) {
  for (const char* name : platform::kSoundNames) {
    EXPECT_TRUE(platform::has_sound(name)) << name;
    const auto* file = resources::find_file(resources::sound_files(), name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_LT(file->bytes.size(), 64u * 1024) << name;
  }
  // Only the names the program plays, never a path.
  for (const char* other : {"nope.wav", "../sounds/Speech On.wav", "/Speech On.wav", ""})
    EXPECT_FALSE(platform::has_sound(other)) << other;
}

TEST(Sounds, PlaysThroughPulseAudioAndIgnoresUnknownNames) {
  fixtures::PulseServer pulse;
  ASSERT_TRUE(pulse.ok());
  MonitorRecorder rec(pulse, fixtures::make_temp_dir("sounds-monitor"));
  const size_t threads_before = thread_count();
  auto player = platform::make_sound_player();

  // Unknown or path-like names play nothing.
  player->play("nope.wav");
  player->play("../sounds/Speech On.wav");
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(rec.peak(), 100);

  player->play("Speech On.wav");
  EXPECT_TRUE(fixtures::wait_until([&] { return rec.peak() > 8000; }, 20s)) << "peak " << rec.peak();

  // A new sound cuts the one playing: never two streams at once.
  for (const char* name : platform::kSoundNames) player->play(name);
  size_t most = 0;
  std::string crowded;  // a listing with more than one stream
  for (int i = 0; i < 20; ++i) {
    auto r = pulse.pactl({"list", "short", "sink-inputs"});
    most = std::max<size_t>(most, std::count(r.out.begin(), r.out.end(), '\n'));
    if (std::count(r.out.begin(), r.out.end(), '\n') > 1) crowded = r.out;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, 1u) << crowded;

  // Its owner ends it: the worker and the audio client's thread are joined, none is left.
  player.reset();
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(Sounds, SilentWithoutServerAndNeverStartsOne) {
  // No server reachable: the default lookup finds no socket in a private runtime folder.
  // (libpulse would autospawn a server here for a non-root user.)
  std::string dir = fixtures::make_temp_dir("sounds-noserver");
  ::unsetenv("PULSE_SERVER");
  ::setenv("PULSE_RUNTIME_PATH", dir.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto player = platform::make_sound_player();
  player->play("Speech Off.wav");
  player->play("Speech Sleep.wav");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(fixtures::find_processes("pulseaudio", ::getpid()).empty());
}

TEST(PlaySound, FollowsTheVoiceSoundsSetting) {
  auto app = std::make_shared<testing_support::FakeApp>();
  app::play_sound(*app, "Speech On.wav");
  {
    std::lock_guard lock(app->raw_state().settings_lock);
    app->raw_state().settings.voice_sounds = false;
  }
  app::play_sound(*app, "Speech Off.wav");
  EXPECT_EQ(app->sounds(), std::vector<std::string>{"Speech On.wav"});

  app->set_registered(false);
  app::play_sound(*app, "Speech On.wav");
  EXPECT_EQ(app->sounds().size(), 1u);
}

TEST(UiLanguage, CopiesTheLanguageSetting) {
  auto app = std::make_shared<testing_support::FakeApp>();
  EXPECT_EQ(app::ui_language(*app), "es");
  {
    std::lock_guard lock(app->raw_state().settings_lock);
    app->raw_state().settings.language = "en";
  }
  EXPECT_EQ(app::ui_language(*app), "en");
}

}  // namespace
