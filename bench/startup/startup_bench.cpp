// bench_startup [runs=3] [WIDTHxHEIGHT=1920x1080] [settle_secs=10]
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-rel --target bench_startup && build-rel/bench/startup/bench_startup
//
// Start-up of the real program under a private Xvfb, session bus, PulseAudio and tray watcher,
// each launch with a fresh HOME and runtime folder, shown and with "--minimized":
//  - launch to the first completed segment in the buffer (a newer segment has been opened),
//    against a plain `ffmpeg -f x11grab … -f segment -segment_time 2` with the program's own
//    capture arguments (same monitor, size, fps and x264 settings; silent lavfi sound in place
//    of the program's mixed sound on standard input);
//  - launch to the page loaded in the web view (the program's "[ui] página cargada" line on
//    standard error) and to the page's start-up finished with all its data on screen (its
//    console line "BrivonClips: página lista", written out with BRIVON_WEB_CONSOLE=1), against
//    plain_webview: a bare GTK window and WebKitGTK 4.1 view loading the same web/ files
//    through an app:// scheme, with canned command answers, shown or hidden like the program;
//  - RSS (VmRSS) and PSS (smaps_rollup) of the program's process and of its WebKit processes,
//    `settle_secs` after its first segment, against the reference view's processes
//    `settle_secs` after its page loaded. FFmpeg's memory is printed apart: it has no
//    counterpart in the reference.
// Runs go one after another (a run's PSS would otherwise share pages with the next one), in an
// order that flips every round, after one discarded warm-up of the references; figures are
// medians. PSS splits shared library pages among every process mapping them, so on a machine
// where other WebKit programs come and go it wanders by tens of MB; RSS does not. The environment is passed
// through, so e.g. WEBKIT_DISABLE_COMPOSITING_MODE=1 applies to both sides alike. Everything started here is
// ended by pid, also when a run fails or the benchmark is interrupted.
//
// Where the program's time goes: with BRIVON_STARTUP_TRACE=1 it writes "[arranque] +N ms …"
// time stamps (process start, window and view, set-up, main loop, assets served, each page
// command and its answer), and BENCH_STARTUP_KEEP_LOGS=DIR keeps every run's output there.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/capture.h"
#include "engine/encoders.h"
#include "fixtures/fixtures.h"
#include "platform/monitors.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = 5ms;
constexpr auto kLimit = 120s;  // a run that has not got there by then has failed
constexpr const char* kLoadedLine = "[ui] página cargada";
constexpr const char* kReadyLine = "BrivonClips: página lista";

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

void check_interrupted() {
  if (g_interrupted) throw std::runtime_error("interrupted");
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sleeps in small steps so an interrupt is seen soon.
void sleep_until(Clock::time_point t) {
  while (Clock::now() < t) {
    check_interrupted();
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, t - Clock::now()));
  }
}

// ---- processes ----

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;  // base name of argv[0]
};

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || !std::all_of(id.begin(), id.end(), ::isdigit)) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    ProcInfo p;
    rest >> state >> p.ppid;
    if (state == 'Z') continue;
    p.pid = std::stoi(id);
    std::string cmd = fixtures::proc_cmdline(p.pid);
    cmd = cmd.substr(0, cmd.find(' '));  // the program, without its arguments
    p.name = fs::path(cmd).filename().string();
    out.push_back(p);
  }
  return out;
}

