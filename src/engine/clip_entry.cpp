#include "engine/clip_entry.h"

#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/read_file.h"
#include "platform/subprocess.h"

namespace fs = std::filesystem;

namespace engine {

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_file(const fs::path& p) {
  platform::ReadOptions options;
  options.max_bytes = 4u << 20;  // a thumbnail or a duration note
  auto read = platform::read_file(p.string(), options);
  if (!read) return std::nullopt;
  return std::move(read.value());
}

void write_note(const fs::path& p, const std::string& text) {
  // Failures are ignored: the next enrichment tries again or reads what is there.
  (void)platform::write_private_file(p.string(), text);
}

// A cache key must stay one plain name inside the thumbs folder.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

nlohmann::ordered_json clip_entry_json(const ClipEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["file_name"] = e.file_name;
  j["seconds"] = e.seconds;
  j["size_bytes"] = e.size_bytes;
  j["created_at"] = e.created_at;
  if (e.duration && std::isfinite(*e.duration))
    j["duration"] = *e.duration;
  else
    j["duration"] = nullptr;
  j["thumb"] = e.thumb ? nlohmann::ordered_json(*e.thumb) : nlohmann::ordered_json(nullptr);
  j["url"] = e.url ? nlohmann::ordered_json(*e.url) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}


std::string thumb_key(const std::string& clip_path) {
  std::error_code ec;
  uint64_t size = 0;
  auto s = fs::file_size(clip_path, ec);
  if (!ec) size = s;
  return fs::path(clip_path).stem().string() + "-" + std::to_string(size);
}

std::optional<double> parse_decimal(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) i++;
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++, int_digits++;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++, frac_digits++;
  }
  if (i != text.size() || int_digits + frac_digits == 0) return std::nullopt;
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  double v = 0;
  auto r = std::from_chars(first, text.data() + text.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_ffmpeg_duration(const std::string& text) {
  static const std::string marker = "Duration: ";
  auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string value = text.substr(at + marker.size());
  auto comma = value.find(',');
  if (comma != std::string::npos) value.resize(comma);
  value = trim(value);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    auto colon = value.find(':', start);
    pieces.push_back(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  auto h = parse_decimal(pieces[0]), m = parse_decimal(pieces[1]), s = parse_decimal(pieces[2]);
  if (!h || !m || !s) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

std::string duration_note_text(double seconds) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}

std::string base64_encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

namespace {

// One FFmpeg run makes the thumbnail and tells the duration; both land in the cache.
void make_thumbnail(const std::string& ffmpeg, const std::string& clip_path, const fs::path& jpg,
                    const fs::path& txt, std::chrono::milliseconds time_limit) {
  std::error_code ec;
  // The thumbnails show the user's screen: the folder is theirs alone.
  (void)platform::make_private_dir(jpg.parent_path().string());
  // A picture without its note is from a run that did not finish, or from a version that made
  // it readable by all: FFmpeg would write into it and keep its mode, so it goes first.
  fs::remove(jpg, ec);
  // Explicit local files: FFmpeg would read a name such as "http://…" or "-x" as a URL or an option.
  std::string input = "file:" + fs::absolute(fs::path(clip_path), ec).string();
  platform::SpawnOptions opt;
  opt.argv = {ffmpeg, "-hide_banner", "-y",           "-ss",  "1", "-i",        input, "-frames:v",
              "1",    "-vf",          "scale=480:-2", "-q:v", "5", "file:" + jpg.string()};
  opt.pipe_stdout = true;
  opt.pipe_stderr = true;
  opt.own_process_group = true;
  opt.private_files = true;  // the picture it writes, like the folder
  auto started = std::chrono::steady_clock::now();
  auto run = platform::run_collect(opt, time_limit);
  if (!run.ok()) {
    write_note(txt, "");
    return;
  }
  if (run->status.signal && std::chrono::steady_clock::now() - started >= time_limit) {
    // Killed by the time limit: a half-written JPEG must not be cached as the thumbnail.
    fs::remove(jpg, ec);
    write_note(txt, "");
    return;
  }
  auto d = parse_ffmpeg_duration(run->err);
  write_note(txt, d ? duration_note_text(*d) : "");
}

}  // namespace

ClipEntry enrich_clip_entry_with(const std::string& ffmpeg, const std::string& thumbs_dir,
                                 const UploadLinks& links, ClipEntry entry,
                                 std::chrono::milliseconds time_limit) {
  entry.duration.reset();
  entry.thumb.reset();
  entry.url.reset();
  std::string key = thumb_key(entry.path);
  if (!thumbs_dir.empty() && is_plain_name(key)) {
    fs::path jpg = fs::path(thumbs_dir) / (key + ".jpg");
    fs::path txt = fs::path(thumbs_dir) / (key + ".txt");
    std::error_code e1, e2;
    if (!(fs::exists(jpg, e1) && fs::exists(txt, e2)))
      make_thumbnail(ffmpeg, entry.path, jpg, txt, time_limit);
    if (auto note = read_file(txt)) entry.duration = parse_decimal(trim(*note));
    if (auto image = read_file(jpg)) entry.thumb = "data:image/jpeg;base64," + base64_encode(*image);
  }
  if (links) entry.url = links(entry.file_name);
  return entry;
}

}  // namespace engine
