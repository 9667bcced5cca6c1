// Requests that wait for the service, against the double over TLS: the clip upload (what is
// announced, the PUT's bytes and headers, every kind of reply and failure, the upload address
// checked), the voice request, and the memory an upload of a large clip costs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "cloud/protocol.h"
#include "cloud_test_support.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The reply waits are shortened in test builds (the knob exists in Debug builds only).
#ifdef BRIVON_TEST_KNOBS
constexpr int kWaitMs = 2500;
#else
constexpr int kWaitMs = 30000;
#endif

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    test_ca();
    ASSERT_TRUE(double_.ok());
    env_.set("BRIVON_TEST_REPLY_WAIT_MS", std::to_string(kWaitMs));
    write_account(folders_, double_.base_url(), "tok");
    cloud_ = make_cloud(folders_, events_);
    cloud_->start();
    ASSERT_TRUE(eventually([&] { return cloud_->is_connected(); }));
    clip_path_ = folders_.root + "/clip 1.mp4";
    fixtures::write_random_file(clip_path_, 3'000'123);
  }
  cloud::ClipFile clip() const {
    return cloud::ClipFile{clip_path_, "clip 1.mp4", fs::file_size(clip_path_), std::nullopt, 30};
  }
  // The program's messages of one type (and id, when given), as the double received them.
  std::vector<json> sent(const std::string& type, const std::string& id = "") {
    std::vector<json> out;
    for (auto& conn : ws_connections(double_))
      for (auto& text : texts_of(conn)) {
        auto m = json::parse(text);
        if (m["t"] == type && (id.empty() || m["id"] == id)) out.push_back(m);
      }
    return out;
  }
  // Waits until the double has logged `n` such messages (they travel after the return).
  std::vector<json> sent_eventually(const std::string& type, size_t n, const std::string& id = "") {
    eventually([&] { return sent(type, id).size() >= n; }, 30s);
    return sent(type, id);
  }
  std::vector<json> puts_of(const std::string& id) {
    std::vector<json> out;
    for (auto& r : http_requests(double_, "put"))
      if (r["path"] == "/upload/" + id) out.push_back(r);
    return out;
  }

  fixtures::EnvGuard env_;
  fixtures::ServiceDouble double_{test_ca()};
  Folders folders_;
  RecordingEvents events_;
  std::unique_ptr<cloud::Cloud> cloud_;
  std::string clip_path_;
};

