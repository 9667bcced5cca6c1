#pragma once
// A look inside one MPEG-TS segment of the buffer: whether FFmpeg finished it, where its last
// whole PES packet starts, and how long its pictures last. An FFmpeg killed mid-segment leaves
// a file cut at a write-buffer boundary, its last picture half there (it decodes with errors):
// such a segment is only usable up to the start of its last PES packet. FFmpeg's MPEG-TS
// muxer writes each PES packet in one piece, so everything before that point is whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace engine {

inline constexpr uint64_t kTsPacketSize = 188;

struct SegmentScan {
  uint64_t size = 0;     // bytes scanned
  bool whole = false;    // whole 188-byte packets, each opening with the sync byte
  uint64_t trim_at = 0;  // start of the last PES packet before the packets stop being valid
  // Offset and 90 kHz time stamp of every picture's PES packet, in file order.
  std::vector<std::pair<uint64_t, uint64_t>> pictures;

  // Seconds of picture in the first `end` bytes: the span of their time stamps plus one
  // picture's share of it (0 with fewer than two pictures).
  double picture_secs(uint64_t end) const;
  // The bytes a clip may take: all of a whole file, else up to `trim_at`.
  uint64_t usable() const { return whole ? size : trim_at; }
};

SegmentScan scan_segment(std::string_view bytes);
// The whole file; nothing when it cannot be read.
std::optional<std::string> read_segment(const std::string& path);

// After its FFmpeg ended: a segment left empty is removed; one that is not whole, or any
// when `cut_off` (FFmpeg was killed, so its last packet cannot be trusted whatever the size),
// is cut back to its last whole PES packet in place, or removed when nothing whole is left.
void repair_segment(const std::string& path, bool cut_off);

// A file readable by its owner only, whatever the umask, put in place whole (written beside
// it, then renamed over it). For the cut's own short-lived files, so not flushed to disk.
common::Status write_private_file(const std::string& path, std::string_view bytes);

}  // namespace engine
