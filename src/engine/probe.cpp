/*
 * Finds an H.264 encoder that can actually capture the screen by trying the candidates of the
 * encoder table in order. probe_encoder first runs FFmpeg with -encoders and looks under /dev for
 * the devices, so that candidates which cannot work are skipped without a run. Each remaining
 * candidate then records five seconds into a folder named after this process, and the first one
 * that exits cleanly with at least two segments is returned. Every FFmpeg goes through
 * run_in_slot, which keeps the process in the guard's ChildSlot so engine_stop can end it. Folders
 * left by probes of dead processes are removed before each probe.
 */
#include "engine/probe.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "diag/log.h"
#include "engine/capture.h"
#include "engine/segments.h"
#include "platform/paths.h"
#include "platform/process_id.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Applies to each run on its own, the listing and every candidate; a run still alive after it is
// killed and counts as Failed.
constexpr auto kProbeDeadline = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Followed by the process id; remove_stale_probe_dirs parses that id back out of the name.
constexpr std::string_view kProbeDirPrefix = "brivonclips-probe-";

void remove_dir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool stopped(const ProbeGuard& g) { return g.stop->load(std::memory_order_relaxed); }

enum class Outcome { Exited, Failed, Cancelled };

struct RunResult {
  Outcome outcome = Outcome::Failed;
  bool exit_ok = false;
};

// Runs one FFmpeg to its end, the deadline or a stop; with `out`, its standard output is
// collected there. The process lives in the guard's slot the whole time, and is started only
// while the stop flag is clear (checked under the slot's lock, which engine_stop takes after
// setting the flag). Nothing when it cannot be started.
std::optional<RunResult> run_in_slot(const std::string& ffmpeg, const std::vector<std::string>& args,
                                     const ProbeGuard& g, std::string* out = nullptr) {
  std::unique_ptr<platform::Pipe> from_child;
  {
    std::lock_guard lock(g.slot->lock);
    // A stop that came first means no process is started at all.
    if (stopped(g)) return RunResult{Outcome::Cancelled, false};
    platform::SpawnOptions opt;
    opt.argv.push_back(ffmpeg);
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    opt.pipe_stdout = out != nullptr;
    auto child = platform::spawn(opt);
    // A spawn failure gives nothing, which callers tell apart from a run that failed.
    if (!child) return std::nullopt;
    if (out) from_child = child.value()->take_stdout();
    g.slot->child = std::move(child.value());
  }
  // The output ends with the process, however it ends.
  std::thread reader;
  if (from_child) {
    // Reads until the pipe reports end or an error, which happens once the process is gone.
    reader = std::thread([&from_child, out] {
      char buf[4096];
      for (long n; (n = from_child->read(buf, sizeof buf)) > 0;) out->append(buf, static_cast<size_t>(n));
    });
  }
  // Declared after `reader` and `from_child`, so it is destroyed first on every return and the
  // reader is joined while the pipe and `out` still exist.
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joiner{reader};

  const auto deadline = Clock::now() + kProbeDeadline;
  // The first check is immediate; later ones come every 100 ms, each under the slot lock.
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(kPollInterval);
    std::lock_guard lock(g.slot->lock);
    // engine_stop took the process out of the slot and ended it.
    if (!g.slot->child) return RunResult{Outcome::Cancelled, false};
    auto& child = *g.slot->child;
    if (auto status = child.try_wait()) {
      g.slot->child.reset();
      return RunResult{Outcome::Exited, status->success()};
    }
    if (stopped(g) || Clock::now() >= deadline) {
      // Read before the kill, so a run ended by a stop is reported as Cancelled rather than
      // Failed.
      const bool cancelled = stopped(g);
      child.kill();
      child.wait();
      g.slot->child.reset();
      return RunResult{cancelled ? Outcome::Cancelled : Outcome::Failed, false};
    }
  }
}

// With 2 s segments in a 5 s run, two or more segments show that key frames arrived. A clean exit
// with one segment gives "falla (sin fotogramas clave: 1 segmento)".
std::string verdict_for(const RunResult& run, size_t segments) {
  if (run.outcome == Outcome::Exited && run.exit_ok && segments >= 2) return "OK";
  if (run.outcome == Outcome::Exited && run.exit_ok)
    return "falla (sin fotogramas clave: " + std::to_string(segments) + " segmento)";
  return "falla";
}

}  // namespace

std::string probe_dir() {
  auto base = platform::runtime_dir();
  // Keyed by process id, so concurrent programs never share a folder.
  std::string name = std::string(kProbeDirPrefix) + std::to_string(platform::current_process_id());
  // Without a private folder there is no safe place; an unusable path makes the probe fail.
  if (!base) return std::string();
  return (fs::path(base.value()) / name).string();
}

void remove_stale_probe_dirs(const std::string& runtime_dir) {
  std::error_code ec;
  // The walk ends at the first error, leaving any later entries for a later probe.
  for (fs::directory_iterator it(runtime_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kProbeDirPrefix)) continue;
    const std::string_view digits = std::string_view(name).substr(kProbeDirPrefix.size());
    uint32_t pid = 0;
    auto [p, e] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Skips empty, non-numeric or overflowing suffixes such as "12x".
    if (e != std::errc() || p != digits.data() + digits.size() || digits.empty()) continue;
    // A folder is removed only when its process is neither this one nor alive.
    if (pid == platform::current_process_id() || platform::process_exists(pid)) continue;
    remove_dir(it->path().string());
  }
}

