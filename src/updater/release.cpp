/*
 * Reads the release manifest and the version strings it compares. parse_semver splits off build
 * metadata, then the pre-release, then checks three numeric fields. SemVer's ordering follows
 * semantic-versioning precedence; build metadata is not kept and plays no part in it.
 * parse_manifest takes the version, the notes, and this platform's url and signature from the
 * JSON. check_endpoints lets an environment variable replace the configured check addresses once
 * it proves to be an https URL with a host and a valid port.
 */
#include "updater/release.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/utf8.h"

namespace updater {
namespace {

using json = nlohmann::json;

constexpr const char* kInvalidManifest = "Could not fetch a valid release JSON from the remote";

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A numeric identifier: digits without a leading zero (0 itself is fine).
std::optional<uint64_t> numeric_identifier(std::string_view s) {
  // "0" and "42" pass and "01" fails; a value beyond uint64 is refused by from_chars.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros
// when `strict_numbers` (pre-release, not build metadata).
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool strict_numbers) {
  std::vector<std::string> out;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // An empty identifier, from a leading, trailing or doubled dot as in "rc..1", makes the whole
    // list invalid.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    // Only pre-release numbers must avoid leading zeros: "+001" is valid build metadata, "-001" is
    // not.
    if (strict_numbers && all_digits(id) && !numeric_identifier(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::string> text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A pre-release comes before its release.
  if (pre_release.empty() != o.pre_release.empty())
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Example: alpha < alpha.1 < alpha.beta < beta < beta.2 < beta.11 < rc.1; numbers are compared
  // as numbers and other identifiers byte by byte.
  for (size_t i = 0; i < pre_release.size() && i < o.pre_release.size(); i++) {
    const std::string &a = pre_release[i], &b = o.pre_release[i];
    bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
      if (auto c = std::strtoull(a.c_str(), nullptr, 10) <=> std::strtoull(b.c_str(), nullptr, 10); c != 0)
        return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;  // numbers first
    } else if (int c = a.compare(b); c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  // When all shared identifiers are equal, the longer list is the later version.
  return pre_release.size() <=> o.pre_release.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The '+' is looked for first, so a dash inside build metadata, as in "1.0.0+build-5", is not
  // taken for a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash splits: "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; i++) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric_identifier(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return v;
}

common::Result<Release> parse_manifest(std::string_view json_text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::err(kInvalidManifest);
  Release r;
  auto version = text_member(doc, "version");
  if (!version) return common::err(kInvalidManifest);
  r.version = *version;
  if (!parse_semver(r.version))
    return common::err("The release version is not a semantic version: " + r.version);
  r.notes = text_member(doc, "notes").value_or("");
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return common::err(kInvalidManifest);
  auto entry = platforms->find(kPlatform);
  if (entry == platforms->end() || !entry->is_object())
    return common::err(std::string("the platform `") + kPlatform +
                       "` was not found in the response `platforms` object");
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) return common::err(kInvalidManifest);
  std::string scheme = url->substr(0, 8);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https://")
    return common::err("The update package address must use a secure protocol like `https`.");
  r.url = *url;
  r.signature = *signature;
  return r;
}

common::Result<std::vector<std::string>> check_endpoints(const std::vector<std::string>& configured) {
  const char* env = std::getenv("BRIVON_UPDATE_URL");
  // A missing or non-UTF-8 variable leaves the configured addresses in use.
  if (!env || !common::is_valid_utf8(env)) return configured;
  const std::string url = env;
  size_t colon = url.find(':');
  bool has_scheme =
      colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  // A scheme is a letter followed by letters, digits, '+', '-' or '.'.
  for (size_t i = 1; has_scheme && i < colon; i++) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') has_scheme = false;
  }
  if (!has_scheme) return common::err("relative URL without a base");
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return common::err(kInsecureEndpoint);
  if (url.compare(colon, 3, "://") != 0) return common::err("empty host");
  std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - (colon + 3));
  // User information before the last '@' is not part of the host.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return common::err("invalid IPv6 address");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return common::err("invalid port number");
      port = authority.substr(close + 2);
    }
    authority = authority.substr(0, close + 1);
  } else if (size_t c = authority.find(':'); c != std::string::npos) {
    port = authority.substr(c + 1);
    authority = authority.substr(0, c);
  }
  if (authority.empty()) return common::err("empty host");
  // The length check runs before stoul, so the number always fits; an empty port, as in "host:",
  // is accepted.
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoul(port) > 65535))
    return common::err("invalid port number");
  // When set and valid, the variable's address replaces all of the configured ones.
  return std::vector<std::string>{url};
}

}  // namespace updater
