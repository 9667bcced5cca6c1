// Clips that reach the service, end to end below the shell: a live segment buffer made by FFmpeg,
// the real cut, the service double over TLS taking the PUT. The streamer's own clips by storage
// mode and plan, chat clip requests (and a flood of them), and a spoken command's verdict.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "app/chat_clip.h"
#include "app/clip_save.h"
#include "app/commands.h"
#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "common/save_rig.h"
#include "diag/log.h"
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
  // The link the library shows for a clip, null when it does not list it.
  json listed_link(const std::string& file) {
    auto listed = app::run_command(app_, "list_clips", "{}");
    EXPECT_TRUE(listed.ok()) << listed.error();
    if (!listed.ok()) return nullptr;
    for (auto& e : json::parse(*listed))
      if (e["file_name"] == file) return e["url"];
    return nullptr;
  }
  std::set<std::string> clip_paths() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(clips_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().extension() == ".mp4") out.insert(it->path().string());
    return out;
  }
  // Makes a clip's file impossible to delete: a folder with a file in it takes its name.
  static void block_delete(const std::string& clip) {
    fs::remove(clip);
    fs::create_directory(clip);
    fixtures::write_file(clip + "/inside", "x");
  }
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
    const char* language;
    std::string notice_end;  // how the notification's body ends
  } cases[] = {
      {"both",
       "",
       30,
       {"clip-saving", "clip-uploading", "clip-saved"},
       true,
       true,
       "",
       "es",
       " \u00b7 subido a BrivonBot"},
      {"cloud",
       "",
       30,
       {"clip-saving", "clip-uploading", "clip-saved"},
       true,
       false,
       "",
       "en",
       " \u00b7 uploaded to BrivonBot"},
      {"cloud",
       R"({"status":500})",
       30,
       {"clip-saving", "clip-uploading", "clip-error", "clip-saved"},
       false,
       true,
       "\"Guardado en el PC, pero no se pudo subir: la subida falló (HTTP 500)\"",
       "es",
       " s \u00b7 Guardado en el PC, pero no se pudo subir: la subida falló (HTTP 500)"},
      // The page is told in Spanish whatever the language; the notification in the user's.
      {"both",
       R"({"status":500})",
       30,
       {"clip-saving", "clip-uploading", "clip-error", "clip-saved"},
       false,
       true,
       "\"Guardado en el PC, pero no se pudo subir: la subida falló (HTTP 500)\"",
       "en",
       " s \u00b7 Saved on this computer, but couldn't upload it: the upload failed (HTTP 500)"},
      {"local", "", 30, {"clip-saving", "clip-saved"}, false, true, "", "es", " s"},
      // The ~10 s clip is longer than a 5 s plan allows (with its 4 s of grace).
      {"both", "", 5, {"clip-saving", "clip-saved", "clip-note-plan"}, false, true, "\"5\"", "es", " s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.put_reply + " max " + std::to_string(c.max_secs) + " " +
                 c.language);
    app_->clear();
    set_mode(c.mode);
    {
      std::lock_guard l(app_->raw_state().settings_lock);
      app_->raw_state().settings.language = c.language;
    }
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
    const std::string body = app_->notifications().back().second;
    EXPECT_TRUE(body.ends_with(c.notice_end)) << body;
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
    // An own clip keeps its link whether or not its file stays: a deleted clip keeps its entry.
    EXPECT_EQ(uploads_file()[file], entry["url"]);
    struct stat info {};
    ASSERT_EQ(::stat((roaming_ + "/uploads.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (c.file_kept) {
      EXPECT_EQ(listed_link(file), entry["url"]);
    }
  }
}

// The upload is held at the service while something changes on this computer; what becomes of
// the clip once it ends. An own clip goes by the storage mode its save decided the upload by
// and keeps its link; a chat clip takes the mode as it is after the upload.
TEST_F(ClipUpload, AHeldUploadEndsByItsOwnRules) {
  struct Case {
    std::string name;
    bool chat;
    const char* mode_at_start;
    std::function<void(const std::string& clip)> meanwhile;
    bool file_kept;
    bool recorded;
    bool delete_failed;  // logged
  } cases[] = {
      {"own, both then cloud", false, "both", [&](const std::string&) { set_mode("cloud"); }, true, true,
       false},
      {"own, cloud then both", false, "cloud", [&](const std::string&) { set_mode("both"); }, false, true,
       false},
      // Root may delete in any folder, so the clip's name is taken by a folder with a file in it,
      // which no delete of a file removes.
      {"own, cloud, the file cannot go", false, "cloud", [&](const std::string& clip) { block_delete(clip); },
       true, true, true},
      {"chat, both then cloud", true, "both", [&](const std::string&) { set_mode("cloud"); }, false, false,
       false},
      {"chat, cloud, the file cannot go", true, "cloud", [&](const std::string& clip) { block_delete(clip); },
       true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->clear();
    set_mode(c.mode_at_start);
    const std::string hold = "held-" + std::to_string(n++);
    service_->script("put", R"([{"hold":")" + hold + R"("}])");
    const std::set<std::string> before = clip_paths();
    const size_t put_count = puts().size();

    testing::internal::CaptureStderr();
    if (c.chat)
      chat("c-" + hold, 6);
    else
      app::spawn_save_clip(app_);
    // The PUT has reached the service and waits for its answer.
    const bool held = fixtures::wait_until([&] { return puts().size() == put_count + 1; }, 60s);
    std::string clip;
    for (auto& p : clip_paths())
      if (!before.contains(p)) clip = p;
    if (held && !clip.empty()) c.meanwhile(clip);
    service_->control("POST", "/release", json{{"name", hold}}.dump());
    auto ev = wait_saved(1);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(held);
    ASSERT_FALSE(clip.empty());

    const json entry = payload_of(ev, "clip-saved");
    ASSERT_TRUE(entry.is_object()) << json(ev).dump();
    EXPECT_EQ(entry["path"], clip);
    const std::string file = entry["file_name"];
    ASSERT_TRUE(entry["url"].is_string());
    EXPECT_EQ(fs::exists(clip), c.file_kept);
    const bool recorded = fs::exists(roaming_ + "/uploads.json") && uploads_file().contains(file);
    EXPECT_EQ(recorded, c.recorded);
    if (recorded) {
      EXPECT_EQ(uploads_file()[file], entry["url"]);
    }
    if (c.file_kept && !c.delete_failed) {
      EXPECT_EQ(listed_link(file), entry["url"]);
    }
    const std::string failed_delete =
        "[clip] no se pudo borrar " + diag::redact_user_paths(clip) + " tras subirlo: ";
    EXPECT_EQ(log.find(failed_delete) != std::string::npos, c.delete_failed) << log;
    fs::remove_all(clip);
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
    const char* language = "es";
    std::string notice_end = "";  // how the notification's body ends; "": as the page was told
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
      {"put 500, English", [&] { service_->script("put", R"([{"status":500}])"); }, "ana", std::nullopt,
       "\"No se pudo subir el clip de ana: la subida falló (HTTP 500)\"", false, true, false, "en",
       "Twitch \u00b7 6 s \u00b7 Couldn't upload the clip by ana: the upload failed (HTTP 500)"},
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
    {
      std::lock_guard l(app_->raw_state().settings_lock);
      app_->raw_state().settings.language = c.language;
    }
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
    if (!c.notice_end.empty()) {
      EXPECT_EQ(body, c.notice_end);
    } else if (!c.error.empty()) {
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
