// Clips that reach the service, end to end below the shell: a live segment buffer made by FFmpeg,
// the real cut, the service double over TLS taking the PUT. The streamer's own clips by storage
// mode and plan, chat clip requests (and a flood of them), and a spoken command's verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/chat_clip.h"
#include "app/clip_save.h"
#include "app/commands.h"
#include "cloud/cloud.h"
#include "common/save_rig.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"
#include "platform/token_protector.h"
#include "voice/voice.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, std::string>>;

class ClipUpload : public clips_test::SaveRigTest {
 protected:
  void SetUp() override {
    start_rig("clip-upload");
    if (HasFatalFailure()) return;
    roaming_ = dir_ + "/roaming";
    fs::create_directories(roaming_);
    ca_ = fixtures::make_test_ca(dir_ + "/ca");
    env_.set("SSL_CERT_FILE", ca_.ca_file);
    env_.set("SSL_CERT_DIR", std::nullopt);
    service_ = std::make_unique<fixtures::ServiceDouble>(ca_);
    ASSERT_TRUE(service_->ok());
    std::shared_ptr<platform::TokenProtector> protector = platform::make_token_protector(dir_ + "/local");
    ASSERT_TRUE(cloud::save_account_file(roaming_ + "/account.json",
                                         cloud::LinkedAccount{service_->base_url(), "tok", "canal"},
                                         *protector)
                    .ok());
    cloud_ = &app_->make_cloud(roaming_, cloud::CloudOptions{"0.2.8", protector});
    cloud_->start();
    ASSERT_TRUE(fixtures::wait_until([&] { return cloud_->is_connected(); }, 20s));
    app_->clear();  // the link's own cloud-changed
  }
  void set_mode(const std::string& mode) {
    std::lock_guard l(app_->raw_state().settings_lock);
    app_->raw_state().settings.storage_mode = mode;
  }
  // Waits until `n` requests have ended in clip-saved or a cut's clip-error (an upload's
  // clip-error is followed by clip-saved, so it is not counted).
  Events wait_saved(size_t n) {
    EXPECT_TRUE(fixtures::wait_until(
        [&] {
          size_t ended = 0;
          for (auto& [name, payload] : app_->events())
            if (name == "clip-saved" || (name == "clip-error" && payload.find("subir") == std::string::npos))
              ended++;
          return ended >= n;
        },
        120s));
    std::this_thread::sleep_for(300ms);  // a late extra event would show up here
    return app_->events();
  }
  static std::vector<std::string> names(const Events& ev) {
    std::vector<std::string> out;
    for (auto& e : ev) out.push_back(e.first);
    return out;
  }
  static json payload_of(const Events& ev, const std::string& name) {
    for (auto& e : ev)
      if (e.first == name) return json::parse(e.second);
    return nullptr;
  }
  // The program's messages of one type on the websocket.
  std::vector<json> sent(const std::string& type) {
    std::vector<json> out;
    const json log = json::parse(service_->log());
    for (auto& conn : log["ws"])
      for (auto& f : conn["frames"])
        if (f["kind"] == "text") {
          auto m = json::parse(f["data"].get<std::string>());
          if (m["t"] == type) out.push_back(m);
        }
    return out;
  }
  std::vector<json> puts() {
    std::vector<json> out;
    const json log = json::parse(service_->log());
    for (auto& r : log["http"])
      if (r["route"] == "put") out.push_back(r);
    return out;
  }
  json uploads_file() { return json::parse(fixtures::read_file(roaming_ + "/uploads.json")); }
  void chat(const std::string& id, uint32_t secs, const std::string& by = "ana") {
    json m{{"t", "clip"}, {"id", id}, {"secs", secs}, {"by", by}, {"platform", "twitch"}};
    ASSERT_EQ(service_->send(json::array({{{"text", m.dump()}}}).dump()), 1);
  }

  fixtures::EnvGuard env_;
  std::string roaming_;
  fixtures::TestCa ca_;
  std::unique_ptr<fixtures::ServiceDouble> service_;
  cloud::Cloud* cloud_ = nullptr;
};