std::vector<ProcInfo> descendants(pid_t root) {
  auto all = all_processes();
  std::map<pid_t, pid_t> parent;
  for (auto& p : all) parent[p.pid] = p.ppid;
  std::vector<ProcInfo> out;
  for (auto& p : all) {
    for (pid_t q = p.ppid; q > 1; q = parent.count(q) ? parent[q] : 0) {
      if (q == root) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

// Orphans of what we started are re-parented to this process (a child subreaper, set in
// main): collect the ended ones so none is left as a zombie.
void reap_orphans() {
  int st;
  while (waitpid(-1, &st, WNOHANG) > 0) {
  }
}

bool all_gone(const std::vector<ProcInfo>& procs) {
  reap_orphans();
  return std::none_of(procs.begin(), procs.end(), [](auto& p) { return fixtures::process_alive(p.pid); });
}

// Ends the given processes by pid: SIGTERM, a moment to go, then SIGKILL.
void end_all(const std::vector<ProcInfo>& procs) {
  for (auto& p : procs)
    if (fixtures::process_alive(p.pid)) kill(p.pid, SIGTERM);
  if (fixtures::wait_until([&] { return all_gone(procs); }, 3s)) return;
  for (auto& p : procs)
    if (fixtures::process_alive(p.pid)) kill(p.pid, SIGKILL);
  fixtures::wait_until([&] { return all_gone(procs); }, 1s);
}

// A process started here and, through it, whatever it started: ended by pid when it goes out
// of scope. The descendants are looked up before the parent is stopped (afterwards they are
// orphans), given a moment to follow it, and killed by pid if they have not.
class Launched {
 public:
  Launched(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log)
      : pid_(fixtures::start_background(argv, env, log)) {}
  ~Launched() { stop(); }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    auto rest = descendants(pid_);
    fixtures::stop_process(pid_, 5s);
    pid_ = -1;
    // Most of them end with their parent; the rest are ended here.
    if (!fixtures::wait_until([&] { return all_gone(rest); }, 3s)) end_all(rest);
  }

 private:
  pid_t pid_ = -1;
};

// ---- memory ----

struct Mem {
  double rss_mb = 0, pss_mb = 0;
  int count = 0;
  Mem& operator+=(const Mem& o) {
    rss_mb += o.rss_mb;
    pss_mb += o.pss_mb;
    count += o.count;
    return *this;
  }
};

// "Key:   1234 kB" from a /proc file, in MB; -1 when missing.
double proc_kb_field(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return -1;
}

Mem memory_of(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  Mem m;
  m.rss_mb = std::max(0.0, proc_kb_field(base + "/status", "VmRSS"));
  m.pss_mb = std::max(0.0, proc_kb_field(base + "/smaps_rollup", "Pss"));
  m.count = 1;
  return m;
}

// The main process and its descendants grouped by kind ("main", "WebKitWebProcess", ...).
std::map<std::string, Mem> memory_tree(pid_t root) {
  std::map<std::string, Mem> out;
  out["main"] += memory_of(root);
  for (auto& p : descendants(root)) {
    std::string kind = p.name.rfind("WebKit", 0) == 0 ? p.name : p.name == "ffmpeg" ? "ffmpeg" : "other";
    out[kind] += memory_of(p.pid);
  }
  return out;
}

// ---- the session ----

struct Config {
  int runs = 3;
  int width = 1920, height = 1080;
  int settle_secs = 10;
};

// A fresh HOME and runtime folder, as on a first start.
struct Home {
  std::string dir, home, run;
  explicit Home(const std::string& name) {
    dir = fixtures::make_temp_dir(name);
    home = dir + "/home";
    run = dir + "/run";
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CONFIG_HOME=" + home + "/.config",
            "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + run,
            "BRIVON_SERVER=http://127.0.0.1:9", "BRIVON_UPDATE_URL=https://127.0.0.1:9/latest.json"};
  }
};

// Highest "seg_N.ts" in `dir`, or -1.
int newest_segment(const std::string& dir) {
  static const std::regex name(R"(seg_(\d+)\.ts)");
  std::error_code ec;
  int best = -1;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::smatch m;
    const std::string file = it->path().filename().string();
    if (std::regex_match(file, m, name)) best = std::max(best, std::stoi(m[1]));
  }
  return best;
}

// Watches a growing log file for a line, reading only what was added.
class LogWatch {
 public:
  LogWatch(std::string path, std::string needle) : path_(std::move(path)), needle_(std::move(needle)) {}
  bool seen() {
    if (found_) return true;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(read_));
    std::string more((std::istreambuf_iterator<char>(in)), {});
    read_ += more.size();
    tail_ += more;
    found_ = tail_.find(needle_) != std::string::npos;
    if (tail_.size() > needle_.size()) tail_.erase(0, tail_.size() - needle_.size());
    return found_;
  }

 private:
  std::string path_, needle_, tail_;
  size_t read_ = 0;
  bool found_ = false;
};

