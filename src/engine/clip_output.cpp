/*
 * Checks a written clip and moves it under its clip name. mp4_box_seconds walks the top-level
 * boxes through a ReadAt callback, checking that their sizes fill the file exactly, then reads the
 * moov body into memory and takes the duration from its first mvhd; mp4_file_seconds supplies a
 * reader over an ifstream. create_clip_temp makes a temp file with an exclusive open, and
 * publish_clip gives it the first free clip name by hard link, or by a checked rename where links
 * fail. The remove functions clear leftover temps. Error texts are Spanish, meant for the user.
 */
#include "engine/clip_output.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "engine/clip_cut.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace engine {
namespace {

// is_clip_temp_name needs both parts with at least one character between them.
constexpr std::string_view kTempPrefix = ".BrivonClip_";
constexpr std::string_view kTempSuffix = ".mp4.part";

// Lets create_clip_temp close the file it creates on every return path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string ffmpeg_message_text(const std::string& raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; any other
    // byte is 0, which is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (size_t k = 1; ok && k < len; k++) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the lead byte's payload bits: length 2 gives 0x1F, 3 gives 0x0F, 4 gives
      // 0x07.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; k++) cp = (cp << 6) | (raw[i + k] & 0x3F);
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF, and
      // surrogates.
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is consumed, so the next bytes are re-examined: "\xE2\x82A" becomes U+FFFD
      // U+FFFD "A".
      i += 1;
    }
  }
  const char* ws = " \t\r\n\f\v";
  auto b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(ws) - b + 1);
}

namespace {

// The caller must ensure that at + n does not pass the end of b.
uint64_t big_endian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The movie index is a few hundred kilobytes even for the longest clip; a larger one is not
// what our FFmpeg writes, and is not read into memory.
constexpr uint64_t kMaxIndexBytes = 64ull << 20;

struct Box {
  std::string type;
  uint64_t size = 0;    // header included
  uint64_t header = 0;  // 8, or 16 with a 64-bit size
};

// The box header at the start of `head` (up to 16 bytes) for a box that may reach `room`
// bytes; else the reason.
common::Result<Box> box_header(std::string_view head, uint64_t room) {
  // Both the bytes read and the room left must hold the 8-byte header.
  if (room < 8 || head.size() < 8) return common::err("el archivo acaba a media caja");
  Box box;
  box.type = std::string(head.substr(4, 4));
  box.size = big_endian(head, 0, 4);
  box.header = 8;
  // A size of 1 means the real 64-bit size sits in bytes 8 to 15.
  if (box.size == 1) {
    if (room < 16 || head.size() < 16) return common::err("el archivo acaba a media caja");
    box.size = big_endian(head, 8, 8);
    box.header = 16;
  } else if (box.size == 0) {
    // "Up to the end of the file": FFmpeg writes the real size when it finishes a box.
    return common::err("la caja " + box.type + " no se terminó de escribir");
  }
  // A size of at least the header keeps every walk moving forward; a size within room keeps the
  // box inside its parent.
  if (box.size < box.header || box.size > room) return common::err("las cajas no suman el tamaño del archivo");
  return box;
}

// Version 1 has 64-bit times, with the timescale at 20 and an 8-byte duration at 24; version 0 has
// them at 12 and 16. A timescale of 1000 and a duration of 30050 give 30.05 s.
common::Result<double> movie_header_seconds(std::string_view body) {
  if (body.size() < 4) return common::err("la cabecera del índice está cortada");
  const bool wide = body[0] == 1;
  if (body.size() < (wide ? 32u : 20u)) return common::err("la cabecera del índice está cortada");
  const uint64_t timescale = big_endian(body, wide ? 20 : 12, 4);
  const uint64_t duration = big_endian(body, wide ? 24 : 16, wide ? 8 : 4);
  const uint64_t unknown = wide ? ~uint64_t{0} : 0xFFFFFFFFull;
  // An all-ones duration means unknown; a zero timescale would divide by zero.
  if (timescale == 0 || duration == unknown) return common::err("el índice no dice cuánto dura");
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

}  // namespace

common::Result<double> mp4_box_seconds(uint64_t file_size, const ReadAt& read) {
  bool ftyp = false, mdat = false;
  std::optional<Box> moov;
  uint64_t moov_at = 0;
  // Each box must fit in file_size - at, so the walk ends exactly at file_size or fails.
  for (uint64_t at = 0; at < file_size;) {
    auto box = box_header(read(at, 16), file_size - at);
    if (!box) return common::err(box.error());
    if (at == 0 && box->type != "ftyp") return common::err("no empieza por la caja ftyp");
    if (box->type == "ftyp") ftyp = true;
    if (box->type == "mdat") mdat = true;
    if (box->type == "moov") {
      if (moov) return common::err("tiene dos índices (moov)");
      moov = *box;
      moov_at = at;
    }
    at += box->size;
  }
  if (!ftyp) return common::err("no empieza por la caja ftyp");
  if (!moov) return common::err("le falta el índice (moov)");
  if (!mdat) return common::err("le faltan los datos (mdat)");

  const uint64_t body_size = moov->size - moov->header;
  // Checked before reading, so a huge declared size is never allocated.
  if (body_size > kMaxIndexBytes) return common::err("el índice (moov) es demasiado grande");
  const std::string body = read(moov_at + moov->header, static_cast<size_t>(body_size));
  if (body.size() != body_size) return common::err("el archivo acaba a media caja");
  std::optional<double> seconds;
  for (uint64_t at = 0; at < body_size;) {
    auto box = box_header(std::string_view(body).substr(at, 16), body_size - at);
    if (!box) return common::err(box.error());
    // Only the first mvhd is used, but later boxes are still checked.
    if (box->type == "mvhd" && !seconds) {
      auto secs = movie_header_seconds(std::string_view(body).substr(at + box->header, box->size - box->header));
      if (!secs) return common::err(secs.error());
      seconds = *secs;
    }
    at += box->size;
  }
  if (!seconds) return common::err("el índice no tiene cabecera (mvhd)");
  return *seconds;
}

common::Result<double> mp4_file_seconds(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  // A file_size error gives its own text; a stream that failed to open gives EIO.
  if (!in || ec) return common::err(platform::os_error_text(ec ? ec.value() : EIO));
  auto read = [&in](uint64_t offset, size_t len) {
    std::string out(len, '\0');
    // Clears the eof left by an earlier short read, which would otherwise make this seek fail.
    in.clear();
    if (!in.seekg(static_cast<std::streamoff>(offset))) return std::string();
    in.read(out.data(), static_cast<std::streamsize>(len));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
  };
  auto secs = mp4_box_seconds(size, read);
  if (!secs) return common::err("el clip escrito no se puede leer entero (" + secs.error() + ")");
  return *secs;
}

bool is_clip_temp_name(const std::string& name) {
  return name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix);
}

