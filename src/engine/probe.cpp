#include "engine/probe.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "diag/log.h"
#include "engine/encoders.h"
#include "engine/segments.h"
#include "platform/paths.h"
#include "platform/process_id.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeDeadline = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(100);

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

// Runs one candidate's FFmpeg to its end, the deadline or a stop. The process lives in the
// guard's slot the whole time, and is started only while the stop flag is clear (checked
// under the slot's lock, which engine_stop takes after setting the flag).
std::optional<RunResult> run_candidate(const std::string& ffmpeg, const std::vector<std::string>& args,
                                       const ProbeGuard& g) {
  {
    std::lock_guard lock(g.slot->lock);
    if (stopped(g)) return RunResult{Outcome::Cancelled, false};
    platform::SpawnOptions opt;
    opt.argv.push_back(ffmpeg);
    opt.argv.insert(opt.argv.end(), args.begin(), args.end());
    auto child = platform::spawn(opt);
    if (!child) return std::nullopt;
    g.slot->child = std::move(child.value());
  }
  const auto deadline = Clock::now() + kProbeDeadline;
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
      const bool cancelled = stopped(g);
      child.kill();
      child.wait();
      g.slot->child.reset();
      return RunResult{cancelled ? Outcome::Cancelled : Outcome::Failed, false};
    }
  }
}

}  // namespace

std::string probe_dir() {
  auto base = platform::runtime_dir();
  std::string name = "brivonclips-probe-" + std::to_string(platform::current_process_id());
  // Without a private folder there is no safe place; an unusable path makes the probe fail.
  if (!base) return std::string();
  return (fs::path(base.value()) / name).string();
}

std::vector<std::string> probe_args(const std::optional<platform::ScreenArea>& area, uint8_t candidate,
                                    const std::string& dir) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error"};
  auto input = platform::screen_capture_input(area, 30, std::nullopt);
  a.insert(a.end(), input.begin(), input.end());
  a.insert(a.end(), {"-t", "5"});
  auto enc = encoder_args(candidate, 30, 4000);
  a.insert(a.end(), enc.begin(), enc.end());
  a.insert(a.end(), {"-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                     (fs::path(dir) / "p_%03d.ts").string()});
  return a;
}

uint8_t probe_encoder(const std::string& ffmpeg, const std::optional<platform::ScreenArea>& area,
                      uint8_t from, const ProbeGuard* guard) {
  ProbeGuard local{std::make_shared<ChildSlot>(), std::make_shared<std::atomic<bool>>(false)};
  const ProbeGuard& g = guard ? *guard : local;
  const std::string dir = probe_dir();

  const unsigned skip = (static_cast<unsigned>(from) + 1) % 256;
  for (unsigned c = skip; c < kEncoderCount; ++c) {
    const auto candidate = static_cast<uint8_t>(c);
    remove_dir(dir);
    std::error_code ec;
    if (dir.empty() || (!fs::create_directories(dir, ec) && ec)) return kNoEncoder;

    auto run = run_candidate(ffmpeg, probe_args(area, candidate, dir), g);
    if (!run) return kNoEncoder;  // FFmpeg cannot be started: no later candidate would start either
    if (run->outcome == Outcome::Cancelled) {
      remove_dir(dir);
      return kNoEncoder;
    }
    const size_t segments = run->exit_ok ? list_segments(dir, "p_").size() : 0;
    std::string verdict;
    if (run->outcome == Outcome::Exited && run->exit_ok && segments >= 2)
      verdict = "OK";
    else if (run->outcome == Outcome::Exited && run->exit_ok)
      verdict = "falla (sin fotogramas clave: " + std::to_string(segments) + " segmento)";
    else
      verdict = "falla";
    diag::push_ffmpeg_line("probar " + std::string(*encoder_display_name(candidate)) + ": " + verdict);
    if (verdict == "OK") {
      remove_dir(dir);
      return candidate;
    }
  }
  remove_dir(dir);
  return kNoEncoder;
}

}  // namespace engine
