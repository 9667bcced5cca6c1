/*
 * Builds the shell's AppContext from the configuration JSON in the AssetStore: product data,
 * version, windows, content security policy, command permissions and updater settings. Every
 * required key is read with nlohmann's at(), which throws when the key is missing or has the wrong
 * type, and parse_semver throws too, so a malformed configuration ends construction with an
 * exception. At run time csp_header extends the policy for one page and allows checks a command
 * against the flattened permission list.
 */
#include "shell/app_context.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>

namespace shell {

namespace {

using nlohmann::json;

SemVer parse_semver(const std::string& text) {
  // Each part is 0 or at most nine digits with no leading zero, so 999999999 still fits uint32_t;
  // "1.2.3" matches, while "01.2.3" and "1.2" throw.
  static const std::regex kSemVer(R"(^(0|[1-9]\d{0,8})\.(0|[1-9]\d{0,8})\.(0|[1-9]\d{0,8})$)");
  std::smatch m;
  if (!std::regex_match(text, m, kSemVer))
    throw std::invalid_argument("version is not a semantic version: " + text);
  return SemVer{static_cast<uint32_t>(std::stoul(m[1])), static_cast<uint32_t>(std::stoul(m[2])),
                static_cast<uint32_t>(std::stoul(m[3]))};
}

// Label, title, width and height must be present; the other keys fall back to WindowConfig's
// defaults, except the minimum sizes, which fall back to 0.
WindowConfig parse_window(const json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.value("url", c.url);
  c.title = w.at("title").get<std::string>();
  c.width = w.at("width").get<int>();
  c.height = w.at("height").get<int>();
  c.min_width = w.value("minWidth", 0);
  c.min_height = w.value("minHeight", 0);
  c.center = w.value("center", c.center);
  c.visible = w.value("visible", c.visible);
  c.resizable = w.value("resizable", c.resizable);
  c.decorations = w.value("decorations", c.decorations);
  c.drag_drop_enabled = w.value("dragDropEnabled", c.drag_drop_enabled);
  c.zoom_hotkeys_enabled = w.value("zoomHotkeysEnabled", c.zoom_hotkeys_enabled);
  return c;
}

// Only a trailing star is a prefix match: "pref*" matches "prefs" and "pref" itself, while "a*b"
// is compared literally.
bool label_matches(const std::string& pattern, const std::string& label) {
  // Window patterns are plain labels or "*" globs.
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*')
    return label.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == label;
}

}  // namespace

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

const WindowConfig& AppContext::main_window() const {
  for (const auto& w : windows) {
    if (w.label == "main") return w;
  }
  throw std::logic_error("the configuration has no window \"main\"");
}

// Appends the page script hash and any hashes listed for asset_path to each directive starting
// "script-src "; every other directive passes through unchanged, so "default-src 'self';
// script-src 'self'" keeps its first part and gains hashes in the second.
std::string AppContext::csp_header(const std::string& asset_path) const {
  std::string sources = page_script_hash;
  if (auto it = page_hashes.find(asset_path); it != page_hashes.end()) {
    for (const auto& h : it->second) sources += " " + h;
  }
  std::string out;
  size_t start = 0;
  // An empty policy yields empty output, and a trailing ';' survives as an empty last directive.
  while (start <= csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::string directive = csp.substr(start, end - start);
    size_t first = directive.find_first_not_of(' ');
    if (first != std::string::npos && directive.compare(first, 11, "script-src ") == 0) {
      directive += " " + sources;
    }
    out += directive;
    if (end == csp.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

// Denied unless some entry matches family, command and window pattern.
bool AppContext::allows(const std::string& family, const std::string& command,
                        const std::string& window_label) const {
  for (const auto& p : permissions) {
    if (p.family == family && p.command == command && label_matches(p.window, window_label)) return true;
  }
  return false;
}

AppContext build_app_context(const AssetStore& assets) {
  const json cfg = json::parse(assets.config_json());
  AppContext ctx;
  ctx.product_name = cfg.at("productName").get<std::string>();
  ctx.version = parse_semver(cfg.at("version").get<std::string>());
  ctx.identifier = cfg.at("identifier").get<std::string>();
  const json& pkg = cfg.at("package");
  ctx.package =
      PackageInfo{pkg.at("name").get<std::string>(), ctx.version.text(),
                  pkg.at("description").get<std::string>(), pkg.at("packageName").get<std::string>()};
  for (const auto& w : cfg.at("app").at("windows")) ctx.windows.push_back(parse_window(w));
  const json& security = cfg.at("app").at("security");
  ctx.csp = security.at("csp").get<std::string>();
  ctx.page_script_hash = assets.page_script_hash();
  if (security.contains("pageHashes")) {
    ctx.page_hashes = security.at("pageHashes").get<std::map<std::string, std::vector<std::string>>>();
  }
  // One entry per window pattern, family and command; remote capabilities grant nothing.
  for (const auto& cap : security.at("capabilities")) {
    if (cap.value("remote", false)) continue;  // only our own page is ever granted anything
    for (const auto& window : cap.at("windows")) {
      for (const auto& [family, commands] : cap.at("permissions").items()) {
        for (const auto& c : commands)
          ctx.permissions.push_back({family, c.get<std::string>(), window.get<std::string>()});
      }
    }
  }
  const json& up = cfg.at("plugins").at("updater");
  ctx.updater.endpoints = up.at("endpoints").get<std::vector<std::string>>();
  ctx.updater.pubkey = up.at("pubkey").get<std::string>();
  ctx.updater.install_mode = up.at("windows").at("installMode").get<std::string>();
  ctx.assets = &assets;
  // Called only so that it throws.
  ctx.main_window();  // a configuration without the window "main" is a build fault
  return ctx;
}

}  // namespace shell
