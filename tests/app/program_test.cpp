// The desktop program itself under a private X server, session bus and sound server: start-up,
// the rolling buffer, the window, close to tray, the second launch and the ways it ends.
// Real FFmpeg, real WebKitGTK; a StatusNotifierWatcher and a notification server on the bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/desktop_session.h"
#include "fixtures.h"

// Xlib's macros (None, Status, ...) must come after GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using fixtures::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t count_lines(const std::string& path) {
  std::string text = read_file(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The helper scripts live in the source tree whatever folder the test runs in.
const bool source_dir_known = [] { return ::setenv("BRIVON_SOURCE_DIR", BRIVON_TEST_SOURCE_DIR, 0) == 0; }();

// One private desktop session and the program's buffer.
class Session : public testing_support::DesktopSession {
 public:
  explicit Session(bool tray_host = true) : DesktopSession("program", tray_host) {
    if (!ready())
      ADD_FAILURE() << "tray watcher or notification server did not start: " << read_file(helper_log());
  }
  std::string buffer_dir() const { return data_dir() + "/buffer"; }

  // Segment files of the buffer.
  size_t segments() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(buffer_dir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().extension() == ".ts") n++;
    return n;
  }
  // Highest segment index seen (the buffer trims old ones, so counts alone can stall).
  int newest_segment() const {
    std::error_code ec;
    int best = -1;
    for (auto it = fs::directory_iterator(buffer_dir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::smatch m;
      std::string name = it->path().filename().string();
      if (std::regex_match(name, m, std::regex(R"(seg_(\d+)\.ts)"))) best = std::max(best, std::stoi(m[1]));
    }
    return best;
  }
  // FFmpeg processes (capture or probe) writing into this session's folders.
  std::vector<pid_t> ffmpegs() const { return fixtures::find_processes(data_dir()); }
};

class Program {
 public:
  Program(const Session& s, std::vector<std::string> args, const std::vector<std::string>& extra_env = {})
      : session_(s) {
    std::vector<std::string> argv = {BRIVONCLIPS_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    stderr_ = s.dir() + "/stderr-" + std::to_string(counter_++) + ".log";
    pid_ = fixtures::start_background(argv, s.env(extra_env), stderr_);
  }
  ~Program() {
    if (!status_) {
      kill(pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  pid_t pid() const { return pid_; }
  const std::string& stderr_path() const { return stderr_; }
  // Exit status once the process ended (reaped here), else nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (!status_) status_ = fixtures::wait_exit(pid_, limit);
    return status_;
  }

 private:
  const Session& session_;
  pid_t pid_ = -1;
  std::string stderr_;
  std::optional<int> status_;
  static inline int counter_ = 0;
};

// The window "main" as the X server sees it.
struct WindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  std::optional<std::pair<int, int>> min_size;
};

class X11 {
 public:
  explicit X11(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~X11() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Top-level windows titled exactly "BrivonClips" that carry a size hint (GTK's leader
  // window has the title too but no minimum size).
  std::vector<WindowInfo> windows() {
    std::vector<WindowInfo> out;
    if (!dpy_) return out;
    XSync(dpy_, False);
    Window root = DefaultRootWindow(dpy_), parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; i++) {
      char* name = nullptr;
      if (!XFetchName(dpy_, children[i], &name) || !name) continue;
      bool ours = std::string(name) == "BrivonClips";
      XFree(name);
      if (!ours) continue;
      WindowInfo w;
      w.id = children[i];
      XWindowAttributes a;
      XGetWindowAttributes(dpy_, children[i], &a);
      w.x = a.x, w.y = a.y, w.width = a.width, w.height = a.height;
      w.viewable = a.map_state == IsViewable;
      XSizeHints hints;
      long supplied = 0;
      if (XGetWMNormalHints(dpy_, children[i], &hints, &supplied) && (hints.flags & PMinSize))
        w.min_size = std::make_pair(hints.min_width, hints.min_height);
      if (w.min_size) out.push_back(w);
    }
    if (children) XFree(children);
    return out;
  }
  std::optional<WindowInfo> main_window() {
    auto all = windows();
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  bool main_visible() {
    auto w = main_window();
    return w && w->viewable;
  }
  // What a window manager sends for the title bar's close button.
  void request_close(unsigned long window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, window, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
};

// Waits until the buffer holds a completed segment: one that a newer segment follows.
bool wait_for_completed_segment(const Session& s, std::chrono::milliseconds limit) {
  return fixtures::wait_until([&] { return s.newest_segment() >= 1; }, limit);
}

TEST(Program, StartsRecordsShowsItsWindowAndLivesInTheTray) {
  Session s;
  X11 x(s.display());
  Program p(s, {}, {"BRIVON_STARTUP_TRACE=1"});

  ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(s.log_path()); }, 60s))
      << read_file(p.stderr_path());
  ASSERT_TRUE(fixtures::wait_until([&] { return x.main_visible(); }, 60s)) << read_file(p.stderr_path());
  auto w = x.main_window();
  EXPECT_EQ(w->width, 880);
  EXPECT_EQ(w->height, 640);
  EXPECT_EQ(w->min_size, std::make_pair(720, 520));
  EXPECT_EQ(w->x, (1280 - 880) / 2);  // centred on the screen
  EXPECT_EQ(w->y, (720 - 640) / 2);
  ASSERT_TRUE(wait_for_completed_segment(s, 120s)) << read_file(p.stderr_path());
  std::string log = read_file(s.log_path());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[app\] BrivonClips 0\.2\.8 arranca · \S)")))
      << log;
  EXPECT_FALSE(fs::exists(s.settings_path()));  // the start never writes the settings

  // Closing hides the window; recording goes on; the first close stores the flag and tells once.
  x.request_close(w->id);
  ASSERT_TRUE(fixtures::wait_until([&] { return !x.main_visible(); }, 20s));
  ASSERT_TRUE(fixtures::wait_until([&] { return count_lines(s.notes()) == 1; }, 20s));
  EXPECT_NE(read_file(s.notes()).find(
                "BrivonClips sigue grabando en la bandeja. Clic derecho en el icono para ver opciones."),
            std::string::npos)
      << read_file(s.notes());
  EXPECT_NE(read_file(s.settings_path()).find("\"tray_hint_shown\": true"), std::string::npos)
      << read_file(s.settings_path());
  int seen = s.newest_segment();
  EXPECT_TRUE(fixtures::wait_until([&] { return s.newest_segment() > seen; }, 30s)) << "recording stopped";
  EXPECT_FALSE(p.wait_exit(0ms));

  // A second launch hands over to the first, whose window comes back, and ends at once.
  auto started = std::chrono::steady_clock::now();
  Program second(s, {"--minimized"});
  auto rc = second.wait_exit(30s);
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(rc) << "second launch still running";
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(second.stderr_path());
  std::printf("second launch ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(fixtures::wait_until([&] { return x.main_visible(); }, 20s));

  // Later closes only hide.
  x.request_close(x.main_window()->id);
  ASSERT_TRUE(fixtures::wait_until([&] { return !x.main_visible(); }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_lines(s.notes()), 1u);

  // The start-up trace ended once the page ran; its once-a-second status requests since then
  // (several seconds of them by now) are not traced.
  const std::string trace = read_file(p.stderr_path());
  const size_t end = trace.find("[arranque] ");
  const size_t over = trace.find(" arranque terminado\n");
  EXPECT_NE(end, std::string::npos) << trace;
  ASSERT_NE(over, std::string::npos) << trace;
  EXPECT_EQ(trace.find("[arranque] ", over), std::string::npos) << trace.substr(over);
  EXPECT_NE(trace.find("respuesta list_clips"), std::string::npos) << trace;

  // SIGTERM (the session's logout) takes the exit path: code 0 and no FFmpeg left behind.
  ASSERT_FALSE(s.ffmpegs().empty());
  kill(p.pid(), SIGTERM);
  rc = p.wait_exit(60s);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
  EXPECT_TRUE(fixtures::wait_until([&] { return s.ffmpegs().empty(); }, 10s));
  // The last minutes of the screen are gone with the program.
  EXPECT_EQ(s.newest_segment(), -1);
}

TEST(Program, MinimizedRecordsWithoutShowingAndSigkillLeavesNoFfmpeg) {
  Session s;
  X11 x(s.display());
  Program p(s, {"--minimized"});
  ASSERT_TRUE(wait_for_completed_segment(s, 120s)) << read_file(p.stderr_path());
  EXPECT_FALSE(x.main_visible());
  int seen = s.newest_segment();
  ASSERT_TRUE(fixtures::wait_until([&] { return s.newest_segment() > seen; }, 30s));
  EXPECT_FALSE(x.main_visible());

  ASSERT_FALSE(s.ffmpegs().empty());
  kill(p.pid(), SIGKILL);
  ASSERT_TRUE(p.wait_exit(20s));
  EXPECT_TRUE(fixtures::wait_until([&] { return s.ffmpegs().empty(); }, 10s))
      << "FFmpeg outlived the program";
}

TEST(Program, SigtermWhileTheEngineStartsStillEndsCleanly) {
  // The exit path stops the engine on the main thread while the start thread is busy probing
  // encoders: neither may wait for the other.
  Session s;
  Program p(s, {"--minimized"});
  ASSERT_TRUE(fixtures::wait_until([&] { return !s.ffmpegs().empty(); }, 60s)) << read_file(p.stderr_path());
  kill(p.pid(), SIGTERM);
  auto rc = p.wait_exit(60s);
  ASSERT_TRUE(rc) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
  EXPECT_TRUE(fixtures::wait_until([&] { return s.ffmpegs().empty(); }, 10s));
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(Program, ALaunchBesideAStoppedInstanceEndsAndStartsNoCapture) {
  Session s;
  Program p(s, {"--minimized"});
  ASSERT_TRUE(wait_for_completed_segment(s, 120s)) << read_file(p.stderr_path());
  auto captures = s.ffmpegs();
  ASSERT_FALSE(captures.empty());

  // The running instance hangs (stopped): the next launch cannot hand over, and must end
  // instead of becoming a second recorder of the same buffer.
  ASSERT_EQ(kill(p.pid(), SIGSTOP), 0);
  Program second(s, {});
  auto rc = second.wait_exit(60s);
  kill(p.pid(), SIGCONT);
  ASSERT_TRUE(rc) << "the second launch went on as an instance of its own";
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) != 0) << *rc;
  EXPECT_NE(read_file(second.stderr_path()).find("ya está en marcha pero no responde"), std::string::npos)
      << read_file(second.stderr_path());
  // It started nothing: no capture, no start-up record in the log.
  auto now = s.ffmpegs();
  for (pid_t f : now) {
    EXPECT_NE(std::find(captures.begin(), captures.end(), f), captures.end())
        << "a new FFmpeg: " << fixtures::proc_cmdline(f);
  }
  EXPECT_EQ(count_of(read_file(s.log_path()), " [app] BrivonClips 0.2.8 arranca"), 1u);

  // Running again, the first instance still records and takes launches.
  int seen = s.newest_segment();
  EXPECT_TRUE(fixtures::wait_until([&] { return s.newest_segment() > seen; }, 30s));
  Program third(s, {});
  rc = third.wait_exit(30s);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(third.stderr_path());
}

TEST(Program, RunsWithoutATrayHostAndALaunchShowsTheWindow) {
  Session s(false);
  X11 x(s.display());
  Program p(s, {"--minimized"});
  ASSERT_TRUE(fixtures::wait_until(
      [&] { return read_file(s.log_path()).find("[ui] página cargada") != std::string::npos; }, 60s))
      << read_file(p.stderr_path());
  // The indicator library turns to its fallback about a second after it finds no host.
  std::this_thread::sleep_for(5s);
  ASSERT_FALSE(p.wait_exit(0ms)) << read_file(p.stderr_path());
  EXPECT_FALSE(x.main_visible());

  Program second(s, {});
  auto rc = second.wait_exit(30s);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(second.stderr_path());
  EXPECT_TRUE(fixtures::wait_until([&] { return x.main_visible(); }, 20s));

  kill(p.pid(), SIGTERM);
  rc = p.wait_exit(60s);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
}

TEST(Program, KeepsItsServiceLinkAndNeverWritesTheTokenInTheClear) {
  // An account of the older plain form, linked to the service double over TLS.
  Session s;
  const std::string token = "tok-PROGRAM-7e1d44b0";
  auto ca = fixtures::make_test_ca(s.dir() + "/ca");
  fixtures::ServiceDouble service(ca);
  ASSERT_TRUE(service.ok());
  // A chat clip request arrives the moment the session opens, before anything else could
  // happen: it is answered (a clip or why not), never dropped.
  service.script("ws", R"([{"actions":[{"text":"{\"t\":\"hello\",\"maxSecs\":120,\"premium\":true}"},)"
                       R"({"text":"{\"t\":\"clip\",\"id\":\"chat-open-1\",\"by\":\"ana\",\"secs\":10}"}]}])");
  const std::string config = s.home() + "/.config/com.brivonbot.clips";
  fs::create_directories(config);
  fixtures::write_file(config + "/account.json", R"({"server":")" + service.base_url() +
                                                     R"(","channel":"canal","token":")" + token + R"("})");
  Program p(s, {"--minimized"}, {"BRIVON_SERVER=" + service.base_url(), "SSL_CERT_FILE=" + ca.ca_file});

  ASSERT_TRUE(fixtures::wait_until(
      [&] { return service.log().find("\"kind\": \"text\"") != std::string::npos; }, 60s))
      << read_file(p.stderr_path());
  const std::string log = service.log();
  EXPECT_NE(log.find("\"Authorization\": \"Bearer " + token + "\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\"t\":\"status\",\"version\":\"0.2.8\")"), std::string::npos) << log;
  const std::string account = read_file(config + "/account.json");
  EXPECT_NE(account.find("\"token_enc\": "), std::string::npos) << account;
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        const std::string l = service.log();
        return l.find(R"(\"id\":\"chat-open-1\")") != std::string::npos &&
               (l.find(R"(\"t\":\"clipFailed\")") != std::string::npos ||
                l.find(R"(\"t\":\"clipReady\")") != std::string::npos);
      },
      90s))
      << service.log();

  kill(p.pid(), SIGTERM);
  auto rc = p.wait_exit(60s);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
  // Every file of the session: settings, account, key, log, buffer, the program's standard error.
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(s.dir())) {
    if (!e.is_regular_file()) continue;
    files++;
    EXPECT_EQ(read_file(e.path().string()).find(token), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 5u);
}