TEST_F(Upload, ClipIsAnnouncedPutWithItsBytesAndReportedDone) {
  auto link = cloud_->upload_clip("l-1a2b0042", clip(), "local");
  ASSERT_TRUE(link.ok()) << link.error();
  EXPECT_EQ(*link, "https://clips.example/c/l-1a2b0042");

  auto ready = sent("clipReady");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(cloud::message_text(ready[0]),
            R"({"duration":30.0,"id":"l-1a2b0042","size":3000123,"source":"local","t":"clipReady"})");
  auto puts = http_requests(double_, "put");
  ASSERT_EQ(puts.size(), 1u);
  const json& put = puts[0];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/upload/l-1a2b0042");
  EXPECT_EQ(put["size"], 3000123);
  EXPECT_EQ(put["sha256"], fixtures::sha256_file(clip_path_));
  const json& h = put["headers"];
  EXPECT_EQ(h["Content-Type"], "video/mp4");
  EXPECT_EQ(h["Content-Length"], "3000123");
  for (const char* absent : {"Expect", "Authorization", "Transfer-Encoding"})
    EXPECT_FALSE(h.contains(absent)) << absent;
  auto done = sent_eventually("uploadDone", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(cloud::message_text(done[0]), R"({"id":"l-1a2b0042","ok":true,"t":"uploadDone"})");

  // A redirect sends the whole body again to the new address.
  double_.script("put", R"([{"status":307,"location":"/upload/moved"}])");
  ASSERT_TRUE(cloud_->upload_clip("l-moved", clip(), "local").ok());
  auto moved = puts_of("moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["size"], 3000123);
  EXPECT_EQ(moved[0]["sha256"], fixtures::sha256_file(clip_path_));

  // A measured duration is announced in place of the nominal seconds; the chat's source too.
  auto measured = clip();
  measured.duration = 29.75;
  ASSERT_TRUE(cloud_->upload_clip("c-9", measured, "chat").ok());
  ready = sent("clipReady", "c-9");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(cloud::message_text(ready[0]),
            R"({"duration":29.75,"id":"c-9","size":3000123,"source":"chat","t":"clipReady"})");
}

TEST_F(Upload, EveryReplyGivesItsText) {
  const std::string victim = folders_.root + "/victim.txt";
  fixtures::write_file(victim, "keep me");
  const std::string put_here = "{put}";  // the double's own address for the request's id
  const std::string plain_put = "http://127.0.0.1:" + std::to_string(double_.port()) + "/upload/x";
  auto upload = [](const std::string& url, const char* public_url = "https://clips.example/p") {
    json m{{"t", "upload"}, {"id", "{id}"}, {"url", url}};
    if (public_url) m["publicUrl"] = public_url;
    return json{{"message", m}}.dump();
  };
  auto error = [](const char* reason) {
    json m{{"t", "error"}, {"id", "{id}"}};
    if (reason) m["reason"] = reason;
    return json{{"message", m}}.dump();
  };
  struct Case {
    std::string name;
    std::string reply;      // the double's answer to clipReady
    std::string put_reply;  // "" for the default 200
    bool ok;
    std::string text;  // the link, or the error text
    int puts;
    std::optional<std::string> done;  // uploadDone's error ("" for ok true); none: not sent
  } cases[] = {
      {"busy", error("busy"), "", false, "ya hay otras subidas en curso; espera a que terminen", 0, {}},
      {"size", error("size"), "", false, "tamaño de archivo no válido", 0, {}},
      {"too_big", error("too_big"), "", false, "el clip pesa más de lo que permite tu plan", 0, {}},
      {"timeout", error("timeout"), "", false, "BrivonBot no respondió a tiempo", 0, {}},
      {"too_long raw", error("too_long"), "", false, "too_long", 0, {}},
      {"rate_limited",
       error("rate_limited"),
       "",
       false,
       "has subido muchos clips en la última hora; espera un poco",
       0,
       {}},
      {"invalid_file", error("invalid_file"), "", false, "el archivo subido no era un vídeo válido", 0, {}},
      {"unknown code", error("Quota_X"), "", false, "Quota_X", 0, {}},
      {"empty code", error(""), "", false, "", 0, {}},
      {"no reason", error(nullptr), "", false, "error", 0, {}},
      {"voice result",
       R"({"message":{"t":"voiceResult","id":"{id}","ok":true}})",
       "",
       false,
       "respuesta inesperada",
       0,
       {}},
      {"empty url", upload(""), "", false, "la subida falló (dirección no admitida: solo http y https)", 0,
       "dirección no admitida: solo http y https"},
      {"file url", upload("file://" + victim), "", false,
       "la subida falló (dirección no admitida: solo http y https)", 0,
       "dirección no admitida: solo http y https"},
      {"ftp url", upload("ftp://127.0.0.1/x"), "", false,
       "la subida falló (dirección no admitida: solo http y https)", 0,
       "dirección no admitida: solo http y https"},
      {"plain http from an https service", upload(plain_put), "", false,
       "la subida falló (dirección no admitida: solo https)", 0, "dirección no admitida: solo https"},
      {"put 500", upload(put_here), R"({"status":500})", false, "la subida falló (HTTP 500)", 1, "HTTP 500"},
      {"put 404", upload(put_here), R"({"status":404})", false, "la subida falló (HTTP 404)", 1, "HTTP 404"},
      {"no public url", upload(put_here, nullptr), "", true, "", 1, ""},
      {"silent", R"({"silent":true})", "", false, "BrivonBot no respondió", 0, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.script("clipReady", "[" + c.reply + "]");
    double_.script("put", c.put_reply.empty() ? "[]" : "[" + c.put_reply + "]");
    const std::string id = "l-case" + std::to_string(n++);
    auto got = cloud_->upload_clip(id, clip(), "local");
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error());
    EXPECT_EQ(got.ok() ? *got : got.error(), c.text);
    EXPECT_EQ(sent("clipReady", id).size(), 1u);
    std::vector<json> done;
    if (c.done) {
      done = sent_eventually("uploadDone", 1, id);
    } else {
      std::this_thread::sleep_for(200ms);  // an uploadDone would have reached the double by now
      done = sent("uploadDone", id);
    }
    EXPECT_EQ(puts_of(id).size(), static_cast<size_t>(c.puts));
    if (!c.done) {
      EXPECT_TRUE(done.empty());
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0]["ok"], c.done->empty());
      if (!c.done->empty()) {
        EXPECT_EQ(done[0]["error"], *c.done);
      }
    }
  }
  EXPECT_EQ(fixtures::read_file(victim), "keep me");

  // A reply that comes after the wait has ended is dropped: no PUT, and the next request's
  // reply is its own.
  const double late_by = (kWaitMs + 1000) / 1000.0;
  double_.script(
      "clipReady",
      json::array({{{"delay", late_by}, {"message", {{"t", "upload"}, {"id", "{id}"}, {"url", "{put}"}}}}})
          .dump());
  auto late = cloud_->upload_clip("l-late", clip(), "local");
  EXPECT_EQ(late.error(), "BrivonBot no respondió");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(puts_of("l-late").empty());
  EXPECT_TRUE(cloud_->upload_clip("l-after", clip(), "local").ok());

  // A clip file that cannot be opened: the system's text, and no uploadDone.
  auto missing = clip();
  missing.path = folders_.root + "/gone.mp4";
  auto gone = cloud_->upload_clip("l-gone", missing, "local");
  EXPECT_EQ(gone.error(), "No such file or directory");
  EXPECT_EQ(sent_eventually("clipReady", 1, "l-gone").size(), 1u);
  std::this_thread::sleep_for(200ms);  // an uploadDone would have followed it by now
  EXPECT_TRUE(sent("uploadDone", "l-gone").empty());
}

