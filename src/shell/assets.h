#pragma once
// The page's files, stored Brotli-compressed inside the program and served by path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace shell {

struct EmbeddedAsset {
  const char* path;      // from the page root with a leading "/": "/index.html"
  const uint8_t* data;   // one Brotli stream of the whole file
  size_t size;           // compressed size
  size_t original_size;  // size before compression
};

class AssetStore {
 public:
  AssetStore(const EmbeddedAsset* assets, size_t count, std::string page_script_hash,
             std::string config_json);

  const EmbeddedAsset* find(std::string_view path) const;
  // The lookup rule of the page origin: the path, path + ".html", path + "/index.html", else
  // the start page "/index.html". Returns the asset path served (or nullopt when even the
  // start page is missing). A query or fragment is not part of the path.
  std::optional<std::string> resolve(std::string_view request_path) const;
  // Decompressed bytes of an asset; nullopt when the stream is damaged.
  std::optional<std::string> read(const EmbeddedAsset& a) const;

  const std::string& page_script_hash() const { return page_script_hash_; }
  const std::string& config_json() const { return config_json_; }
  std::vector<std::string> paths() const;

 private:
  std::unordered_map<std::string_view, const EmbeddedAsset*> by_path_;
  std::string page_script_hash_;
  std::string config_json_;
};

// Content type by file extension; module scripts need a JavaScript type to load.
std::string content_type_for(std::string_view path);

// Decompresses one Brotli stream of exactly `expected_size` bytes; nullopt when it is damaged
// or of another size.
std::optional<std::string> brotli_decompress(const uint8_t* data, size_t size, size_t expected_size);

}  // namespace shell
