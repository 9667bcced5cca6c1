#include "engine/segments.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace engine {
namespace {

std::optional<uint64_t> segment_index(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kExt = ".ts";
  if (name.size() <= prefix.size() + kExt.size()) return std::nullopt;  // needs a middle
  if (!name.starts_with(prefix) || !name.ends_with(kExt)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - kExt.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  // from_chars on an unsigned type takes digits only: no sign, no blank, no second "+".
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;  // overflow or junk
  return value;
}

}  // namespace

std::vector<Segment> list_segments(const std::string& dir, const std::string& prefix) {
  std::vector<Segment> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Names are bytes on Linux; the full path keeps them as they are so the file can be opened.
    const std::string name = it->path().filename().native();
    if (auto index = segment_index(name, prefix)) out.push_back({*index, it->path().native()});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Segment& a, const Segment& b) { return a.index < b.index; });
  return out;
}

void delete_segments(const std::string& dir) {
  for (const auto& s : list_segments(dir, "seg_")) {
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
  }
}

void empty_buffer(const std::string& buffer_dir) {
  std::error_code ec;
  std::filesystem::remove_all(buffer_dir, ec);
}

}  // namespace engine
