// The push-to-talk take as the voice commands own it: the microphone opens off the caller's
// thread, a release while it opens ends the take unheard, the longest take ends by itself, and
// the owner's end stops and joins a take that is still open.
#include "voice/voice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "fixtures/fixtures.h"

namespace {

using namespace std::chrono_literals;

// Records what Voice reports, under one mutex because callbacks can come from the take's threads;
// the tests read the vectors only while holding the same lock.
class Recorded : public voice::VoiceEvents {
 public:
  void voice_changed(const voice::VoiceStatus& s) override {
    std::lock_guard l(lock);
    // Only the listening flag of each status is kept, so a test can compare the on/off sequence,
    // such as {true, false}.
    listening.push_back(s.listening);
  }
  void voice_notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(lock);
    notes.push_back(title + " | " + body);
  }
  void voice_sound(const std::string& name) override {
    std::lock_guard l(lock);
    sounds.push_back(name);
  }
  // Every command is answered with an error, so no test here depends on a successful reply.
  common::Result<voice::VoiceReply> send_voice_command(const std::string&, const std::string&) override {
    return common::err("sin conexión con BrivonBot");
  }
  std::mutex lock;
  std::vector<bool> listening;
  std::vector<std::string> notes, sounds;
};

// A microphone that answers after `delay` and records until stopped.
voice::VoiceRecorder microphone(std::chrono::milliseconds delay, std::atomic<int>* opened = nullptr) {
  // Each call sleeps, counts the open, then resolves `started` with no error, which marks the
  // microphone as open; the take promise is fulfilled with an empty take only after the shared
  // stop flag is set, so the recorder occupies its thread for the whole take.
  return [delay, opened](std::string, std::shared_ptr<std::atomic<bool>> stop,
                         std::promise<std::optional<std::string>> started,
                         std::promise<voice::RecordedTake> take) {
    // The delay stands for a slow microphone: with 1500ms, a non-blocking press returns while
    // `opened` is still 0.
    std::this_thread::sleep_for(delay);
    if (opened) ++*opened;
    started.set_value(std::nullopt);
    while (!stop->load()) std::this_thread::sleep_for(5ms);
    take.set_value({});
  };
}

// Members are destroyed in reverse order, so `voice` goes before the `events` it reports to, and
// before the temp dir it uses.
struct Rig {
  std::string dir = fixtures::make_temp_dir("voice");
  Recorded events;
  std::unique_ptr<voice::Voice> voice;
  // Spanish, account linked and connected: the context in which a press is not refused.
  voice::PressContext ready{"es", "", true, true};
  Rig() {
    // Voice needs this model file to be present to accept a press; the refusal test removes it
    // with delete_model.
    fixtures::write_file(dir + "/ggml-base.bin", "model");
    voice = std::make_unique<voice::Voice>(dir, dir, events);
  }
};

// With a 1500ms microphone, the press must return before the open finishes, and the take must
// still run through listening on and off.
TEST(PushToTalk, PressReturnsAtOnceWhileTheMicrophoneOpens) {
  Rig r;
  std::atomic<int> opened{0};
  r.voice->set_recorder(microphone(1500ms, &opened));
  r.voice->press(r.ready);
  // Checked right after the press: a count of 0 shows the press did not wait out the 1500ms open.
  EXPECT_EQ(opened.load(), 0) << "the press waited for the microphone";
  EXPECT_TRUE(r.voice->is_recording());
  // Recording starts at the press, but listening stays false until the microphone has opened.
  EXPECT_FALSE(r.voice->status().listening);
  ASSERT_TRUE(fixtures::wait_until([&] { return r.voice->status().listening; }, 30s));
  r.voice->release();
  EXPECT_FALSE(r.voice->is_recording());
  std::lock_guard l(r.events.lock);
  // One start sound, and one status with listening on and one with it off: the open, then the
  // release.
  EXPECT_EQ(r.events.sounds, std::vector<std::string>{"Speech On.wav"});
  EXPECT_EQ(r.events.listening, (std::vector<bool>{true, false}));
}

TEST(PushToTalk, ReleaseWhileTheMicrophoneOpensEndsTheTakeUnheard) {
  Rig r;
  std::atomic<int> opened{0};
  r.voice->set_recorder(microphone(800ms, &opened));
  r.voice->press(r.ready);
  // Released at once, well inside the 800ms open.
  r.voice->release();
  EXPECT_FALSE(r.voice->is_recording());
  // Waits for the open to finish, so the checks below see what happens after a microphone opens
  // for a take that was already released.
  ASSERT_TRUE(fixtures::wait_until([&] { return opened.load() == 1; }, 30s));
  // Gives a take that had wrongly resumed time to show up as recording or listening.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.voice->is_recording());
  EXPECT_FALSE(r.voice->status().listening);
  std::lock_guard l(r.events.lock);
  EXPECT_TRUE(r.events.sounds.empty()) << "no start sound for a take already released";
  EXPECT_TRUE(r.events.listening.empty());
}