TEST_F(ClipUpload, OwnClipsFollowTheStorageMode) {
  struct Case {
    const char* mode;
    std::string put_reply;  // "" for 200
    uint32_t max_secs;
    std::vector<std::string> events;
    bool uploaded;  // a link announced and kept in uploads.json
    bool file_kept;
    std::string note_or_error;
  } cases[] = {
      {"both", "", 30, {"clip-saving", "clip-uploading", "clip-saved"}, true, true, ""},
      {"cloud", "", 30, {"clip-saving", "clip-uploading", "clip-saved"}, true, false, ""},
      {"cloud",
       R"({"status":500})",
       30,
       {"clip-saving", "clip-uploading", "clip-error", "clip-saved"},
       false,
       true,
       "\"Guardado en el PC, pero no se pudo subir: la subida falló (HTTP 500)\""},
      {"local", "", 30, {"clip-saving", "clip-saved"}, false, true, ""},
      // The ~10 s clip is longer than a 5 s plan allows (with its 4 s of grace).
      {"both", "", 5, {"clip-saving", "clip-saved", "clip-note-plan"}, false, true, "\"5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.put_reply + " max " + std::to_string(c.max_secs));
    app_->clear();
    set_mode(c.mode);
    cloud_->edit_session([&](cloud::CloudSession& s) { s.max_secs = c.max_secs; });
    service_->script("put", c.put_reply.empty() ? "[]" : "[" + c.put_reply + "]");
    const size_t readies = sent("clipReady").size(), put_count = puts().size();

    app::spawn_save_clip(app_);
    auto ev = wait_saved(1);
    ASSERT_EQ(names(ev), c.events);
    for (auto& [name, payload] : ev)
      if (name == "clip-note-plan" || name == "clip-error") {
        EXPECT_EQ(payload, c.note_or_error);
      }
    // The notification tells what the page was told of a failed upload.
    const std::string body = app_->notifications().back().second;
    if (payload_of(ev, "clip-error").is_string()) {
      EXPECT_TRUE(body.ends_with(" \u00b7 " + payload_of(ev, "clip-error").get<std::string>())) << body;
    } else {
      EXPECT_EQ(body.find("subir"), std::string::npos) << body;
    }
    const json entry = payload_of(ev, "clip-saved");
    const std::string file = entry["file_name"], path = entry["path"];
    EXPECT_EQ(fs::exists(path), c.file_kept);
    const bool asked = c.mode != std::string("local") && c.max_secs > 5;
    EXPECT_EQ(sent("clipReady").size(), readies + (asked ? 1 : 0));
    if (!c.uploaded) {
      EXPECT_TRUE(entry["url"].is_null());
      if (fs::exists(roaming_ + "/uploads.json")) {
        EXPECT_FALSE(uploads_file().contains(file));
      }
      continue;
    }
    const std::string id = sent("clipReady").back()["id"];
    EXPECT_TRUE(id.starts_with("l-")) << id;
    EXPECT_EQ(sent("clipReady").back()["source"], "local");
    EXPECT_EQ(entry["url"], "https://clips.example/c/" + id);
    auto put = puts();
    ASSERT_EQ(put.size(), put_count + 1);
    EXPECT_EQ(put.back()["size"], entry["size_bytes"]);
    EXPECT_EQ(put.back()["headers"]["Content-Type"], "video/mp4");
    if (c.file_kept) {
      EXPECT_EQ(put.back()["sha256"], fixtures::sha256_file(path));
    }
    // The library keeps the link of a clip it still shows; a clip that only lives on the
    // service leaves no record behind.
    if (c.file_kept) {
      EXPECT_EQ(uploads_file()[file], entry["url"]);
    } else {
      EXPECT_FALSE(uploads_file().contains(file));
    }
    struct stat info {};
    ASSERT_EQ(::stat((roaming_ + "/uploads.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (c.file_kept) {
      // The library shows the link kept for the file.
      auto listed = app::run_command(app_, "list_clips", "{}");
      ASSERT_TRUE(listed.ok()) << listed.error();
      bool found = false;
      for (auto& e : json::parse(*listed))
        if (e["file_name"] == file) found = e["url"] == entry["url"];
      EXPECT_TRUE(found) << *listed;
    }
  }
}

TEST_F(ClipUpload, ChatRequestCutsUploadsAndAnnouncesWhoAsked) {
  chat("c-1", 6);
  auto ev = wait_saved(1);
  ASSERT_EQ(names(ev), (std::vector<std::string>{"clip-saving", "clip-saved"}));
  EXPECT_EQ(ev[0].second, "6");
  const json entry = payload_of(ev, "clip-saved");
  EXPECT_EQ(entry["by"], "ana");
  EXPECT_EQ(entry["platform"], "twitch");
  EXPECT_EQ(entry["url"], "https://clips.example/c/c-1");
  const std::string path = entry["path"];
  // Three whole 2 s segments, within a frame.
  auto facts = clips_test::probe(path);
  ASSERT_TRUE(facts.video_duration.has_value());
  EXPECT_NEAR(*facts.video_duration, 6.0, 1.0 / 30 + 1e-3);
  auto ready = sent("clipReady");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["id"], "c-1");
  EXPECT_EQ(ready[0]["source"], "chat");
  EXPECT_EQ(ready[0]["size"], fs::file_size(path));
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0]["sha256"], fixtures::sha256_file(path));
  EXPECT_EQ(uploads_file()[entry["file_name"].get<std::string>()], "https://clips.example/c/c-1");
  EXPECT_EQ(app_->notifications().back(), (std::pair<std::string, std::string>{
                                              "Clip de ana", "Twitch \u00b7 6 s \u00b7 subido a BrivonBot"}));
}

