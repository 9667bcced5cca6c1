#include "engine/clip_cut.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/segments.h"
#include "platform/paths.h"
#include "platform/subprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace engine {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// FFmpeg's messages as text: invalid UTF-8 becomes U+FFFD, blanks at both ends removed.
std::string clean_output(const std::string& raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; k++) cp = (cp << 6) | (raw[i + k] & 0x3F);
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  const char* ws = " \t\r\n\f\v";
  auto b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(ws) - b + 1);
}

// Reserves a free clip name for this second: the plain name when it is free, else "-2", "-3"…
// Creating the file exclusively keeps a clip of the same second (an earlier save, a repeated
// hour when the clocks go back) from being overwritten by FFmpeg's "-y".
std::string reserve_clip_name(const fs::path& dir, system_clock::time_point t, bool* reserved) {
  *reserved = false;
  for (unsigned n = 1; n < 1000; n++) {
    std::string name = clip_file_name(t, n);
    File f(std::fopen((dir / name).c_str(), "wx"));
    if (f) {
      *reserved = true;
      return name;
    }
    if (errno != EEXIST) return name;  // FFmpeg will say what is wrong with the folder
  }
  return clip_file_name(t, 1000);
}

uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto s = fs::file_size(p, ec);
  return ec ? 0 : s;
}

}  // namespace

uint32_t clip_cut_seconds(uint32_t requested, uint32_t clip_secs, uint32_t plan_max_secs) {
  uint32_t max = std::max(clip_secs, plan_max_secs);
  return requested < 5 ? 5 : std::min(requested, max);
}

std::string concat_line(const std::string& segment_path) {
  std::string s = segment_path;
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string quoted;
  for (char c : s) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "file '" + quoted + "'\n";
}

std::string clip_file_name(system_clock::time_point t, unsigned n) {
  time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "BrivonClip_%Y-%m-%d_%H-%M-%S", &tm);
  std::string name = buf;
  if (n > 1) name += "-" + std::to_string(n);
  return name + ".mp4";
}

std::vector<std::string> cut_ffmpeg_args(const std::string& concat_path, const std::string& out_path) {
  return {"-hide_banner", "-loglevel", "error", "-y",   "-f",     "concat",        "-safe",     "0",
          "-i",           concat_path, "-c",    "copy", "-bsf:a", "aac_adtstoasc", "-movflags", "+faststart",
          out_path};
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

  // FFmpeg is still writing segment idx; the next one appearing means it is closed.
  auto wait_start = steady_clock::now();
  auto deadline = wait_start + kOpenSegmentWait;
  for (;;) {
    segments = list_segments(source.buffer_dir, "seg_");
    if (!segments.empty() && segments.back().index > idx) break;
    if (steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  if (stats) stats->wait = duration_cast<milliseconds>(steady_clock::now() - wait_start);

  std::erase_if(segments, [&](const Segment& s) { return s.index > idx; });
  size_t want = (secs + 1) / 2;
  if (segments.size() > want) segments.erase(segments.begin(), segments.end() - static_cast<long>(want));
  if (segments.empty()) return common::err("Aún no hay nada grabado");

  fs::path concat = fs::path(source.buffer_dir) / "concat.txt";
  {
    std::string list;
    for (const auto& s : segments) list += concat_line(s.path);
    errno = 0;
    File f(std::fopen(concat.c_str(), "wb"));
    if (!f) return common::err(platform::os_error_text(errno ? errno : EIO));
    if (std::fwrite(list.data(), 1, list.size(), f.get()) != list.size())
      return common::err(platform::os_error_text(errno ? errno : EIO));
    int rc = std::fclose(f.release());
    if (rc != 0) return common::err(platform::os_error_text(errno ? errno : EIO));
  }

  fs::path dir = source.clips_dir;
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return common::err("No se pudo crear la carpeta de clips: " + platform::os_error_text(ec.value()));
  }

  auto now = system_clock::now();
  bool reserved = false;
  std::string file_name = reserve_clip_name(dir, now, &reserved);
  fs::path out = dir / file_name;

  platform::SpawnOptions opt;
  opt.argv = {source.ffmpeg};
  for (auto& a : cut_ffmpeg_args(concat.string(), out.string())) opt.argv.push_back(std::move(a));
  opt.pipe_stdout = true;
  opt.pipe_stderr = true;
  opt.own_process_group = true;
  auto ffmpeg_start = steady_clock::now();
  auto run = platform::run_collect(opt, time_limit);
  auto ffmpeg_time = steady_clock::now() - ffmpeg_start;
  if (stats) stats->ffmpeg = duration_cast<milliseconds>(ffmpeg_time);

  std::error_code ec;
  if (!run.ok()) {
    if (reserved && file_size_or_zero(out) == 0) fs::remove(out, ec);
    return common::err(run.error());
  }
  if (!run->status.success()) {
    std::string detail = clean_output(run->err);
    if (run->status.signal && ffmpeg_time >= time_limit) {
      // Killed by the limit: what it left is a clip without its index, not a clip.
      fs::remove(out, ec);
      std::string limit =
          "no terminó en " + std::to_string(duration_cast<seconds>(time_limit).count()) + " s";
      detail = detail.empty() ? limit : limit + ": " + detail;
    } else if (reserved && file_size_or_zero(out) == 0) {
      fs::remove(out, ec);  // only our own empty reservation
    }
    return common::err("FFmpeg no pudo crear el clip: " + detail);
  }

  ClipEntry entry;
  entry.path = out.string();
  entry.file_name = file_name;
  entry.seconds = static_cast<uint32_t>(2 * segments.size());
  entry.size_bytes = file_size_or_zero(out);
  entry.created_at = rfc3339_local(now);
  return entry;
}

}  // namespace engine
