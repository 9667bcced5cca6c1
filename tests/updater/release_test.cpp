// How the updater reads what the release host says: versions, the manifest, and the endpoint
// that BRIVON_UPDATE_URL names.
#include "updater/release.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

// Each accepted string follows a shape the standard allows: a prerelease after '-', build metadata
// after '+', and hyphens inside identifiers, as in "1.0.0-x-y-z.--".
TEST(SemVer, ReadsOnlySemanticVersions) {
  for (const char* good :
       {"0.2.8", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-x-y-z.--"})
    EXPECT_TRUE(updater::parse_semver(good)) << good;
  // Refused: fewer or more than three parts, a "v" prefix, leading zeros in a numeric part or a
  // numeric prerelease identifier ("01.2.3", "1.2.3-01"), an empty prerelease or build after its
  // sign, an empty identifier between two dots, surrounding spaces, and a major part of twenty
  // nines, which is above 2^64.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "1.2.x", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(updater::parse_semver(bad)) << bad;
}

// The list shows each rule of precedence: numbers compare as numbers (0.2.9 < 0.10.0, beta.2 <
// beta.11), a prerelease sorts below its release (0.2.9-rc.1 < 0.2.9), and a longer prerelease
// sorts above a shorter one it begins with (alpha < alpha.1).
TEST(SemVer, OrdersAsTheStandardSays) {
  // Each below the next; build metadata takes no part.
  const char* ascending[] = {"0.2.8",
                             "0.2.9-rc.1",
                             "0.2.9",
                             "0.10.0",
                             "1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "2.0.0"};
  // Only neighbours are compared. Both < and > are checked, so each operator is tested on its own.
  for (size_t i = 0; i + 1 < std::size(ascending); i++) {
    auto a = updater::parse_semver(ascending[i]), b = updater::parse_semver(ascending[i + 1]);
    // Stops before dereferencing a failed parse.
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  // The versions differ only after '+', so they must compare equal.
  EXPECT_EQ(*updater::parse_semver("1.0.0+build.1"), *updater::parse_semver("1.0.0+build.2"));
}

TEST(Manifest, ReadsThePlatformEntryAndRefusesWhatItCannotUse) {
  // Only the linux-x86_64 entry is read; the windows entry beside it is skipped.
  const std::string entry = R"("linux-x86_64":{"url":"https://h.example/p.tar.gz","signature":"c2ln"})";
  auto ok = updater::parse_manifest(
      R"({"version":"0.2.9","notes":"Arreglos","pub_date":"2026-01-01T00:00:00Z",)"
      R"("platforms":{"windows-x86_64":{"url":"https://h.example/w.zip","signature":"x"},)" +
      entry + "}}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->version, "0.2.9");
  EXPECT_EQ(ok->notes, "Arreglos");
  EXPECT_EQ(ok->url, "https://h.example/p.tar.gz");
  EXPECT_EQ(ok->signature, "c2ln");
  // A null notes field reads as an empty string, not as an error.
  auto no_notes = updater::parse_manifest(R"({"version":"0.2.9","notes":null,"platforms":{)" + entry + "}}");
  ASSERT_TRUE(no_notes.ok());
  EXPECT_EQ(no_notes->notes, "");

  // Each error is compared in full. Empty input, a top level that is not an object, a missing
  // version, missing platforms and a missing signature all share the generic message. A
  // non-semantic version, a missing platform and a plain http address each get their own message.
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"", "Could not fetch a valid release JSON from the remote"},
      {"[]", "Could not fetch a valid release JSON from the remote"},
      {R"({"platforms":{)" + entry + "}}", "Could not fetch a valid release JSON from the remote"},
      {R"({"version":"0.2.9"})", "Could not fetch a valid release JSON from the remote"},
      {R"({"version":"v0.2.9","platforms":{)" + entry + "}}",
       "The release version is not a semantic version: v0.2.9"},
      {R"({"version":"0.2.9","platforms":{"windows-x86_64":{"url":"https://h.example/w.zip","signature":"x"}}})",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {R"({"version":"0.2.9","platforms":{"linux-x86_64":{"url":"https://h.example/p.tar.gz"}}})",
       "Could not fetch a valid release JSON from the remote"},
      {R"({"version":"0.2.9","platforms":{"linux-x86_64":{"url":"http://h.example/p.tar.gz","signature":"c2ln"}}})",
       "The update package address must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    auto r = updater::parse_manifest(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(Endpoints, TheEnvironmentReplacesTheConfiguredOnesOnlyWithAnAbsoluteHttpsUrl) {
  const std::vector<std::string> configured = {"https://clips.example/releases/latest.json"};
  fixtures::EnvGuard env;
  // With the variable unset, check_endpoints returns the configured list unchanged.
  env.set("BRIVON_UPDATE_URL", std::nullopt);
  auto unset = updater::check_endpoints(configured);
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(*unset, configured);

  // An accepted value replaces the whole configured list. Refusals cover relative or empty values,
  // a scheme other than https, an empty host, and a port that is out of range or not numeric.
  struct Case {
    const char* value;
    const char* error;  // nullptr: used as it is
  } cases[] = {
      {"https://127.0.0.1:8443/releases/latest.json?x=1", nullptr},
      {"HTTPS://updates.example/latest.json", nullptr},
      {"releases/latest.json", "relative URL without a base"},
      {"/releases/latest.json", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://updates.example/latest.json", updater::kInsecureEndpoint},
      {"ftp://updates.example/latest.json", updater::kInsecureEndpoint},
      {"https://", "empty host"},
      {"https:/updates.example", "empty host"},
      {"https://updates.example:99999/", "invalid port number"},
      {"https://updates.example:80a/", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case overwrites the variable left by the one before.
    env.set("BRIVON_UPDATE_URL", c.value);
    auto r = updater::check_endpoints(configured);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The value is kept exactly as given: the query string and the upper-case "HTTPS" scheme are
      // not rewritten.
      EXPECT_EQ(*r, std::vector<std::string>{c.value});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
