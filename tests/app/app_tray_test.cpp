// The program as the streamer uses it from anywhere: the global shortcuts typed by xdotool on a
// private X server, the tray menu read and clicked through a StatusNotifierWatcher, the desktop
// notifications on a recording server, and the page's events tapped on the test transport.
// Real FFmpeg records the private screen into the buffer throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "common/desktop_session.h"
#include "fixtures/fixtures.h"
#include "shell/shortcuts.h"

namespace {

using fixtures::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Parses each line as its own JSON value and keeps only the lines that parse. A blank line, or a
// last line still being written by a helper, is dropped instead of throwing, so the file can be
// read while it grows.
std::vector<json> json_lines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// Resolves a path against the source tree named by APP_TRAY_SOURCE_DIR, so the helper scripts are
// found whatever the test's working directory.
std::string tool(const std::string& rel) { return std::string(APP_TRAY_SOURCE_DIR) + "/" + rel; }

// A private desktop session (X, session bus, sound server, tray host, notification server),
// the program's folders, and the program started in it.
class Desktop : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body runs. A session that never came up is
  // reported with the helper log as the message.
  void SetUp() override {
    clips_ = session_.dir() + "/clips";
    ASSERT_TRUE(session_.ready()) << read_file(session_.helper_log());
  }
  void TearDown() override {
    // Kills the program only if it was started and not yet reaped. wait_exit then reaps it, so an
    // assertion that ended the test early leaves no program behind.
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }

  std::string sni_state() const { return session_.sni_state(); }
  std::string notes() const { return session_.notes(); }
  std::string events_file() const { return session_.dir() + "/events.jsonl"; }
  std::string data_dir() const { return session_.data_dir(); }
  std::string log_path() const { return session_.log_path(); }

  void write_settings(const std::string& language) {
    // The settings are written before start(), because the program reads them when it starts. A
    // clip_secs of 10 is the value the save test later finds as clip-saving's payload.
    fs::create_directories(fs::path(session_.settings_path()).parent_path());
    json s = {{"language", language}, {"clip_secs", 10},        {"clips_dir", clips_}, {"fps", 30},
              {"system_audio", true}, {"tray_hint_shown", true}};
    std::ofstream(session_.settings_path()) << s.dump(2);
  }

