#pragma once
// What the release host says and how it is read: the manifest (latest.json), semantic versions
// and the endpoint that BRIVON_UPDATE_URL may put in place of the configured ones.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace updater {

// The platform entry of the manifest that this build installs.
inline constexpr const char* kPlatform = "linux-x86_64";

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-" and build
// metadata after "+", which takes no part in the order.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};
std::optional<SemVer> parse_semver(std::string_view text);

// One release as the manifest offers it for this platform.
struct Release {
  std::string version;
  std::string notes;      // "" when the manifest has none
  std::string url;        // https address of the package
  std::string signature;  // Base64 of the package's minisign signature file
};

// Reads latest.json: `version`, optional `notes`, and `platforms` with an entry for kPlatform
// holding `url` (https only) and `signature`.
common::Result<Release> parse_manifest(std::string_view json_text);

// The endpoints of one check: the configured ones, or the one BRIVON_UPDATE_URL names (read
// now; an absolute https URL, used as it is).
common::Result<std::vector<std::string>> check_endpoints(const std::vector<std::string>& configured);

// The text a non-https endpoint fails with.
inline constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

}  // namespace updater