TEST(Program, APairingOnAFreshProfileIsStillLinkedAfterARestart) {
  // A new user: nothing saved yet, so no settings folder; the link is made from the page.
  Session s;
  const std::string token = "tok-FIRST-RUN-0c5e";
  auto ca = fixtures::make_test_ca(s.dir() + "/ca");
  fixtures::ServiceDouble service(ca);
  ASSERT_TRUE(service.ok());
  service.script("pair_start",
                 R"([{"json":{"deviceCode":"d","userCode":"PRIM","verifyUrl":"","interval":2}}])");
  service.script("pair_poll", "[]",
                 R"({"json":{"status":"ok","token":")" + token + R"(","channel":"canal"}})");
  const std::string transport = s.dir() + "/transport.json";
  const std::vector<std::string> env = {"BRIVON_SERVER=" + service.base_url(), "SSL_CERT_FILE=" + ca.ca_file,
                                        "BRIVON_TEST_TRANSPORT_FILE=" + transport};
  const std::string config = s.home() + "/.config/com.brivonbot.clips";
  auto call = [&](const std::string& command) {
    return fixtures::run(
        {"/usr/bin/python3", std::string(BRIVON_TEST_SOURCE_DIR) + "/tests/app/transport_call.py", transport,
         command},
        {}, 60s);
  };
  const std::string bearer = "\"Authorization\": \"Bearer " + token + "\"";

  {
    Program p(s, {"--minimized"}, env);
    auto linked = call("cloud_link");
    ASSERT_EQ(linked.status, 0) << linked.out << linked.err << read_file(p.stderr_path());
    ASSERT_TRUE(fixtures::wait_until([&] { return count_of(service.log(), bearer) == 1; }, 60s))
        << read_file(p.stderr_path());
    EXPECT_FALSE(fs::exists(s.settings_path()));
    kill(p.pid(), SIGTERM);
    auto rc = p.wait_exit(60s);
    ASSERT_TRUE(rc);
    EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
  }
  struct stat folder {
  }, account{};
  ASSERT_EQ(::stat(config.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((config + "/account.json").c_str(), &account), 0);
  EXPECT_EQ(account.st_mode & 0777, 0600u);

  fs::remove(transport);
  Program again(s, {"--minimized"}, env);
  ASSERT_TRUE(fixtures::wait_until([&] { return count_of(service.log(), bearer) == 2; }, 60s))
      << read_file(again.stderr_path());
  bool connected = false;
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        auto answer = call("get_cloud");
        connected = answer.out.find(R"("linked": true, "connected": true)") != std::string::npos;
        return connected;
      },
      30s));
  kill(again.pid(), SIGTERM);
  auto rc = again.wait_exit(60s);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(again.stderr_path());
  for (auto& e : fs::recursive_directory_iterator(s.dir())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(read_file(e.path().string()).find(token), std::string::npos) << e.path();
  }
}