  void start() {
    // The program writes its page events to transport.json. The tap helper is given the same file
    // and writes what it sees to events.jsonl, which clip_events and tap_connected read.
    std::vector<std::string> env = session_.env();
    env.push_back("BRIVON_TEST_TRANSPORT_FILE=" + session_.dir() + "/transport.json");
    pid_ = fixtures::start_background({BRIVONCLIPS_EXE, "--minimized"}, env, session_.dir() + "/program.log");
    session_.start_helper({"/usr/bin/python3", tool("tests/app/event_tap.py"),
                           session_.dir() + "/transport.json", events_file()});
  }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // Caches the status, because a reaped pid cannot be waited for again. Later calls, TearDown's
    // included, get the stored value.
    if (!exit_status_) exit_status_ = fixtures::wait_exit(pid_, limit);
    return exit_status_;
  }

  // The first readable tray item, or null.
  json tray() const {
    // A state file that is half-written or has no items reads as "no tray yet", so wait_until
    // keeps polling instead of failing.
    auto s = json::parse(read_file(sni_state()), nullptr, false);
    if (s.is_discarded() || !s.contains("items")) return nullptr;
    // Items that report an error, or that have no menu, are skipped.
    for (auto& i : s["items"])
      if (!i.contains("error") && i.contains("menu")) return i;
    return nullptr;
  }
  bool tray_title_is(const std::string& title, std::chrono::seconds limit = 120s) {
    return fixtures::wait_until(
        [&] {
          auto t = tray();
          return !t.is_null() && t["Title"] == title;
        },
        limit);
  }
  // The watcher sees the title, the menu and the picture change one at a time: waits for all
  // three, so that what the test then reads is one state.
  bool tray_is(const std::string& title, const std::vector<std::string>& menu, const std::string& icon) {
    return fixtures::wait_until(
        [&] {
          auto t = tray();
          return !t.is_null() && t["Title"] == title && labels(t) == menu && t["IconName"] == icon;
        },
        60s);
  }
  static std::vector<std::string> labels(const json& item) {
    std::vector<std::string> out;
    // Separators are left out, and a disabled entry gets " (off)" appended (for example "Guardar
    // clip (off)" while paused). One vector comparison then checks both the labels and whether
    // each entry is enabled.
    for (auto& e : item["menu"])
      if (e["type"] != "separator")
        out.push_back(e["label"].get<std::string>() + (e["enabled"].get<bool>() ? "" : " (off)"));
    return out;
  }
  std::vector<json> clip_events() const {
    std::vector<json> out;
    for (auto& e : json_lines(events_file()))
      if (e.contains("event") && e["event"].get<std::string>().rfind("clip-", 0) == 0) out.push_back(e);
    return out;
  }
  bool tap_connected() const {
    return fixtures::wait_until(
        [&] {
          auto l = json_lines(events_file());
          // The tap counts as connected once it has written at least one parsable event line.
          return !l.empty();
        },
        60s);
  }
  int newest_segment() const {
    int best = -1;
    std::error_code ec;
    // The error_code overloads make a missing or unreadable buffer folder end the loop instead of
    // throwing. The result is then -1, as it is when no seg_N.ts exists.
    for (auto it = fs::directory_iterator(data_dir() + "/buffer", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::smatch m;
      std::string name = it->path().filename().string();
      if (std::regex_match(name, m, std::regex(R"(seg_(\d+)\.ts)"))) best = std::max(best, std::stoi(m[1]));
    }
    return best;
  }
  std::vector<pid_t> ffmpegs() const { return fixtures::find_processes(data_dir()); }
  void key(const std::string& keys) {
    auto r = fixtures::run({"xdotool", "key", keys});
    // This ASSERT returns only from key(), not from the test. The test's next wait then fails on
    // its own.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string diagnostics() const {
    return "--- program ---\n" + read_file(session_.dir() + "/program.log") + "--- helpers ---\n" +
           read_file(session_.helper_log());
  }

  testing_support::DesktopSession session_{"app-tray"};
  std::string clips_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

TEST_F(Desktop, SaveShortcutSavesAClipWithNotificationAndEventsInOrder) {
  // The page's events are tapped on the test transport.
  if (!fixtures::test_hooks_built()) GTEST_SKIP() << fixtures::kNoTestHooks;
  write_settings("es");
  start();
  ASSERT_TRUE(tray_title_is("BrivonClips \u00b7 Grabando")) << diagnostics();
  ASSERT_TRUE(tap_connected()) << diagnostics();
  // Enough buffer for a 10 s clip.
  ASSERT_TRUE(fixtures::wait_until([&] { return newest_segment() >= 7; }, 120s)) << diagnostics();

  key("ctrl+alt+c");
  // Waits for at least two clip events, then waits one more second. A stray third event would
  // arrive in that second and fail the exact count below.
  ASSERT_TRUE(fixtures::wait_until([&] { return clip_events().size() >= 2; }, 120s)) << diagnostics();
  std::this_thread::sleep_for(1s);
  auto events = clip_events();
  ASSERT_EQ(events.size(), 2u) << json(events).dump();
  EXPECT_EQ(events[0]["event"], "clip-saving");
  // 10 is the clip_secs written by write_settings("es").
  EXPECT_EQ(events[0]["payload"], 10);
  EXPECT_EQ(events[1]["event"], "clip-saved");
  json entry = events[1]["payload"];
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this compares the set of keys. The expected list
  // is alphabetical to match.
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "duration", "file_name", "path", "seconds",
                                            "size_bytes", "thumb", "url"}));
  EXPECT_EQ(entry["seconds"], 10);
  ASSERT_TRUE(entry["duration"].is_number());
  // The cut follows whole segments, so the duration is only checked to within 0.6 s of the 10 s
  // asked for.
  EXPECT_NEAR(entry["duration"].get<double>(), 10.0, 0.6);
  EXPECT_TRUE(entry["url"].is_null());
  const std::string file = entry["file_name"];
  EXPECT_EQ(entry["path"], (fs::path(clips_) / file).string());
  EXPECT_TRUE(fs::is_regular_file(fs::path(clips_) / file));
  size_t mp4s = 0;
  // Exactly one .mp4 in the clips folder means the single shortcut press wrote a single file.
  for (auto& f : fs::directory_iterator(clips_)) mp4s += f.path().extension() == ".mp4";
  EXPECT_EQ(mp4s, 1u);

  auto shown = json_lines(notes());
  ASSERT_FALSE(shown.empty());
  const json& last = shown.back();
  EXPECT_EQ(last["summary"], "Clip guardado");
  // The notification body rounds the measured duration: for example, 10.4 gives "10 s".
  const long secs = std::lround(entry["duration"].get<double>());
  EXPECT_EQ(last["body"], file + " \u00b7 " + std::to_string(secs) + " s");
  EXPECT_EQ(last["app_name"], "BrivonClips");
}