TEST(PushToTalk, TheLongestTakeEndsByItself) {
  Rig r;
  r.voice->set_recorder(microphone(0ms));
  // Taken before the press: the take's own clock starts no earlier, however long the wait for
  // the microphone below takes on a busy machine.
  auto t0 = std::chrono::steady_clock::now();
  r.voice->press(r.ready);
  ASSERT_TRUE(fixtures::wait_until([&] { return r.voice->status().listening; }, 30s));
  // Nothing calls release; the take must end on its own within kLongestTake plus a 10s margin.
  ASSERT_TRUE(fixtures::wait_until([&] { return !r.voice->is_recording(); }, voice::kLongestTake + 10s));
  // The 1s tolerance allows for coarse timing in the take's own clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, voice::kLongestTake - 1s);
  EXPECT_FALSE(r.voice->status().listening);
}

TEST(PushToTalk, TheOwnersEndStopsAnOpenTakeAndJoinsIt) {
  Rig r;
  std::atomic<int> opened{0};
  r.voice->set_recorder(microphone(0ms, &opened));
  r.voice->press(r.ready);
  ASSERT_TRUE(fixtures::wait_until([&] { return r.voice->status().listening; }, 30s));
  // If the stop flag were never set, the recorder lambda would loop forever and the join would
  // hang.
  r.voice.reset();  // stops the recorder and joins the take's threads
  // One press, one open.
  EXPECT_EQ(opened.load(), 1);
}

}  // namespace

namespace {

TEST(PushToTalk, RefusalsNotifyInTheUsersLanguageAndRecordNothing) {
  struct Case {
    const char* name;
    bool busy, model, linked, connected;
    const char* es;
    const char* en;
  };
  // Each case turns off exactly one precondition and gives the refusal expected in Spanish and in
  // English.
  const std::vector<Case> cases = {
      {"busy", true, true, true, true, "Aún estoy con la orden anterior.",
       "Still working on the previous command."},
      {"no model", false, false, true, true,
       "Primero descarga el modelo de voz (Grabación → Comandos de voz).",
       "Download the voice model first (Recording → Voice commands)."},
      {"not linked", false, true, false, true,
       "Vincula tu cuenta de BrivonBot para usar los comandos de voz.",
       "Link your BrivonBot account to use voice commands."},
      {"offline", false, true, true, false, "Ahora mismo no hay conexión con BrivonBot.",
       "No connection with BrivonBot right now."},
  };
  for (const auto& c : cases) {
    // "en-US" expects the Spanish text, so here only the exact code "en" selects English.
    for (auto [lang, text] : {std::pair{"es", c.es}, std::pair{"en", c.en}, std::pair{"en-US", c.es}}) {
      // A fresh rig for each case and language, so notes, sounds and the open count start empty.
      Rig r;
      std::atomic<int> opened{0};
      r.voice->set_recorder(microphone(std::chrono::milliseconds(0), &opened));
      if (!c.model) r.voice->delete_model();
      r.voice->set_busy(c.busy);
      {
        // Drops any statuses the setup calls produced, so the check below sees only what the press
        // emitted.
        std::lock_guard l(r.events.lock);
        r.events.listening.clear();
      }
      r.voice->press({lang, "", c.linked, c.connected});
      EXPECT_FALSE(r.voice->is_recording()) << c.name;
      std::lock_guard l(r.events.lock);
      // The title carries the failure mark; the body is the refusal in the pressed language.
      EXPECT_EQ(r.events.notes, std::vector<std::string>{"BrivonClips · ❌ | " + std::string(text)}) << c.name;
      EXPECT_EQ(r.events.sounds, std::vector<std::string>{"Speech Misrecognition.wav"}) << c.name;
      EXPECT_TRUE(r.events.listening.empty()) << c.name << ": no voice-changed for a refusal";
      // A refused press never starts the recorder.
      EXPECT_EQ(opened.load(), 0) << c.name;
    }
  }
}

TEST(PushToTalk, AMicrophoneErrorIsShownBehindTheTranslatedLabel) {
  for (auto [lang, label] : {std::pair{"es", "Micrófono"}, std::pair{"en", "Microphone"}}) {
    Rig r;
    // This recorder reports an error through `started` and never fulfils the take promise.
    r.voice->set_recorder(
        [](std::string, std::shared_ptr<std::atomic<bool>>, std::promise<std::optional<std::string>> started,
           std::promise<voice::RecordedTake>) { started.set_value("no hay ningún micrófono"); });
    r.voice->press({lang, "", true, true});
    // The note can arrive from the take's thread after the press returns, so the test polls for
    // it.
    ASSERT_TRUE(fixtures::wait_until(
        [&] {
          std::lock_guard l(r.events.lock);
          return !r.events.notes.empty();
        },
        std::chrono::seconds(10)));
    std::lock_guard l(r.events.lock);
    // Only the label is translated; the recorder's own message passes through unchanged, so the
    // Spanish message also follows the English label.
    EXPECT_EQ(r.events.notes.front(),
              "BrivonClips · ❌ | " + std::string(label) + ": no hay ningún micrófono");
  }
}

}  // namespace
