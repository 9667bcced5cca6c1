#include "engine/clip_cut.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "diag/log.h"
#include "engine/clip_output.h"
#include "engine/segment_scan.h"
#include "engine/segments.h"
#include "platform/paths.h"
#include "platform/subprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace engine {

namespace {

// A clip shorter than its segments promise by more than this lost part of them in the join.
constexpr double kLengthSlackSecs = 1.0;

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// What goes into the concat list: segments as they are, copies of cut-off ones up to their
// last whole packet, and nothing of an empty one.
struct JoinPlan {
  std::vector<std::string> paths;
  std::vector<std::string> copies;  // our own files, removed after the cut
  double secs = 0;                  // the pictures' time the parts promise
  unsigned left_out = 0;

  JoinPlan() = default;
  JoinPlan(const JoinPlan&) = delete;
  JoinPlan& operator=(const JoinPlan&) = delete;
  ~JoinPlan() {
    for (const auto& c : copies) {
      std::error_code ec;
      fs::remove(c, ec);
    }
  }
};

// `open_newest`: the newest segment did not close while the cut waited, so FFmpeg may still
// be writing it (or died in it); only its whole packets are taken.
// `early`: scans of closed segments made while the cut waited for the open one.
void plan_join(const std::vector<Segment>& segments, bool open_newest, const fs::path& buffer,
               const std::map<std::string, SegmentScan>& early, JoinPlan& plan) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const bool newest_open = open_newest && i + 1 == segments.size();
    if (auto known = early.find(s.path); known != early.end() && known->second.whole && !newest_open) {
      plan.paths.push_back(s.path);
      plan.secs += known->second.picture_secs(known->second.size);
      continue;
    }
    const std::string label = "[clip] segmento " + std::to_string(s.index);
    auto bytes = read_segment(s.path);
    if (!bytes || bytes->empty()) {
      plan.left_out++;
      diag::log_line(label + (bytes ? " vacío: queda fuera del clip" : " ilegible: queda fuera del clip"));
      continue;
    }
    const SegmentScan scan = scan_segment(*bytes);
    const bool trusted = scan.whole && !(open_newest && i + 1 == segments.size());
    if (trusted) {
      plan.paths.push_back(s.path);
      plan.secs += scan.picture_secs(scan.size);
      continue;
    }
    if (scan.trim_at == 0) {
      plan.left_out++;
      diag::log_line(label + " sin ningún paquete entero: queda fuera del clip");
      continue;
    }
    char name[40];
    std::snprintf(name, sizeof name, "cut_%06llu.ts", static_cast<unsigned long long>(s.index));
    const std::string copy = (buffer / name).string();
    plan.copies.push_back(copy);
    if (!write_private_file(copy, std::string_view(*bytes).substr(0, scan.trim_at))) {
      plan.left_out++;
      diag::log_line(label + " no se pudo recortar: queda fuera del clip");
      continue;
    }
    if (!scan.whole) diag::log_line(label + " cortado a medias: entra hasta su último paquete entero");
    plan.paths.push_back(copy);
    plan.secs += scan.picture_secs(scan.trim_at);
  }
}

std::string quoted(const fs::path& p) { return "«" + p.string() + "»"; }

// Why the clips folder could not be made: the nearest part of its path that stands there as
// something other than a folder (what the system's "Not a directory" or "File exists" means),
// else the folder and the system's reason.
std::string clips_folder_problem(const fs::path& dir, const std::error_code& ec) {
  for (fs::path p = dir; p.has_relative_path(); p = p.parent_path()) {
    std::error_code sec;
    const auto st = fs::status(p, sec);
    if (fs::is_directory(st)) break;
    if (fs::is_regular_file(st)) return quoted(p) + " es un archivo, no una carpeta";
    if (fs::exists(st)) return quoted(p) + " no es una carpeta";
    if (fs::is_symlink(fs::symlink_status(p, sec))) return quoted(p) + " es un enlace a algo que no existe";
  }
  return quoted(dir) + ": " + platform::os_error_text(ec.value());
}

// How an FFmpeg that said nothing ended: "9 (SIGKILL)" from the status's own "signal: 9 (SIGKILL)".
std::string signal_text(const platform::ExitStatus& status) {
  const std::string text = status.text();
  const std::string_view head = "signal: ";
  return text.starts_with(head) ? text.substr(head.size()) : std::to_string(status.signal.value_or(0));
}

