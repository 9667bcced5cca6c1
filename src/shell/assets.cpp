/*
 * Holds and serves the page's embedded files: AssetStore indexes a static array of
 * Brotli-compressed assets by path, resolve maps a request path to the asset path actually served,
 * and read decompresses it on demand. The index keys are string_views into the assets' own path
 * strings, so the array must outlive the store.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace shell {

AssetStore::AssetStore(const EmbeddedAsset* assets, size_t count, std::string page_script_hash,
                       std::string config_json)
    : page_script_hash_(std::move(page_script_hash)), config_json_(std::move(config_json)) {
  by_path_.reserve(count);
  // On a duplicate path emplace keeps the first asset.
  for (size_t i = 0; i < count; ++i) by_path_.emplace(assets[i].path, &assets[i]);
}

const EmbeddedAsset* AssetStore::find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

std::optional<std::string> AssetStore::resolve(std::string_view request_path) const {
  // A query or fragment is cut off first: "/clips?x=1" becomes "/clips".
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // Trailing slashes are trimmed only for the index candidate: "/app/" tries "/app/",
  // "/app/.html", then "/app/index.html"; "/" tries "/index.html".
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (const std::string& candidate : {path, path + ".html", (dir == "/" ? "" : dir) + "/index.html"}) {
    if (find(candidate)) return candidate;
  }
  if (find("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::optional<std::string> AssetStore::read(const EmbeddedAsset& a) const {
  return brotli_decompress(a.data, a.size, a.original_size);
}

std::vector<std::string> AssetStore::paths() const {
  std::vector<std::string> out;
  for (const auto& [path, asset] : by_path_) out.emplace_back(path);
  // The map's order is unspecified; sorting keeps the listing stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  // The extension comes only from the last segment: "/a.b/file" has none and gets the octet-stream
  // type.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    // Lowercased so ".PNG" matches.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(const uint8_t* data, size_t size, size_t expected_size) {
  // The buffer holds exactly the expected size, so output that does not fit makes the call fail,
  // and the size check catches a shorter stream.
  std::string out(expected_size, '\0');
  size_t out_size = expected_size;
  if (BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != expected_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace shell