// With BENCH_STARTUP_KEEP_LOGS=DIR, each run's output is copied there (NAME-N.log) before its
// folder goes: the program's own time stamps tell where its start-up time went.
void keep_log(const std::string& log, const std::string& name) {
  const char* dir = std::getenv("BENCH_STARTUP_KEEP_LOGS");
  if (!dir || !*dir) return;
  static std::map<std::string, int> seen;
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::copy_file(log, fs::path(dir) / (name + "-" + std::to_string(++seen[name]) + ".log"),
                fs::copy_options::overwrite_existing, ec);
}

struct ProgramRun {
  double started_ms = -1;  // the start line "[app] BrivonClips … arranca"
  double capture_ms = -1;  // the capture FFmpeg appeared
  double segment_ms = -1;
  double loaded_ms = -1;
  double ready_ms = -1;  // the page's start-up finished
  std::map<std::string, Mem> mem;
};

ProgramRun run_program(const Config& c, bool minimized, const std::vector<std::string>& session_env) {
  Home h("startup-program");
  auto env = h.env();
  env.insert(env.end(), session_env.begin(), session_env.end());
  env.push_back("BRIVON_WEB_CONSOLE=1");
  const std::string buffer = h.home + "/.local/share/com.brivonbot.clips/buffer";
  const std::string log = h.dir + "/stderr.log";
  std::vector<std::string> argv = {BRIVONCLIPS_EXE};
  if (minimized) argv.push_back("--minimized");

  ProgramRun r;
  LogWatch started(log, " arranca "), loaded(log, kLoadedLine), ready(log, kReadyLine);
  const auto t0 = Clock::now();
  Launched p(argv, env, log);
  auto last_scan = t0;
  while (r.segment_ms < 0 || r.loaded_ms < 0 || r.ready_ms < 0) {
    check_interrupted();
    const auto now = Clock::now();
    if (now - t0 > kLimit) {
      std::fprintf(stderr,
                   "program run failed (segment %.0f ms, page %.0f ms, ready %.0f ms); its output:\n%s\n",
                   r.segment_ms, r.loaded_ms, r.ready_ms, fixtures::read_file(log).c_str());
      throw std::runtime_error("the program did not record or load its page in time");
    }
    if (!fixtures::process_alive(p.pid())) {
      std::fprintf(stderr, "the program ended early; its output:\n%s\n", fixtures::read_file(log).c_str());
      throw std::runtime_error("the program ended early");
    }
    if (r.started_ms < 0 && started.seen()) r.started_ms = ms_between(t0, now);
    if (r.loaded_ms < 0 && loaded.seen()) r.loaded_ms = ms_between(t0, now);
    if (r.ready_ms < 0 && ready.seen()) r.ready_ms = ms_between(t0, now);
    if (r.segment_ms < 0 && newest_segment(buffer) >= 1) r.segment_ms = ms_between(t0, now);
    if (r.capture_ms < 0 && now - last_scan >= 50ms) {
      last_scan = now;
      for (auto& d : descendants(p.pid()))
        if (d.name == "ffmpeg" && fixtures::proc_cmdline(d.pid).find(buffer) != std::string::npos)
          r.capture_ms = ms_between(t0, now);
    }
    std::this_thread::sleep_for(kPoll);
  }
  sleep_until(
      t0 +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(r.segment_ms)) +
      std::chrono::seconds(c.settle_secs));
  r.mem = memory_tree(p.pid());
  keep_log(log, minimized ? "program-minimized" : "program-shown");
  return r;
}

struct ViewRun {
  double loaded_ms = -1;
  double ready_ms = -1;
  std::map<std::string, Mem> mem;
};

ViewRun run_plain_view(const Config& c, bool hidden, const std::vector<std::string>& session_env) {
  Home h("startup-view");
  auto env = h.env();
  env.insert(env.end(), session_env.begin(), session_env.end());
  const std::string log = h.dir + "/out.log";
  std::vector<std::string> argv = {PLAIN_WEBVIEW_EXE, fixtures::source_dir() + "/web"};
  if (hidden) argv.push_back("--hidden");

  ViewRun r;
  LogWatch loaded(log, "loaded\n"), ready(log, kReadyLine);
  const auto t0 = Clock::now();
  Launched p(argv, env, log);
  while (r.loaded_ms < 0 || r.ready_ms < 0) {
    check_interrupted();
    const auto now = Clock::now();
    if (now - t0 > kLimit || !fixtures::process_alive(p.pid())) {
      std::fprintf(stderr, "plain web view failed; its output:\n%s\n", fixtures::read_file(log).c_str());
      throw std::runtime_error("the plain web view did not load its page");
    }
    if (r.loaded_ms < 0 && loaded.seen()) r.loaded_ms = ms_between(t0, now);
    if (r.ready_ms < 0 && ready.seen()) r.ready_ms = ms_between(t0, now);
    std::this_thread::sleep_for(kPoll);
  }
  sleep_until(Clock::now() + std::chrono::seconds(c.settle_secs));
  r.mem = memory_tree(p.pid());
  keep_log(log, hidden ? "view-hidden" : "view-shown");
  return r;
}

