#pragma once
// The application configuration: identity, the one window, the page's content security policy
// and permissions, the self-update configuration and the embedded page. Built once at start
// from what is compiled into the program; nothing is read from disk or the environment.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace shell {

struct SemVer {
  uint32_t major = 0, minor = 0, patch = 0;
  std::string text() const;
};

struct PackageInfo {
  std::string name;          // "BrivonClips"
  std::string version;       // "0.2.8"
  std::string description;   // "BrivonClips - creador de clips de escritorio para BrivonBot"
  std::string package_name;  // "brivonclips"
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool center = true;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one https URL ending in /releases/latest.json
  std::string pubkey;                  // Base64 of a two-line minisign public-key file
  std::string install_mode;            // "passive"
};

// One resolved grant of the page: a command of a core family allowed for windows whose label
// matches `window` (no scope).
struct Permission {
  std::string family;
  std::string command;
  std::string window;
};

struct AppContext {
  std::string product_name;  // also the window title
  SemVer version;
  std::string identifier;  // "com.brivonbot.clips"
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string csp;                    // the policy text as configured (without hash sources)
  std::string page_script_hash;       // "'sha256-…'" of main.js, computed at build time
  std::map<std::string, std::vector<std::string>> page_hashes;  // per HTML asset path
  UpdaterConfig updater;
  std::vector<Permission> permissions;
  const AssetStore* assets = nullptr;  // the embedded page (static storage)

  const WindowConfig& main_window() const;
  // The Content-Security-Policy header for an HTML asset: the policy with script-src extended
  // by the page-script hash and the page's own hash list.
  std::string csp_header(const std::string& asset_path) const;
  // True when the grant allows family.command for a window with this label.
  bool allows(const std::string& family, const std::string& command, const std::string& window_label) const;
};

// Builds the context from the embedded configuration and asset store. A configuration that
// cannot be read or a version that is not a semantic version is a programming fault (throws).
AppContext build_app_context(const AssetStore& assets);

// The asset store generated at build time from web/ and config/ (tools/embed).
const AssetStore& embedded_assets();

}  // namespace shell