TEST_F(ClipUpload, ChatRequestFailuresAreToldToTheServiceAndThePage) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string by;
    std::optional<std::string> clip_failed;  // the reason, when no clip was cut
    std::string error;                       // the clip-error payload
    bool link;
    bool file_kept;
    bool recorded;
  } cases[] = {
      {"paused", [&] { set_running(false); }, "ana", "app_paused", "\"La grabación no está activa\"", false,
       false, false},
      {"cut fails while recording",
       [&] {
         app_->raw_state().engine->set_ffmpeg(clips_test::fake_ffmpeg(dir_, "broken-ffmpeg", "exit 1"));
       },
       "ana", "cut_failed", "", false, false, false},
      {"put 500", [&] { service_->script("put", R"([{"status":500}])"); }, "ana", std::nullopt,
       "\"No se pudo subir el clip de ana: la subida falló (HTTP 500)\"", false, true, false},
      {"too long, no name",
       [&] {
         service_->script("clipReady", R"([{"message":{"t":"error","id":"{id}","reason":"too_long"}}])");
       },
       "", std::nullopt, "\"No se pudo subir el clip de : too_long\"", false, true, false},
      {"cloud mode", [&] { set_mode("cloud"); }, "ana", std::nullopt, "", true, false, false},
      {"local mode still uploads", [&] { set_mode("local"); }, "ana", std::nullopt, "", true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->clear();
    set_running(true);
    set_mode("both");
    app_->raw_state().engine->set_ffmpeg("ffmpeg");
    c.arrange();
    const std::string id = "c-f" + std::to_string(n++);
    chat(id, 6, c.by);
    auto ev = wait_saved(1);
    auto sent_for_id = [&](const std::string& type) {
      std::vector<json> out;
      for (auto& m : sent(type))
        if (m["id"] == id) out.push_back(m);
      return out;
    };
    // The answer to the chat may reach the service after the page's events.
    EXPECT_TRUE(fixtures::wait_until(
        [&] { return !sent_for_id(c.clip_failed ? "clipFailed" : "clipReady").empty(); }, 30s));
    const std::vector<json> failed = sent_for_id("clipFailed");
    const std::vector<json> ready = sent_for_id("clipReady");
    if (c.clip_failed) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["reason"], *c.clip_failed);
      EXPECT_TRUE(ready.empty());
      ASSERT_EQ(names(ev), (std::vector<std::string>{"clip-saving", "clip-error"}));
      if (!c.error.empty()) {
        EXPECT_EQ(ev[1].second, c.error);
      }
      EXPECT_TRUE(app_->notifications().empty());
      continue;
    }
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(ready.size(), 1u);
    std::vector<std::string> expected{"clip-saving"};
    if (!c.error.empty()) expected.push_back("clip-error");
    expected.push_back("clip-saved");
    ASSERT_EQ(names(ev), expected);
    if (!c.error.empty()) {
      EXPECT_EQ(ev[1].second, c.error);
    }
    const json entry = payload_of(ev, "clip-saved");
    EXPECT_EQ(entry["by"], c.by);
    EXPECT_EQ(entry["url"].is_string(), c.link);
    EXPECT_EQ(fs::exists(entry["path"].get<std::string>()), c.file_kept);
    const std::string body = app_->notifications().back().second;
    EXPECT_EQ(body.find("subido") != std::string::npos, c.link) << body;
    if (!c.error.empty()) {
      EXPECT_TRUE(body.ends_with(" \u00b7 " + json::parse(c.error).get<std::string>())) << body;
    }
    const bool recorded = fs::exists(roaming_ + "/uploads.json") &&
                          uploads_file().contains(entry["file_name"].get<std::string>());
    EXPECT_EQ(recorded, c.recorded);
  }
}