std::vector<std::string> probe_args(const std::optional<platform::ScreenArea>& area, uint8_t candidate,
                                    const std::string& dir, std::string_view render_node) {
  // The probe records at 30 fps and 4000 kbps for 5 s, cut into 2 s MPEG-TS segments named
  // p_000.ts, p_001.ts and so on.
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  auto input = platform::screen_capture_input(area, 30, std::nullopt);
  a.insert(a.end(), input.begin(), input.end());
  a.insert(a.end(), {"-t", "5"});
  auto enc = encoder_args(candidate, 30, 4000, render_node);
  a.insert(a.end(), enc.begin(), enc.end());
  a.insert(a.end(), {"-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                     "file:" + (fs::path(pattern_dir(dir)) / "p_%03d.ts").string()});
  return a;
}

ProbeHost probe_host_devices(const std::string& dev_dir) {
  ProbeHost h;
  std::error_code ec;
  h.nvidia = fs::exists(fs::path(dev_dir) / "nvidia0", ec);
  std::vector<std::string> nodes;
  for (fs::directory_iterator it(fs::path(dev_dir) / "dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) nodes.push_back(it->path().string());
  // renderD128 is the first card; a name sort would put renderD1000 before it.
  std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
    // Ordering by length, then by name, gives renderD128, renderD129, renderD1000.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  if (!nodes.empty()) h.render_node = nodes.front();
  return h;
}

std::optional<std::set<std::string>> parse_encoder_list(const std::string& text) {
  // " V....D libx264   libx264 H.264 / …" after a line of dashes.
  std::istringstream in(text);
  bool listing = false;
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string flags, name;
    words >> flags >> name;
    if (!listing) {
      // The header ends at a line made only of dashes, at least two of them, with no second word.
      listing = flags.size() >= 2 && flags.find_first_not_of('-') == std::string::npos && name.empty();
      continue;
    }
    // Encoder lines have a six-character flag column such as "V....D"; other lines after the
    // header are ignored.
    if (flags.size() == 6 && !name.empty()) names.insert(name);
  }
  // No encoder found means the list is unknown, and encoder_unusable then skips the name check.
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::string> encoder_unusable(const EncoderInfo& e, const ProbeHost& host) {
  if (e.device == EncoderDevice::nvidia && !host.nvidia) return "no hay /dev/nvidia0";
  if (e.device == EncoderDevice::render_node && !host.render_node) return "no hay /dev/dri/renderD*";
  // Checked only when the listing was parsed; otherwise every candidate with its device is tried.
  if (host.ffmpeg_encoders && !host.ffmpeg_encoders->count(std::string(e.ffmpeg_name)))
    return "este FFmpeg no tiene " + std::string(e.ffmpeg_name);
  return std::nullopt;
}

uint8_t probe_encoder(const std::string& ffmpeg, const std::optional<platform::ScreenArea>& area,
                      uint8_t from, const ProbeGuard* guard) {
  // Without a guard, a fresh slot and a clear flag are used, so the probe runs to its end.
  ProbeGuard local{std::make_shared<ChildSlot>(), std::make_shared<std::atomic<bool>>(false)};
  const ProbeGuard& g = guard ? *guard : local;
  const std::string dir = probe_dir();
  if (!dir.empty()) remove_stale_probe_dirs(fs::path(dir).parent_path().string());

  // Wraps around: from 255 (kNoEncoder) the first id is 0 and the whole table is tried; from 5
  // only ids of 6 and above are tried.
  const unsigned first = (static_cast<unsigned>(from) + 1) % 256;
  std::vector<const EncoderInfo*> candidates;
  for (const auto& e : encoder_table())
    if (e.id >= first) candidates.push_back(&e);
  if (candidates.empty()) return kNoEncoder;

  ProbeHost host = probe_host_devices();
  std::string listing;
  auto listed = run_in_slot(ffmpeg, {"-hide_banner", "-encoders"}, g, &listing);
  if (!listed) return kNoEncoder;  // FFmpeg cannot be started: no candidate would start either
  if (listed->outcome == Outcome::Cancelled) return kNoEncoder;
  // A listing that failed or timed out leaves ffmpeg_encoders empty rather than ending the probe.
  if (listed->outcome == Outcome::Exited && listed->exit_ok)
    host.ffmpeg_encoders = parse_encoder_list(listing);
  // Used only by render-node encoders, which are skipped when no node was found.
  const std::string node = host.render_node.value_or(std::string(kDefaultRenderNode));

  for (const EncoderInfo* e : candidates) {
    const std::string line = "probar " + std::string(e->display_name) + ": ";
    if (auto why = encoder_unusable(*e, host)) {
      diag::push_ffmpeg_line(line + "falla (" + *why + ")");
      continue;
    }
    // Emptied before each candidate, so segments of an earlier candidate never count for this one.
    remove_dir(dir);
    std::error_code ec;
    // An empty path, from having no runtime folder, ends the probe with no encoder.
    if (dir.empty() || (!fs::create_directories(dir, ec) && ec)) return kNoEncoder;

    auto run = run_in_slot(ffmpeg, probe_args(area, e->id, dir, node), g);
    if (!run) return kNoEncoder;
    if (run->outcome == Outcome::Cancelled) {
      remove_dir(dir);
      return kNoEncoder;
    }
    // Segments are counted only after a clean exit; otherwise the verdict is plain "falla".
    const size_t segments = run->exit_ok ? list_segments(dir, "p_").size() : 0;
    const std::string verdict = verdict_for(*run, segments);
    diag::push_ffmpeg_line(line + verdict);
    if (verdict == "OK") {
      remove_dir(dir);
      return e->id;
    }
  }
  remove_dir(dir);
  return kNoEncoder;
}

}  // namespace engine
