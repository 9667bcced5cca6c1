/*
 * Uses the real engine/segments.h when __has_include finds it; otherwise it defines an inline
 * list_segments in a nested namespace and brings it into engine. That version lists
 * <prefix><number>.ts entries of a folder sorted by index, and gives an empty list on an
 * unreadable folder.
 */
#pragma once
// The segment listing, with a stand-in until engine/segments.h lands.
#if __has_include("engine/segments.h")
#include "engine/segments.h"
#else
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
namespace engine::segments_standin {
struct Segment {
  uint64_t index;
  std::string path;
};
inline std::vector<Segment> list_segments(const std::string& dir, const std::string& prefix) {
  std::vector<Segment> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // The name must be longer than prefix plus ".ts" so that a middle is left, must open with the
    // prefix and must end in ".ts".
    if (n.size() <= prefix.size() + 3 || n.compare(0, prefix.size(), prefix) != 0 ||
        n.compare(n.size() - 3, 3, ".ts") != 0)
      continue;
    std::string mid = n.substr(prefix.size(), n.size() - prefix.size() - 3);
    if (!mid.empty() && mid[0] == '+') mid.erase(0, 1);
    uint64_t v = 0;
    auto r = std::from_chars(mid.data(), mid.data() + mid.size(), v);
    // The whole middle must parse. "seg_12a.ts" stops at 'a' and is skipped, and a number above 64
    // bits fails with result_out_of_range.
    if (mid.empty() || r.ec != std::errc() || r.ptr != mid.data() + mid.size()) continue;
    out.push_back({v, it->path().string()});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Segment& a, const Segment& b) { return a.index < b.index; });
  return out;
}
}  // namespace engine::segments_standin
namespace engine {
using segments_standin::list_segments;
}
#endif