TEST(Program, AHungServiceNeitherHoldsTheExitNorLosesTheNextLaunch) {
  Session s;
  auto ca = fixtures::make_test_ca(s.dir() + "/ca");
  fixtures::ServiceDouble service(ca);
  ASSERT_TRUE(service.ok());
  service.script("ws", R"([{"actions":[{"text":"{\"t\":\"hello\",\"maxSecs\":120}"}]}])");
  // The upload's bytes arrive; the answer to them never does.
  service.script("put", "[]", R"({"delay":600})");
  const std::string config = s.home() + "/.config/com.brivonbot.clips";
  fs::create_directories(config);
  fixtures::write_file(config + "/account.json", R"({"server":")" + service.base_url() +
                                                     R"(","channel":"canal","token":"tok-HUNG-1"})");
  const std::vector<std::string> env = {"BRIVON_SERVER=" + service.base_url(), "SSL_CERT_FILE=" + ca.ca_file};
  Program p(s, {"--minimized"}, env);
  ASSERT_TRUE(wait_for_completed_segment(s, 120s)) << read_file(p.stderr_path());

  // A clip saved with the shortcut (registered once the loop is idle: pressed until it counts).
  auto put_seen = [&] { return service.log().find("\"route\": \"put\"") != std::string::npos; };
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        fixtures::run({"xdotool", "key", "ctrl+alt+c"});
        return fixtures::wait_until(put_seen, 5s);
      },
      90s))
      << read_file(p.stderr_path());

  // The service stops answering without closing anything, the upload in flight.
  ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
  const auto asked = std::chrono::steady_clock::now();
  kill(p.pid(), SIGTERM);
  // A launch meanwhile is not lost: it waits for the end, then is the program.
  Program next(s, {"--minimized"}, env);
  auto rc = p.wait_exit(60s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(rc) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
  std::printf("ended %lld ms after SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Well inside the half minute and more that the service's time-outs would take.
  EXPECT_LT(took, 20s);
  // The saved clip stays, as for any failed upload.
  size_t clips = 0;
  for (auto& e : fs::recursive_directory_iterator(s.home(), fs::directory_options::skip_permission_denied))
    if (e.path().extension() == ".mp4") clips++;
  EXPECT_GE(clips, 1u);

  ASSERT_TRUE(fixtures::wait_until(
      [&] { return count_of(read_file(s.log_path()), " [app] BrivonClips 0.2.8 arranca") == 2; }, 60s))
      << read_file(next.stderr_path());
  EXPECT_FALSE(next.wait_exit(0ms)) << read_file(next.stderr_path());
  kill(next.pid(), SIGTERM);
  rc = next.wait_exit(60s);
  kill(service.pid(), SIGCONT);
  ASSERT_TRUE(rc);
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(next.stderr_path());
}

// FIFOs, links to FIFOs elsewhere, then links to /dev/zero, planted in a fresh home at every
// file the program reads at start: it neither hangs nor fills its memory, records with the
// defaults, ends on SIGTERM, and leaves every planted thing where it was.
TEST(Program, StartsPastPlantedFifosAndLinksAndLeavesThemAlone) {
  enum class Plant { fifo, link_to_fifo, link_to_zero };
  for (Plant plant : {Plant::fifo, Plant::link_to_fifo, Plant::link_to_zero}) {
    SCOPED_TRACE(plant == Plant::fifo           ? "FIFOs"
                 : plant == Plant::link_to_fifo ? "links to FIFOs"
                                                : "links to /dev/zero");
    Session s;
    const std::string config = s.home() + "/.config/com.brivonbot.clips";
    const std::string elsewhere = s.home() + "/dotfiles";
    fs::create_directories(config);
    fs::create_directories(s.data_dir());
    fs::create_directories(elsewhere);
    const std::vector<std::string> planted = {s.settings_path(), config + "/account.json",
                                              config + "/uploads.json", s.data_dir() + "/token.key"};
    for (const auto& path : planted) {
      const std::string fifo =
          plant == Plant::fifo ? path : elsewhere + "/" + fs::path(path).filename().string();
      if (plant != Plant::link_to_zero) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
      }
      if (plant != Plant::fifo) fs::create_symlink(plant == Plant::link_to_zero ? "/dev/zero" : fifo, path);
    }
    Program p(s, {"--minimized"});
    ASSERT_TRUE(wait_for_completed_segment(s, 120s)) << read_file(p.stderr_path());
    const std::string log = read_file(s.log_path());
    EXPECT_NE(log.find("[app] no se pudo leer ~/.config/com.brivonbot.clips/settings.json ("),
              std::string::npos)
        << log;
    // The capture runs with the defaults: 60 frames a second.
    const auto captures = s.ffmpegs();
    EXPECT_TRUE(std::any_of(captures.begin(), captures.end(), [](pid_t f) {
      return fixtures::proc_cmdline(f).find("-framerate 60 ") != std::string::npos;
    }));

    kill(p.pid(), SIGTERM);
    auto rc = p.wait_exit(60s);
    ASSERT_TRUE(rc) << "no exit after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
    for (const auto& path : planted) {
      EXPECT_EQ(fs::symlink_status(path).type(),
                plant == Plant::fifo ? fs::file_type::fifo : fs::file_type::symlink)
          << path;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".bad"))) << path;
    }
    for (const auto& e : fs::directory_iterator(elsewhere)) EXPECT_TRUE(e.is_fifo()) << e.path();
  }
}

