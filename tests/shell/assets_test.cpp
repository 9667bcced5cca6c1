// The embedded page: lookup rule, content types, Brotli round trip and the page-script hash
// that the generator computes at build time.
#include "shell/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "shell/app_context.h"

namespace {

using fixtures::read_file;

std::string sha256_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(AssetLookup, PathThenHtmlThenIndexThenStartPage) {
  static const uint8_t kNothing[] = {0};
  const shell::EmbeddedAsset table[] = {
      {"/index.html", kNothing, 1, 0},      {"/about.html", kNothing, 1, 0},
      {"/docs/index.html", kNothing, 1, 0}, {"/img/logo-white.png", kNothing, 1, 0},
      {"/about", kNothing, 1, 0},
  };
  shell::AssetStore store(table, std::size(table), "", "{}");
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index", "/index.html"},
      {"/about", "/about"},  // the path itself wins over path + ".html"
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/img/logo-white.png", "/img/logo-white.png"},
      {"/img/logo-white.png?v=2#top", "/img/logo-white.png"},
      {"/no/such/thing.js", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/img/", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = store.resolve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(*served, c.served) << c.request;
  }
  shell::AssetStore empty(nullptr, 0, "", "{}");
  EXPECT_FALSE(empty.resolve("/"));
}

TEST(AssetLookup, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},          {"/main.js", "text/javascript"},
      {"/lib/x.mjs", "text/javascript"},     {"/styles.css", "text/css"},
      {"/img/logo-white.png", "image/png"},  {"/img/A.PNG", "image/png"},
      {"/i.svg", "image/svg+xml"},           {"/data.json", "application/json"},
      {"/blob", "application/octet-stream"}, {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::content_type_for(c.path), c.type) << c.path;
}

TEST(EmbeddedPage, EveryFileDecompressesToTheSourceFile) {
  const auto& store = shell::embedded_assets();
  const std::string web = std::string(BRIVON_TEST_SOURCE_DIR) + "/web";
  // Every file of the page folder, the view modules under web/views included.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    files++;
    const std::string path =
        std::string("/").append(std::filesystem::relative(entry.path(), web).generic_string());
    const auto* asset = store.find(path);
    ASSERT_NE(asset, nullptr) << path;
    auto bytes = store.read(*asset);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, read_file(web + path)) << path;
  }
  EXPECT_GE(files, 8u);
  // A stream with a damaged header, or cut short, is refused, not served half. Brotli carries no
  // checksum, so a flipped byte inside the data is not always noticed: which ones are depends on
  // the page's text, and a test built on one broke when main.js changed.
  const auto* js = store.find("/main.js");
  std::string broken(reinterpret_cast<const char*>(js->data), js->size);
  broken[0] = static_cast<char>(broken[0] ^ 0xff);
  EXPECT_FALSE(shell::brotli_decompress(reinterpret_cast<const uint8_t*>(broken.data()), broken.size(),
                                        js->original_size));
  EXPECT_FALSE(shell::brotli_decompress(js->data, js->size / 2, js->original_size));
}

TEST(EmbeddedPage, ScriptHashIsTheHashOfTheEmbeddedMainJs) {
  const auto& store = shell::embedded_assets();
  auto js = store.read(*store.find("/main.js"));
  ASSERT_TRUE(js);
  EXPECT_EQ(store.page_script_hash(), sha256_source(*js));
  EXPECT_EQ(store.page_script_hash().size(), 53u);
}

// The generator hashes main.js with CR LF pairs turned into LF, so a checkout with Windows line
// ends gives the same policy; a lone CR stays.
TEST(EmbedTool, HashIgnoresCrLfButNotLoneCr) {
  const std::string dir = fixtures::make_temp_dir("embed_tool");
  const std::string config = dir + "/app.json";
  std::ofstream(config) << "{\"x\":1}";
  auto hash_of = [&](const std::string& script) {
    std::string web = dir + "/web";
    fixtures::run({"mkdir", "-p", web});
    std::ofstream(web + "/main.js", std::ios::binary | std::ios::trunc) << script;
    std::string out = dir + "/out.cpp";
    auto r = fixtures::run({BRIVON_EMBED_TOOL, out, config, web, "main.js"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string src = read_file(out);
    auto at = src.find("'sha256-");
    return at == std::string::npos ? std::string() : src.substr(at, 53);
  };
  std::string lf = hash_of("let a = 1;\nlet b = 2;\n");
  EXPECT_EQ(lf, sha256_source("let a = 1;\nlet b = 2;\n"));
  EXPECT_EQ(hash_of("let a = 1;\r\nlet b = 2;\r\n"), lf);
  EXPECT_NE(hash_of("let a = 1;\rlet b = 2;\r"), lf);
  // A page without main.js cannot get a policy: the build stops.
  fixtures::run({"rm", "-f", dir + "/web/main.js"});
  std::ofstream(dir + "/web/other.js") << "1";
  EXPECT_NE(fixtures::run({BRIVON_EMBED_TOOL, dir + "/o2.cpp", config, dir + "/web", "other.js"}).status, 0);
}

}  // namespace