TEST_F(ClipUpload, ChatFloodIsBounded) {
  const int asked = 10;
  {
    // While a cut holds the clip lock, every request that got a thread waits for it.
    auto hold = app_->raw_state().engine->hold_cuts();
    for (int i = 0; i < asked; ++i) chat("flood-" + std::to_string(i), 6);
    ASSERT_TRUE(
        fixtures::wait_until([&] { return sent("clipFailed").size() == asked - cloud::kMaxChatClips; }, 30s));
    for (auto& m : sent("clipFailed")) EXPECT_EQ(m["reason"], "cut_failed");
    auto n = app_->event_names();
    EXPECT_EQ(std::count(n.begin(), n.end(), "clip-saving"), static_cast<long>(cloud::kMaxChatClips));
  }
  auto ev = wait_saved(cloud::kMaxChatClips);
  auto n = names(ev);
  EXPECT_EQ(std::count(n.begin(), n.end(), "clip-saved"), static_cast<long>(cloud::kMaxChatClips));
  EXPECT_EQ(puts().size(), cloud::kMaxChatClips);
  // Once they have ended, a new request gets its clip again.
  app_->clear();
  chat("after", 6);
  EXPECT_EQ(names(wait_saved(1)), (std::vector<std::string>{"clip-saving", "clip-saved"}));
}

TEST_F(ClipUpload, SpokenCommandReachesTheServiceAndItsVerdictIsShown) {
  const std::string models = dir_ + "/models", run = dir_ + "/run";
  fs::create_directories(models);
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fixtures::write_file(models + "/ggml-base.bin", "model");
  fixtures::write_file(dir_ + "/heard", " Cambia el título a Hola");
  env_.set("XDG_RUNTIME_DIR", run);
  env_.set("BRIVON_WHISPER", fixtures::source_dir() + "/tools/whisper_standin/whisper-cli");
  env_.set("STANDIN_OUT", dir_ + "/heard");
  auto& voice = app_->make_voice(models, dir_);

  // Half a second of quiet, then a loud second: speech to the check.
  std::vector<float> take(8000, 0.0f);
  for (int i = 0; i < 16000; ++i) take.push_back(0.3f * std::sin(2 * M_PI * 440 * i / 16000.0));
  voice.run_voice_command(take, "es");
  auto last = voice.status().last.value();
  EXPECT_EQ(last.heard, "Cambia el título a Hola");
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.text, "Título: «Cambia el título a Hola»");
  auto asked = sent("voice");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["text"], "Cambia el título a Hola");
  EXPECT_EQ(asked[0]["lang"], "es");

  // A service that refuses: its reason's text.
  service_->script("voice", R"([{"message":{"t":"error","id":"{id}","reason":"rate_limited"}}])");
  voice.run_voice_command(take, "es");
  last = voice.status().last.value();
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.text, "has subido muchos clips en la última hora; espera un poco");
}

}  // namespace