// The program's capture command line for this screen, with silent lavfi sound in place of
// the mixed sound it feeds on standard input.
std::vector<std::string> plain_ffmpeg_argv(const Config& c, const std::string& dir) {
  const settings::Settings s = settings::default_settings();
  engine::CaptureRunContext ctx;
  ctx.ffmpeg = "ffmpeg";
  ctx.buffer_dir = dir;
  auto monitors = platform::list_display_monitors();
  if (!monitors.empty())
    ctx.area = platform::ScreenArea{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height};
  else
    ctx.area = platform::ScreenArea{0, 0, c.width, c.height};
  ctx.fps = s.fps;
  ctx.bitrate_kbps = engine::video_bitrate_kbps(s.quality, s.fps);
  ctx.show_cursor = s.show_cursor;
  ctx.encoder = engine::kEncoderX264;
  std::vector<std::string> args =
      engine::capture_args(ctx, 0,
                           std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  const std::vector<std::string> piped = {"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "pipe:0"};
  auto at = std::search(args.begin(), args.end(), piped.begin(), piped.end());
  if (at == args.end()) throw std::runtime_error("capture arguments without the sound pipe");
  at = args.erase(at, at + static_cast<long>(piped.size()));
  args.insert(at, {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
  args.insert(args.begin(), "ffmpeg");
  return args;
}

double run_plain_ffmpeg(const Config& c) {
  Home h("startup-ffmpeg");
  const std::string dir = h.dir + "/buffer";
  fs::create_directories(dir);
  const std::string log = h.dir + "/stderr.log";
  const auto argv = plain_ffmpeg_argv(c, dir);
  const auto t0 = Clock::now();
  Launched p(argv, {}, log);
  while (newest_segment(dir) < 1) {
    check_interrupted();
    if (Clock::now() - t0 > kLimit || !fixtures::process_alive(p.pid())) {
      std::fprintf(stderr, "plain ffmpeg failed; its output:\n%s\n", fixtures::read_file(log).c_str());
      throw std::runtime_error("plain ffmpeg wrote no segment");
    }
    std::this_thread::sleep_for(kPoll);
  }
  return ms_between(t0, Clock::now());
}

// ---- figures ----

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string ratio(double a, double b) {
  char buf[32];
  if (a < 0 || b <= 0) return "-";
  std::snprintf(buf, sizeof buf, "%.2f", a / b);
  return buf;
}

struct Figures {
  std::vector<ProgramRun> shown, minimized;
  std::vector<ViewRun> view_shown, view_hidden;
  std::vector<double> plain_segment;
};

// Median over the runs of one kind's memory (-1 when no run had such a process).
template <class Run>
double median_mem(const std::vector<Run>& runs, const std::string& kind, bool pss) {
  std::vector<double> v;
  for (auto& r : runs) {
    double total = 0;
    bool any = false;
    for (auto& [k, m] : r.mem)
      if (k == kind || (kind == "total" && (k == "main" || k.rfind("WebKit", 0) == 0))) {
        total += pss ? m.pss_mb : m.rss_mb;
        any = true;
      }
    if (any) v.push_back(total);
  }
  return median(v);
}

std::string mb(double v) {
  char buf[32];
  if (v < 0) return "-";
  std::snprintf(buf, sizeof buf, "%.1f MB", v);
  return buf;
}

std::set<std::string> kinds(const Figures& f) {
  std::set<std::string> out;
  for (auto* runs : {&f.shown, &f.minimized})
    for (auto& r : *runs)
      for (auto& [k, m] : r.mem) out.insert(k);
  for (auto* runs : {&f.view_shown, &f.view_hidden})
    for (auto& r : *runs)
      for (auto& [k, m] : r.mem) out.insert(k);
  return out;
}

void print_memory(const char* title, const std::vector<ProgramRun>& prog, const std::vector<ViewRun>& view,
                  const std::set<std::string>& all) {
  std::printf("\n%s\n", title);
  std::printf("  %-22s %10s %10s %7s   %10s %10s %7s\n", "process", "RSS prog", "RSS ref", "ratio",
              "PSS prog", "PSS ref", "ratio");
  std::vector<std::string> order = {"main"};
  for (auto& k : all)
    if (k.rfind("WebKit", 0) == 0) order.push_back(k);
  order.push_back("total");
  for (auto& k : all)
    if (k != "main" && k.rfind("WebKit", 0) != 0) order.push_back(k);
  for (auto& k : order) {
    const double pr = median_mem(prog, k, false), vr = median_mem(view, k, false);
    const double pp = median_mem(prog, k, true), vp = median_mem(view, k, true);
    const bool counted = k == "main" || k == "total" || k.rfind("WebKit", 0) == 0;
    const std::string label = k == "total" ? "main + WebKit" : k == "main" ? "main process" : k;
    std::printf("  %-22s %10s %10s %7s   %10s %10s %7s\n", label.c_str(), mb(pr).c_str(), mb(vr).c_str(),
                counted ? ratio(pr, vr).c_str() : "-", mb(pp).c_str(), mb(vp).c_str(),
                counted ? ratio(pp, vp).c_str() : "-");
  }
}

void print_figures(const Config& c, const Figures& f) {
  auto med = [](auto& runs, double ProgramRun::*field) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  auto view_med = [](auto& runs, double ViewRun::*field) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  const double plain = median(f.plain_segment);
  std::printf("\nstart-up, medians of %d runs, %dx%d screen\n", c.runs, c.width, c.height);
  std::printf("  %-30s %10s %10s %7s   %s\n", "from launch to", "program", "reference", "ratio", "reference");
  for (auto [mode, runs] : {std::pair{"shown", &f.shown}, {"--minimized", &f.minimized}}) {
    const double seg = med(*runs, &ProgramRun::segment_ms);
    std::printf("  %-30s %8.0f ms %8.0f ms %7s   plain ffmpeg x11grab\n",
                (std::string("first segment, ") + mode).c_str(), seg, plain, ratio(seg, plain).c_str());
    std::printf("  %-30s %8.0f ms\n", "  capture FFmpeg started", med(*runs, &ProgramRun::capture_ms));
  }
  for (auto [mode, runs, view] :
       {std::tuple{"shown", &f.shown, &f.view_shown}, {"--minimized", &f.minimized, &f.view_hidden}}) {
    const char* kind = view == &f.view_shown ? "shown" : "hidden";
    const double mine = med(*runs, &ProgramRun::loaded_ms), ref = view_med(*view, &ViewRun::loaded_ms);
    std::printf("  %-30s %8.0f ms %8.0f ms %7s   plain web view, %s\n",
                (std::string("page loaded, ") + mode).c_str(), mine, ref, ratio(mine, ref).c_str(), kind);
    const double done = med(*runs, &ProgramRun::ready_ms), ref_done = view_med(*view, &ViewRun::ready_ms);
    std::printf("  %-30s %8.0f ms %8.0f ms %7s   plain web view, %s\n",
                (std::string("page start-up done, ") + mode).c_str(), done, ref_done,
                ratio(done, ref_done).c_str(), kind);
    std::printf("  %-30s %8.0f ms\n", "  start line logged", med(*runs, &ProgramRun::started_ms));
  }

  const auto all = kinds(f);
  char title[160];
  std::snprintf(title, sizeof title,
                "memory, shown (program: first segment + %d s; reference: page loaded + %d s)", c.settle_secs,
                c.settle_secs);
  print_memory(title, f.shown, f.view_shown, all);
  std::snprintf(title, sizeof title, "memory, --minimized / hidden (same moments)");
  print_memory(title, f.minimized, f.view_hidden, all);
}

void print_program_run(const char* what, int round, const ProgramRun& r) {
  double web = 0, total = 0;
  for (auto& [k, m] : r.mem) {
    if (k.rfind("WebKit", 0) == 0) web += m.pss_mb;
    if (k == "main" || k.rfind("WebKit", 0) == 0) total += m.pss_mb;
  }
  std::printf(
      "  round %d %-18s start line %5.0f ms  capture FFmpeg %5.0f ms  segment %5.0f ms  page %5.0f ms  "
      "start-up done %5.0f ms  PSS main+WebKit %5.1f MB (WebKit %.1f)\n",
      round, what, r.started_ms, r.capture_ms, r.segment_ms, r.loaded_ms, r.ready_ms, total, web);
  std::fflush(stdout);
}

void print_view_run(const char* what, int round, const ViewRun& r) {
  double total = 0;
  for (auto& [k, m] : r.mem)
    if (k == "main" || k.rfind("WebKit", 0) == 0) total += m.pss_mb;
  std::printf("  round %d %-18s page %6.0f ms  start-up done %6.0f ms  PSS main+WebKit %6.1f MB\n", round,
              what, r.loaded_ms, r.ready_ms, total);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  if (argc > 1) c.runs = std::max(1, std::atoi(argv[1]));
  if (argc > 2) std::sscanf(argv[2], "%dx%d", &c.width, &c.height);
  if (argc > 3) c.settle_secs = std::max(0, std::atoi(argv[3]));

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  // Whatever our children leave behind when they end is re-parented here and reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  try {
    fixtures::Xvfb x(c.width, c.height);
    fixtures::DbusSession bus;
    // Services the bus started on demand (the accessibility bus and its registry) end before it.
    struct BusServices {
      pid_t bus;
      ~BusServices() { end_all(descendants(bus)); }
    } bus_services{bus.pid()};
    fixtures::PulseServer pulse;
    if (!pulse.ok()) throw std::runtime_error("the private PulseAudio did not start");
    Home tray("startup-tray");
    Launched watcher({"/usr/bin/python3", fixtures::source_dir() + "/tools/sni_watcher/sni_watcher.py",
                      "serve", tray.dir + "/sni.json"},
                     {}, tray.dir + "/watcher.log");
    if (!fixtures::wait_until([&] { return fs::exists(tray.dir + "/sni.json"); }, 20s))
      throw std::runtime_error("the tray watcher did not start: " +
                               fixtures::read_file(tray.dir + "/watcher.log"));
    // Children get the display, bus and sound server from this process's environment.
    const std::vector<std::string> session_env = pulse.env();

    std::printf("start-up benchmark: %d runs, %dx%d, settle %d s, display %s\n", c.runs, c.width, c.height,
                c.settle_secs, x.display().c_str());
    std::fflush(stdout);
    // A discarded first round of the references: the libraries come into the page cache and
    // the bus starts its accessibility services, costs no later launch pays either.
    {
      Config warm = c;
      warm.settle_secs = 0;
      run_plain_view(warm, true, session_env);
      run_plain_ffmpeg(warm);
    }
    Figures f;
    for (int i = 0; i < c.runs; ++i) {
      check_interrupted();
      std::vector<std::function<void()>> steps = {
          [&] {
            f.shown.push_back(run_program(c, false, session_env));
            print_program_run("program shown", i + 1, f.shown.back());
          },
          [&] {
            f.minimized.push_back(run_program(c, true, session_env));
            print_program_run("program minimized", i + 1, f.minimized.back());
          },
          [&] {
            f.plain_segment.push_back(run_plain_ffmpeg(c));
            std::printf("  round %d %-18s segment %6.0f ms\n", i + 1, "plain ffmpeg", f.plain_segment.back());
            std::fflush(stdout);
          },
          [&] {
            f.view_shown.push_back(run_plain_view(c, false, session_env));
            print_view_run("plain view shown", i + 1, f.view_shown.back());
          },
          [&] {
            f.view_hidden.push_back(run_plain_view(c, true, session_env));
            print_view_run("plain view hidden", i + 1, f.view_hidden.back());
          },
      };
      // Flip the order every round so that a drift of the machine's load hits both sides alike.
      if (i % 2) std::reverse(steps.begin(), steps.end());
      for (auto& step : steps) step();
    }
    print_figures(c, f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_startup: %s\n", e.what());
    return 1;
  }
  return 0;
}