TEST_F(Desktop, PauseShortcutStopsAndRestartsRecordingAndTheTrayFollows) {
  write_settings("es");
  start();
  ASSERT_TRUE(tray_title_is("BrivonClips \u00b7 Grabando")) << diagnostics();
  const std::vector<std::string> recording_menu{"Guardar clip", "Pausar grabación", "Ajustes",
                                                "Abrir carpeta de clips", "Salir"};
  tray_is("BrivonClips \u00b7 Grabando", recording_menu, "brivon-tray-dark-rec-32");
  json item = tray();
  EXPECT_EQ(labels(item), recording_menu);
  EXPECT_EQ(item["IconName"], "brivon-tray-dark-rec-32");
  ASSERT_FALSE(ffmpegs().empty());

  // Counts the notifications first, so the wait below sees the pause notification as one more
  // line.
  size_t notes_before = json_lines(notes()).size();
  key("ctrl+alt+p");
  ASSERT_TRUE(tray_title_is("BrivonClips \u00b7 En pausa", 60s)) << diagnostics();
  const std::vector<std::string> paused_menu{"Guardar clip (off)", "Reanudar grabación", "Ajustes",
                                             "Abrir carpeta de clips", "Salir"};
  tray_is("BrivonClips \u00b7 En pausa", paused_menu, "brivon-tray-dark-paused-32");
  item = tray();
  EXPECT_EQ(labels(item), paused_menu);
  EXPECT_EQ(item["IconName"], "brivon-tray-dark-paused-32");
  // Pausing has to stop FFmpeg, not just change the tray.
  EXPECT_TRUE(fixtures::wait_until([&] { return ffmpegs().empty(); }, 30s)) << "recording stopped";
  ASSERT_TRUE(fixtures::wait_until([&] { return json_lines(notes()).size() > notes_before; }, 30s));
  auto shown = json_lines(notes());
  EXPECT_EQ(shown.back()["summary"], "BrivonClips");
  EXPECT_EQ(shown.back()["body"], "Grabación en pausa. No se guarda nada de la pantalla.");

  notes_before = shown.size();
  key("ctrl+alt+p");
  // The second press resumes. Its notification and the tray returning to the recording state are
  // both checked.
  ASSERT_TRUE(fixtures::wait_until([&] { return json_lines(notes()).size() > notes_before; }, 30s));
  EXPECT_EQ(json_lines(notes()).back()["body"], "Grabación reanudada.");
  ASSERT_TRUE(tray_title_is("BrivonClips \u00b7 Grabando")) << diagnostics();
  tray_is("BrivonClips \u00b7 Grabando", recording_menu, "brivon-tray-dark-rec-32");
  EXPECT_EQ(labels(tray())[1], "Pausar grabación");
  EXPECT_FALSE(ffmpegs().empty());
}

TEST_F(Desktop, TakenShortcutIsLoggedTheProgramRunsOnAndTrayQuitEndsIt) {
  // Another program holds the save combination before we start.
  auto other = shell::make_global_shortcuts([](const shell::Shortcut&, bool) {},
                                            [](std::function<void()> fn) { fn(); });
  ASSERT_TRUE(other.ok()) << other.error();
  // The combination is registered before start(), and `other` lives until the test ends. The
  // program therefore finds the combination already held for its whole run, and must log that and
  // carry on.
  ASSERT_TRUE(other.value()->register_shortcut({shell::kModControl | shell::kModAlt, 46}, "other").ok());

  write_settings("en");
  start();
  ASSERT_TRUE(tray_title_is("BrivonClips \u00b7 Recording")) << diagnostics();
  const std::vector<std::string> menu{"Save clip", "Pause recording", "Settings", "Open clips folder", "Quit"};
  tray_is("BrivonClips \u00b7 Recording", menu, "brivon-tray-dark-rec-32");
  EXPECT_EQ(labels(tray()), menu);
  EXPECT_TRUE(fixtures::wait_until(
      [&] {
        return read_file(log_path()).find("[app] atajos no disponibles (Control+Alt+KeyC / Control+Alt+KeyP): "
                                          "Control+Alt+KeyC ya está en uso por otra aplicación") !=
               std::string::npos;
      },
      30s))
      << read_file(log_path());
  ASSERT_FALSE(ffmpegs().empty());

  auto r = fixtures::run(
      {"/usr/bin/python3", tool("tools/sni_watcher/sni_watcher.py"), "click", sni_state(), "Quit"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto status = wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << diagnostics();
  // WIFEXITED with code 0 means the program ended by its own quit, not by a signal or a crash.
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Stopping the program must also end the FFmpeg it started.
  EXPECT_TRUE(fixtures::wait_until([&] { return ffmpegs().empty(); }, 10s))
      << "an FFmpeg outlived the program";
}

}  // namespace