TEST_F(Upload, VoiceRequestReturnsTheVerdictOrWhyNot) {
  struct Case {
    std::string name;
    std::string reply;  // the double's answer to "voice"; "" for its default verdict
    bool ok;
    std::string text;  // the error text
  } cases[] = {
      {"verdict", "", true, ""},
      {"rate_limited", R"({"message":{"t":"error","id":"{id}","reason":"rate_limited"}})", false,
       "has subido muchos clips en la última hora; espera un poco"},
      {"too_long translated", R"({"message":{"t":"error","id":"{id}","reason":"too_long"}})", false,
       "el clip es más largo de lo que permite tu plan"},
      {"upload reply", R"({"message":{"t":"upload","id":"{id}","url":"x"}})", false, "respuesta inesperada"},
      {"silent", R"({"silent":true})", false, "BrivonBot no respondió"},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double_.script("voice", c.reply.empty() ? "[]" : "[" + c.reply + "]");
    auto got = cloud_->send_voice_command("cambia el título a Hola", "es");
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? got->dump() : got.error());
    auto voice = sent_eventually("voice", ++asked);
    ASSERT_EQ(voice.size(), asked);
    const std::string id = voice.back()["id"];
    EXPECT_TRUE(id.starts_with("v-")) << id;
    EXPECT_EQ(cloud::message_text(voice.back()),
              R"({"id":")" + id + R"(","lang":"es","t":"voice","text":"cambia el título a Hola"})");
    if (c.ok) {
      EXPECT_EQ(*got, json({{"t", "voiceResult"},
                            {"id", id},
                            {"ok", true},
                            {"kind", "title"},
                            {"value", "cambia el título a Hola"}}));
    } else {
      EXPECT_EQ(got.error(), c.text);
    }
  }
}

TEST(UploadOffline, WithoutSessionNothingIsSentOrAwaited) {
  test_ca();
  fixtures::ServiceDouble service(test_ca());
  ASSERT_TRUE(service.ok());
  Folders folders;
  RecordingEvents events;
  write_account(folders, service.base_url(), "tok");
  auto cloud = make_cloud(folders, events);  // never started: linked, no session
  const std::string path = folders.root + "/c.mp4";
  fixtures::write_random_file(path, 1000);
  const auto t0 = std::chrono::steady_clock::now();
  auto up = cloud->upload_clip("l-1", cloud::ClipFile{path, "c.mp4", 1000, 10.0, 10}, "local");
  EXPECT_EQ(up.error(), "sin conexión con BrivonBot");
  auto voice = cloud->send_voice_command("hola", "es");
  EXPECT_EQ(voice.error(), "sin conexión con BrivonBot");
  // Answered at once, not after a wait for a reply that cannot come.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, cloud::kVoiceReplyWait / 2);
  EXPECT_TRUE(ws_connections(service).empty());
}

// The program's resident memory while a 200 MB clip goes up: measured in a process of its own
// (upload_memory_run) with the sanitizer's quarantine off, since freed blocks that the address
// sanitizer holds back to catch late uses would count as growth.
TEST(UploadMemory, LargeClipIsStreamedNotHeld) {
  auto r = fixtures::run({UPLOAD_MEMORY_EXE}, {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0"},
                         std::chrono::minutes(5));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("resident memory grew by"), std::string::npos) << r.out << r.err;
}

}  // namespace