common::Status write_concat_list(const fs::path& concat, const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += concat_line(p);
  return write_private_file(concat.string(), list);
}

}  // namespace

uint32_t clip_cut_seconds(uint32_t requested, uint32_t clip_secs, uint32_t plan_max_secs) {
  uint32_t max = std::max(clip_secs, plan_max_secs);
  return requested < 5 ? 5 : std::min(requested, max);
}

bool clip_shorter_than_asked(const ClipEntry& clip, const CutSource& source, uint32_t requested_secs) {
  const uint32_t wanted = clip_cut_seconds(requested_secs, source.clip_secs, source.plan_max_secs);
  return uint64_t{clip.seconds} + 1 < wanted;
}

std::string concat_line(const std::string& segment_path) {
  std::string quoted;
  for (char c : segment_path) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "file 'file:" + quoted + "'\n";
}

std::string clip_file_name(system_clock::time_point t, unsigned n) {
  time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "BrivonClip_%Y-%m-%d_%H-%M-%S", &tm);
  std::string name = buf;
  if (n > 1) {
    name += '-';  // not "-" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + a string
    name += std::to_string(n);
  }
  return name + ".mp4";
}

std::vector<std::string> cut_ffmpeg_args(const std::string& concat_path, const std::string& out_path) {
  // The clip is written under a temporary name: the format is named, not guessed from it.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-y",
          "-f",
          "concat",
          "-safe",
          "0",
          "-i",
          "file:" + concat_path,
          "-c",
          "copy",
          "-bsf:a",
          "aac_adtstoasc",
          "-movflags",
          "+faststart",
          "-f",
          "mp4",
          "file:" + out_path};
}

common::Result<ClipEntry> cut_clip(const CutSource& source, uint32_t requested_secs) {
  return cut_clip(source, requested_secs, duration_cast<milliseconds>(kCutTimeLimit));
}

