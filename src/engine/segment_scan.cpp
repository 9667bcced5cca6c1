#include "engine/segment_scan.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/paths.h"
#include "platform/read_file.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kSyncByte = 0x47;
constexpr uint64_t kPtsWrap = uint64_t{1} << 33;
constexpr double kPtsRate = 90000.0;

// The PTS of a PES header at `p` (at least `n` bytes of it in this packet).
std::optional<uint64_t> pes_pts(const unsigned char* p, size_t n) {
  // 00 00 01, stream id, length (2), flags (2), header length, then the PTS when flagged.
  if (n < 14 || !(p[7] & 0x80)) return std::nullopt;
  const unsigned char* t = p + 9;
  return (uint64_t{t[0]} >> 1 & 7) << 30 | uint64_t{t[1]} << 22 | (uint64_t{t[2]} >> 1) << 15 |
         uint64_t{t[3]} << 7 | uint64_t{t[4]} >> 1;
}

// Distance from `from` to `to` on the 33-bit time-stamp circle, as a signed number.
int64_t pts_delta(uint64_t from, uint64_t to) {
  const uint64_t d = (to - from) & (kPtsWrap - 1);
  return d >= kPtsWrap / 2 ? static_cast<int64_t>(d) - static_cast<int64_t>(kPtsWrap)
                           : static_cast<int64_t>(d);
}

}  // namespace

double SegmentScan::picture_secs(uint64_t end) const {
  size_t n = 0;
  int64_t lo = 0, hi = 0;
  for (const auto& [offset, pts] : pictures) {
    if (offset >= end) break;
    const int64_t d = pts_delta(pictures.front().second, pts);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    ++n;
  }
  if (n < 2) return 0;
  const double span = static_cast<double>(hi - lo) / kPtsRate;
  return span * static_cast<double>(n) / static_cast<double>(n - 1);
}

SegmentScan scan_segment(std::string_view bytes) {
  SegmentScan s;
  s.size = bytes.size();
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t packets = s.size / kTsPacketSize;
  bool synced = true;
  for (uint64_t i = 0; i < packets; ++i) {
    const unsigned char* p = d + i * kTsPacketSize;
    if (p[0] != kSyncByte) {
      synced = false;
      break;
    }
    const bool unit_start = p[1] & 0x40;
    const unsigned control = p[3] >> 4 & 3;
    if (!unit_start || !(control & 1)) continue;
    size_t off = 4;
    if (control & 2) off += 1 + size_t{p[4]};
    if (off + 4 > kTsPacketSize) continue;
    const unsigned char* pes = p + off;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;  // a table (PAT, PMT), not a PES packet
    s.trim_at = i * kTsPacketSize;
    const bool picture = (pes[3] & 0xF0) == 0xE0;
    if (!picture) continue;
    if (auto pts = pes_pts(pes, kTsPacketSize - off)) s.pictures.emplace_back(s.trim_at, *pts);
  }
  s.whole = synced && s.size % kTsPacketSize == 0;
  return s;
}

std::optional<std::string> read_segment(const std::string& path) {
  platform::ReadOptions options;
  options.max_bytes = 256u << 20;  // a 2-second segment is a few MB, even after a long stall
  auto read = platform::read_file(path, options);
  if (!read || !read.value()) return std::nullopt;
  return std::move(*read.value());
}

void repair_segment(const std::string& path, bool cut_off) {
  auto bytes = read_segment(path);
  if (!bytes) return;
  const SegmentScan scan = scan_segment(*bytes);
  std::error_code ec;
  if (scan.size == 0) {
    fs::remove(path, ec);
    return;
  }
  if (scan.whole && !cut_off) return;
  if (scan.trim_at == 0)
    fs::remove(path, ec);
  else
    fs::resize_file(path, scan.trim_at, ec);
}

common::Status write_private_file(const std::string& path, std::string_view bytes) {
  // Written beside and renamed over the old one: a reader never sees half a file, and a
  // folder standing at the path is refused rather than removed.
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return common::err(platform::os_error_text(errno ? errno : EIO));
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out || ec) {
      const int e = ec ? ec.value() : (errno ? errno : EIO);
      fs::remove(tmp, ec);
      return common::err(platform::os_error_text(e));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    const int e = ec.value();
    fs::remove(tmp, ec);
    return common::err(platform::os_error_text(e));
  }
  return {};
}

}  // namespace engine
