#include "engine/clip_output.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <sstream>
#include <system_error>

#include "engine/clip_cut.h"
#include "platform/paths.h"
#include "platform/subprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace engine {
namespace {

constexpr std::string_view kTempPrefix = ".BrivonClip_";
constexpr std::string_view kTempSuffix = ".mp4.part";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string first_line(const std::string& text) {
  std::string clean = ffmpeg_message_text(text);
  return clean.substr(0, clean.find('\n'));
}

}  // namespace

std::string ffmpeg_message_text(const std::string& raw) {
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

std::vector<std::string> clip_check_args(const std::string& path) {
  // Stream copy into the null muxer reads every packet without decoding; -xerror turns a
  // damaged packet or a missing index into a failure instead of a warning.
  return {"-hide_banner", "-nostdin",     "-nostats",  "-loglevel", "error", "-xerror",
          "-i",           "file:" + path, "-map",      "0",         "-c",    "copy",
          "-f",           "null",         "-progress", "pipe:1",    "-"};
}

std::optional<double> progress_end_secs(const std::string& progress) {
  std::optional<int64_t> micros;
  bool ended = false;
  std::istringstream in(progress);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("out_time_us=")) {
      int64_t v = 0;
      const char* b = line.data() + 12;
      const char* e = line.data() + line.size();
      auto [end, ec] = std::from_chars(b, e, v);
      micros = (ec == std::errc() && end == e && v >= 0) ? std::optional<int64_t>(v) : std::nullopt;
    } else if (line == "progress=end") {
      ended = true;
    }
  }
  if (!ended || !micros) return std::nullopt;
  return static_cast<double>(*micros) / 1e6;
}

common::Result<double> measure_clip(const std::string& ffmpeg, const std::string& path,
                                    milliseconds time_limit) {
  platform::SpawnOptions opt;
  opt.argv = {ffmpeg};
  for (auto& a : clip_check_args(path)) opt.argv.push_back(std::move(a));
  opt.pipe_stdout = true;
  opt.pipe_stderr = true;
  opt.own_process_group = true;
  const auto start = steady_clock::now();
  auto run = platform::run_collect(opt, time_limit);
  if (!run) return common::err(run.error());
  if (run->status.signal && steady_clock::now() - start >= time_limit)
    return common::err("la comprobación del clip no terminó en " +
                       std::to_string(duration_cast<seconds>(time_limit).count()) + " s");
  auto secs = progress_end_secs(run->out);
  if (!run->status.success() || !secs) {
    std::string why = first_line(run->err);
    return common::err("el clip escrito no se puede leer entero" + (why.empty() ? "" : " (" + why + ")"));
  }
  return *secs;
}

bool is_clip_temp_name(const std::string& name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

void remove_stale_clip_temps(const fs::path& dir, seconds older_than) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_clip_temp_name(it->path().filename().string())) continue;
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    if (!tec && now - written > older_than) fs::remove(it->path(), tec);
  }
}

common::Result<fs::path> create_clip_temp(const fs::path& dir, system_clock::time_point t) {
  for (unsigned n = 1; n < 1000; n++) {
    const fs::path p = dir / ("." + clip_file_name(t, n) + ".part");
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(p.c_str(), "wx"));
    if (f) return p;
    if (errno != EEXIST) return common::err(platform::os_error_text(errno ? errno : EIO));
  }
  return common::err(platform::os_error_text(EEXIST));
}

common::Result<std::string> publish_clip(const fs::path& temp, const fs::path& dir,
                                         system_clock::time_point t) {
  for (unsigned n = 1; n < 1000; n++) {
    const std::string name = clip_file_name(t, n);
    const fs::path target = dir / name;
    // A second name for the same file fails when the target exists: it never replaces a clip.
    std::error_code ec;
    fs::create_hard_link(temp, target, ec);
    if (!ec) {
      fs::remove(temp, ec);
      return name;
    }
    if (ec == std::errc::file_exists) continue;
    // Folders without hard links (FAT and exFAT drives, some network shares): a rename that
    // checks first, which only a second program writing the same name at once could defeat.
    std::error_code xec;
    if (fs::exists(fs::symlink_status(target, xec))) continue;
    fs::rename(temp, target, ec);
    if (ec) return common::err(platform::os_error_text(ec.value()));
    return name;
  }
  return common::err(platform::os_error_text(EEXIST));
}

}  // namespace engine