common::Result<ClipEntry> cut_clip(const CutSource& source, uint32_t requested_secs, milliseconds time_limit,
                                   CutStats* stats) {
  uint32_t secs = clip_cut_seconds(requested_secs, source.clip_secs, source.plan_max_secs);
  std::mutex unshared;
  std::lock_guard hold(source.clip_lock ? *source.clip_lock : unshared);

  if (source.recording && !source.recording()) return common::err("La grabación no está activa");
  auto segments = list_segments(source.buffer_dir, "seg_");
  if (segments.empty()) return common::err("Aún no hay nada grabado");
  const uint64_t idx = segments.back().index;

  size_t want = (secs + 1) / 2;
  // The closed segments the clip will take are read while the open one is still being written,
  // so that after it closes only the join is left. The clip lock keeps the trim off them.
  std::vector<Segment> closed_before(segments.begin(), segments.end() - 1);
  if (closed_before.size() > want)
    closed_before.erase(closed_before.begin(), closed_before.end() - static_cast<long>(want));
  std::map<std::string, SegmentScan> early;
  size_t next_early = 0;

  // FFmpeg is still writing segment idx; the next one appearing means it is closed.
  auto wait_start = steady_clock::now();
  auto deadline = wait_start + kOpenSegmentWait;
  bool closed = false;
  for (;;) {
    segments = list_segments(source.buffer_dir, "seg_");
    if (!segments.empty() && segments.back().index > idx) {
      closed = true;
      break;
    }
    if (steady_clock::now() > deadline) break;
    if (next_early < closed_before.size()) {
      const Segment& s = closed_before[next_early++];
      if (auto bytes = read_segment(s.path); bytes && !bytes->empty()) early[s.path] = scan_segment(*bytes);
      continue;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  if (stats) stats->wait = duration_cast<milliseconds>(steady_clock::now() - wait_start);

  std::erase_if(segments, [&](const Segment& s) { return s.index > idx; });
  if (segments.size() > want) segments.erase(segments.begin(), segments.end() - static_cast<long>(want));
  if (segments.empty()) return common::err("Aún no hay nada grabado");

  const fs::path buffer = fs::absolute(source.buffer_dir);
  JoinPlan plan;
  plan_join(segments, !closed, buffer, early, plan);
  if (plan.paths.empty()) return common::err("Aún no hay nada grabado");

  const fs::path concat = buffer / "concat.txt";
  if (auto written = write_concat_list(concat, plan.paths); !written) return common::err(written.error());

  const fs::path dir = fs::absolute(source.clips_dir);
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return common::err("No se pudo crear la carpeta de clips: " + clips_folder_problem(dir, ec));
  }
  remove_stale_clip_temps(dir, 2 * duration_cast<seconds>(kCutTimeLimit));

  const auto now = system_clock::now();
  auto temp = create_clip_temp(dir, now);
  // FFmpeg writes into the file made here, so a folder it could not write fails before it runs.
  if (!temp)
    return common::err("No se pudo escribir en la carpeta de clips " + quoted(dir) + ": " + temp.error());
  // Whatever happens from here, the temporary file does not outlive the cut.
  struct TempGuard {
    fs::path path;
    ~TempGuard() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } guard{*temp};

  platform::SpawnOptions opt;
  opt.argv = {source.ffmpeg};
  for (auto& a : cut_ffmpeg_args(concat.string(), temp->string())) opt.argv.push_back(std::move(a));
  opt.pipe_stdout = true;
  opt.pipe_stderr = true;
  opt.own_process_group = true;
  opt.private_files = true;
  auto ffmpeg_start = steady_clock::now();
  auto run = platform::run_collect(opt, time_limit);
  auto ffmpeg_time = steady_clock::now() - ffmpeg_start;
  if (stats) stats->ffmpeg = duration_cast<milliseconds>(ffmpeg_time);

  if (!run.ok()) return common::err(run.error());
  const std::string said = ffmpeg_message_text(run->err);
  if (!run->status.success()) {
    std::string detail = said;
    if (run->status.signal) {
      // Killed at our limit, or by someone else (the system short of memory, a user's kill).
      const std::string how =
          ffmpeg_time >= time_limit
              ? "no terminó en " + std::to_string(duration_cast<seconds>(time_limit).count()) + " s"
              : "lo detuvo la señal " + signal_text(run->status) + " antes de terminar";
      detail = detail.empty() ? how : how + ": " + detail;
    } else if (detail.empty()) {
      detail = "salió con el código " + std::to_string(run->status.code.value_or(-1)) + " sin decir por qué";
    }
    return common::err("FFmpeg no pudo crear el clip: " + detail);
  }

  // Exit code 0 is not enough: a trailer that did not fit on the disk still gives 0. The
  // file's boxes tell whether FFmpeg finished it and how long it lasts, without reading the
  // pictures again (that read-back cost more than the join itself).
  const auto check_start = steady_clock::now();
  auto lasts = mp4_file_seconds(temp->string());
  if (stats) stats->check = duration_cast<milliseconds>(steady_clock::now() - check_start);
  if (!lasts) return common::err("FFmpeg no pudo crear el clip: " + (said.empty() ? lasts.error() : said));
  if (*lasts + kLengthSlackSecs < plan.secs) {
    return common::err("FFmpeg no pudo crear el clip: dura " + one_decimal(*lasts) + " s de los " +
                       one_decimal(plan.secs) + " s grabados" + (said.empty() ? "" : " (" + said + ")"));
  }

  auto name = publish_clip(*temp, dir, now);
  if (!name) return common::err("No se pudo dar nombre al clip en " + quoted(dir) + ": " + name.error());
  guard.path.clear();

  ClipEntry entry;
  entry.path = (dir / *name).string();
  entry.file_name = *name;
  entry.seconds = static_cast<uint32_t>(std::lround(*lasts));
  std::error_code ec;
  const auto size = fs::file_size(entry.path, ec);
  entry.size_bytes = ec ? 0 : size;
  entry.created_at = rfc3339_local(now);
  if (clip_shorter_than_asked(entry, source, requested_secs)) {
    diag::log_line("[clip] más corto de lo pedido: " + one_decimal(*lasts) + " s de " + std::to_string(secs) +
                   " s" + (plan.left_out ? " (" + std::to_string(plan.left_out) + " segmentos fuera)" : ""));
  }
  return entry;
}

}  // namespace engine