// Settings kept in a dotfiles folder and linked into place, relatively as GNU Stow links them:
// the program starts with the linked values, a save from the page lands in the linked file, and
// the link stays.
TEST(Program, ReadsSettingsLinkedFromAnotherFolderAndSavesThroughTheLink) {
  Session s;
  const std::string target = s.home() + "/dotfiles/brivonclips/settings.json";
  const std::string link_text = "../../dotfiles/brivonclips/settings.json";
  fs::create_directories(fs::path(s.settings_path()).parent_path());
  fs::create_directories(fs::path(target).parent_path());
  fixtures::write_file(target, R"({"clip_secs":45,"fps":30,"tray_hint_shown":true})");
  fs::create_symlink(link_text, s.settings_path());
  const std::string transport = s.dir() + "/transport.json";
  auto call = [&](const std::string& command, const std::string& args = "{}") {
    return fixtures::run(
        {"/usr/bin/python3", std::string(BRIVON_TEST_SOURCE_DIR) + "/tests/app/transport_call.py", transport,
         command, args},
        {}, 60s);
  };

  Program p(s, {"--minimized"}, {"BRIVON_TEST_TRANSPORT_FILE=" + transport});
  ASSERT_TRUE(wait_for_completed_segment(s, 120s)) << read_file(p.stderr_path());
  // The capture runs with the linked file's 30 frames a second, and the page is told its values.
  const auto captures = s.ffmpegs();
  EXPECT_TRUE(std::any_of(captures.begin(), captures.end(), [](pid_t f) {
    return fixtures::proc_cmdline(f).find("-framerate 30 ") != std::string::npos;
  }));
  auto got = call("get_settings");
  ASSERT_EQ(got.status, 0) << got.out << got.err << read_file(p.stderr_path());
  EXPECT_NE(got.out.find(R"("clip_secs": 45)"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(R"("fps": 30)"), std::string::npos) << got.out;

  auto saved = call("save_settings", R"({"new":{"clip_secs":60,"fps":30,"tray_hint_shown":true}})");
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err << read_file(p.stderr_path());
  const std::string written = read_file(target);
  EXPECT_NE(written.find("\"clip_secs\": 60,"), std::string::npos) << written;
  EXPECT_NE(written.find("\"fps\": 30,"), std::string::npos) << written;
  EXPECT_EQ(fs::read_symlink(s.settings_path()), link_text);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.settings_path() + ".bad")));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  kill(p.pid(), SIGTERM);
  auto rc = p.wait_exit(60s);
  ASSERT_TRUE(rc) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*rc) && WEXITSTATUS(*rc) == 0) << *rc << read_file(p.stderr_path());
  EXPECT_EQ(fs::read_symlink(s.settings_path()), link_text);
  EXPECT_NE(read_file(target).find("\"clip_secs\": 60,"), std::string::npos);
}

}  // namespace
