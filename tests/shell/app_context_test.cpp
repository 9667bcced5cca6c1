// The application configuration as built into the program.
#include "shell/app_context.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

// The same embedded store feeds every test, so these expectations follow the built-in
// configuration text and must change with it.
TEST(AppContext, IdentityWindowAndUpdater) {
  const shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  EXPECT_EQ(ctx.product_name, "BrivonClips");
  EXPECT_EQ(ctx.version.text(), "0.2.8");
  EXPECT_EQ(ctx.identifier, "com.brivonbot.clips");
  EXPECT_EQ(ctx.package.description, "BrivonClips - creador de clips de escritorio para BrivonBot");
  EXPECT_EQ(ctx.package.description.size(), 59u);
  EXPECT_EQ(ctx.package.package_name, "brivonclips");
  EXPECT_EQ(ctx.package.version, "0.2.8");

  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.main_window();
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "BrivonClips");
  // Pairing width with height makes a failure print both sizes together.
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(880, 640));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(720, 520));
  EXPECT_TRUE(w.center);
  // The window is expected to start hidden, even though it is centred.
  EXPECT_FALSE(w.visible);

  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  const std::string& endpoint = ctx.updater.endpoints[0];
  // The endpoint is pinned only by its length, its https scheme and its path suffix, not by its
  // full text.
  EXPECT_EQ(endpoint.size(), 48u);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/releases/latest.json"));
  EXPECT_EQ(ctx.updater.install_mode, "passive");
  // The key is a two-line minisign public-key file: comment line, then "RW…" (Ed + id + key).
  ASSERT_EQ(ctx.updater.pubkey.size(), 152u);
  // EVP_DecodeBlock turns 152 characters into 152/4*3 = 114 bytes, and it counts padding as output
  // bytes, so 120 bytes is enough room.
  unsigned char raw[120] = {};
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(ctx.updater.pubkey.data()), 152);
  ASSERT_GT(n, 0);
  // The length is fixed at 113 rather than taken from n, because n also counts the bytes produced
  // by padding.
  std::string file(reinterpret_cast<char*>(raw), 113);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u);
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(file.substr(nl + 1, 2), "RW");
  // The decoded key file must end with a newline after its second line.
  EXPECT_EQ(file.back(), '\n');
}

TEST(AppContext, PolicyHeaderCarriesThePageScriptHash) {
  const shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  // The hash is read back from the same store, so this test still holds when main.js changes.
  const std::string hash = shell::embedded_assets().page_script_hash();
  EXPECT_EQ(ctx.csp_header("/index.html"),
            "default-src 'self'; script-src 'self' " + hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: asset://localhost; "
                "media-src 'self'; "
                "font-src 'self'; connect-src ipc: ipc://localhost; object-src 'none'; base-uri 'none'; "
                "frame-ancestors 'none'");

  // A copy is edited so that ctx keeps its original per-page table.
  shell::AppContext with_page_hash = ctx;
  // The page-specific hash is expected to follow the shared page-script hash inside script-src.
  with_page_hash.page_hashes["/other.html"] = {"'sha256-abc'"};
  EXPECT_NE(with_page_hash.csp_header("/other.html").find("script-src 'self' " + hash + " 'sha256-abc';"),
            std::string::npos);
}

TEST(AppContext, GrantCoversCoreFamiliesOfWindowMainOnly) {
  const shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  struct Case {
    const char* family;
    const char* command;
    const char* window;
    bool allowed;
  } cases[] = {
      {"event", "listen", "main", true},
      {"window", "title", "main", true},
      {"tray", "set_icon", "main", true},
      {"event", "listen", "other", false},
      {"updater", "check", "main", false},
      {"dialog", "open", "main", false},
      {"notification", "notify", "main", false},
      {"autostart", "enable", "main", false},
      {"global-shortcut", "register", "main", false},
      {"event", "Listen", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.allows(c.family, c.command, c.window), c.allowed)
        << c.family << "." << c.command << " @" << c.window;
  }
}

TEST(AppContext, BrokenConfigurationIsAFault) {
  // This is a minimal configuration that loads, with a VERSION marker for each test value to
  // replace.
  const std::string base = R"({"productName":"BrivonClips","version":"VERSION","identifier":"x",
    "package":{"name":"B","description":"d","packageName":"b"},
    "app":{"windows":[{"label":"main","title":"B","width":1,"height":1}],"security":{"csp":"","capabilities":[]}},
    "plugins":{"updater":{"endpoints":[],"pubkey":"","windows":{"installMode":"passive"}}}})";
  auto with_version = [&](const std::string& v) {
    std::string s = base;
    // Seven is the length of "VERSION".
    s.replace(s.find("VERSION"), 7, v);
    return s;
  };
  // The store holds no assets, only a placeholder script hash and this configuration text.
  shell::AssetStore good(nullptr, 0, "'h'", with_version("1.2.3"));
  EXPECT_EQ(shell::build_app_context(good).version.text(), "1.2.3");
  // Each rejected version shows a different error: only two parts, text after a space, a leading
  // "v", a leading zero and an empty string.
  for (const char* bad : {"0.2", "0.2.8-beta x", "v0.2.8", "01.2.3", ""}) {
    shell::AssetStore store(nullptr, 0, "'h'", with_version(bad));
    EXPECT_ANY_THROW(shell::build_app_context(store)) << bad;
  }
  // Cut-off JSON must throw rather than yield a partly filled context.
  shell::AssetStore not_json(nullptr, 0, "'h'", "{");
  EXPECT_ANY_THROW(shell::build_app_context(not_json));
}

}  // namespace