namespace {

template <typename Stale>
void remove_clip_temps_if(const fs::path& dir, Stale stale) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_clip_temp_name(it->path().filename().string())) continue;
    std::error_code tec;
    // symlink_status skips links and folders; only regular files are removed.
    if (!fs::is_regular_file(it->symlink_status(tec)) || tec) continue;
    if (stale(it->path())) fs::remove(it->path(), tec);
  }
}

}  // namespace

void remove_stale_clip_temps(const fs::path& dir, seconds older_than) {
  const auto now = fs::file_time_type::clock::now();
  remove_clip_temps_if(dir, [&](const fs::path& p) {
    std::error_code ec;
    const auto written = fs::last_write_time(p, ec);
    // Only strictly older than older_than; an unreadable time keeps the file.
    return !ec && now - written > older_than;
  });
}

void remove_clip_temps(const fs::path& dir) {
  remove_clip_temps_if(dir, [](const fs::path&) { return true; });
}

common::Result<fs::path> create_clip_temp(const fs::path& dir, system_clock::time_point t) {
  // "wx" fails with EEXIST when the name is taken, so each caller gets its own file; numbers 1 to
  // 999 are tried in turn.
  for (unsigned n = 1; n < 1000; n++) {
    std::string name = ".";  // appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + a string
    name += clip_file_name(t, n);
    name += ".part";
    const fs::path p = dir / name;
    // Reset so a failure that leaves errno at 0 is reported as EIO.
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
      // An error here is ignored, because the clip already has its name.
      fs::remove(temp, ec);
      return name;
    }
    if (ec == std::errc::file_exists) continue;
    // Folders without hard links (FAT and exFAT drives, some network shares): a rename that
    // checks first, which only a second program writing the same name at once could defeat.
    std::error_code xec;
    // symlink_status also counts a dangling link as a taken name.
    if (fs::exists(fs::symlink_status(target, xec))) continue;
    fs::rename(temp, target, ec);
    if (ec) return common::err(platform::os_error_text(ec.value()));
    return name;
  }
  return common::err(platform::os_error_text(EEXIST));
}

}  // namespace engine
