// Update checks against a release host over TLS (tools/release_double with a test CA): the
// status record and the events of each kind of check, the notification rules, the endpoint
// from the environment, concurrent checks and the schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/release_host.h"
#include "fixtures.h"
#include "updater/recording_events.h"
#include "updater/updater.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RecordingEvents;

// The report with a real last_check replaced by "T" (its form checked here).
std::string settled(const std::string& report) {
  // Accepts a date and time to the second, an optional fraction of exactly 3, 6 or 9 digits and a
  // numeric offset, so a "Z" suffix or any other fraction length fails the check below.
  static const std::regex stamp(
      R"re("last_check":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d")re");
  // A null last_check has no quote after the colon, and reports such as "update-none" or "notify"
  // have no such field; both come back unchanged, so every event of a check can go through here.
  if (!std::regex_search(report, std::regex(R"("last_check":")"))) return report;
  // The form is checked before the replacement, because after it any quoted value would read "T"
  // and a malformed time would pass unseen.
  EXPECT_TRUE(std::regex_search(report, stamp)) << report;
  return std::regex_replace(report, std::regex(R"("last_check":"[^"]*")"), R"("last_check":"T")");
}

// Keeps the order and the count of the reports, so whole event lists can be compared at once.
std::vector<std::string> settled(const std::vector<std::string>& reports) {
  std::vector<std::string> out;
  for (auto& r : reports) out.push_back(settled(r));
  return out;
}

// Each argument is pasted into the JSON as it is, so string values must carry their own quotes (as
// in "\"0.2.9\"") and absent ones must be null. The whole line is compared as text, so the field
// order and the fixed current, progress and installing values must match the serialized status
// exactly.
std::string status(const char* checking, const char* available, const char* notes, const char* error,
                   const char* last_check) {
  return std::string("update-changed {\"current\":\"0.2.8\",\"checking\":") + checking +
         ",\"available\":" + available + ",\"notes\":" + notes +
         ",\"progress\":null,\"installing\":false,\"error\":" + error + ",\"last_check\":" + last_check + "}";
}

// Each test gets a fresh release host with its own directory, a key whose public half the config
// trusts, and a config that points at that host's manifest.
class Checks : public ::testing::Test {
 protected:
  Checks() : host_("update-checks"), key_(host_.dir() + "/key") {
    // Unset at the start so that settings from the surrounding environment cannot redirect checks
    // or start installs.
    env_.set("BRIVON_UPDATE_URL", std::nullopt);
    env_.set("BRIVON_UPDATE_AUTOINSTALL", std::nullopt);
    // The configured endpoint; the environment variable, when set, replaces it (see the endpoint
    // test).
    config_.endpoints = {host_.url("/releases/latest.json")};
    config_.pubkey = key_.pubkey();
    config_.work_dir = host_.dir() + "/work";
    // Not installed in a prefix: an install stops with that before any transfer.
    config_.program = host_.dir() + "/build/brivonclips";
  }
  // Offers `version` (signed as such) at /releases/latest.json.
  void publish(const std::string& version, const std::string& notes = "") {
    // Each version gets its own file and contents, so a package signed for one version never
    // matches another version's bytes.
    const std::string file = host_.root() + "/brivonclips-" + version + ".tar.gz";
    fixtures::write_file(file, "package " + version);
    // The trusted comment names the version, so the signature vouches for the version as well as
    // the bytes.
    std::string sig = key_.sign(file, testing_support::trusted_comment(version));
    // The manifest is replaced on each call, so the latest publish is the one every later check
    // sees.
    host_.put(
        "/releases/latest.json",
        testing_support::manifest(version, notes, host_.url("/brivonclips-" + version + ".tar.gz"), sig));
  }
  // Every updater reports itself as 0.2.8, so offering 0.2.9 or 0.3.0 is newer and 0.2.8 or 0.2.7
  // is not. All of them report to the shared events_.
  std::unique_ptr<updater::Updater> make() {
    return std::make_unique<updater::Updater>("0.2.8", config_, events_);
  }
  // Counts by substring, so requests with a query such as ?status=500 or ?delay=3000 count too,
  // while package downloads do not.
  size_t manifest_requests() {
    size_t n = 0;
    for (auto& r : host_.requests())
      if (r.find("/releases/latest.json") != std::string::npos) n++;
    return n;
  }

  // Must stay declared first: key_ is built from host_.dir(), and members are initialised in
  // declaration order.
  testing_support::ReleaseHost host_;
  testing_support::SigningKey key_;
  fixtures::EnvGuard env_;
  updater::Config config_;
  RecordingEvents events_;
};

TEST_F(Checks, EachOutcomeGivesItsStatusAndEvents) {
  const std::string start = status("true", "null", "\"\"", "null", "null");
  struct Case {
    const char* name;
    const char* offered;  // nullptr: the host answers 500
    bool manual;
    std::vector<std::string> reports;
  } cases[] = {
      {"manual, nothing newer",
       "0.2.8",
       true,
       {start, status("true", "null", "\"\"", "null", "null"),
        status("false", "null", "\"\"", "null", "\"T\""), "update-none"}},
      {"automatic, nothing newer",
       "0.2.7",
       false,
       {start, status("true", "null", "\"\"", "null", "null"),
        status("false", "null", "\"\"", "null", "\"T\"")}},
      {"a newer version with notes",
       "0.2.9",
       false,
       {start, status("true", "\"0.2.9\"", "\"Arreglos\"", "null", "null"),
        status("false", "\"0.2.9\"", "\"Arreglos\"", "null", "\"T\""),
        "notify BrivonClips|Hay una versión nueva (0.2.9). Pulsa «Actualizar» en la app cuando quieras."}},
      {"the host fails",
       nullptr,
       true,
       {start, status("false", "null", "\"\"", "\"Could not fetch a valid release JSON from the remote\"",
                      "\"T\"")}},
  };
  // Each case uses a new updater, and events are cleared after construction so that only the
  // check's own reports are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The notes are always published, yet a case with nothing newer expects empty notes, so notes
    // are only kept along with a newer version.
    if (c.offered) {
      publish(c.offered, "Arreglos");
      env_.set("BRIVON_UPDATE_URL", std::nullopt);
    } else {
      // The status query makes the host answer 500 for the manifest.
      env_.set("BRIVON_UPDATE_URL", host_.url("/releases/latest.json?status=500"));
    }
    auto updater = make();
    events_.clear();
    updater->check_for_update(c.manual);
    // Compared after settling, since the real last_check differs on each run. The check that
    // follows takes the last report when the list ends with update-changed and the one before it
    // otherwise: the four reports of "manual, nothing newer" give index 2, and the two of "the
    // host fails" give index 1.
    EXPECT_EQ(settled(events_.all()), c.reports);
    // The status afterwards is the last event's record.
    EXPECT_EQ("update-changed " + updater::serialize_update_status(updater->status()),
              events_.all()[c.reports.size() - (c.reports.back().starts_with("update-changed") ? 1 : 2)]);
  }
}

// An update host whose certificate we do not trust is named as such, not as a missing release.
TEST_F(Checks, AnUntrustedHostIsReportedAsACertificateFailure) {
  publish("0.2.9");
  // A separate CA that did not sign the host's certificate, so verification fails during the TLS
  // handshake.
  auto other = fixtures::make_test_ca(host_.dir() + "/other-ca");
  env_.set("SSL_CERT_FILE", other.ca_file);
  auto updater = make();
  updater->check_for_update(true);
  const auto error = updater->status().error;
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("The server's certificate is not trusted (")) << *error;
  EXPECT_FALSE(updater->status().available);
  // The handshake fails before any HTTP request is sent, so the host logs nothing.
  EXPECT_TRUE(host_.requests().empty()) << "nothing was asked of an untrusted host";
}

TEST_F(Checks, AVersionIsAnnouncedOnceUnlessAskedOrAnotherComes) {
  // One updater for all steps, because the rule depends on which version it last announced.
  auto updater = make();
  struct Step {
    const char* offered;
    bool manual;
    // Set on the events before the check; in the expected texts "fr" gets the Spanish one.
    const char* language;
    const char* notification;  // nullptr: none
  } steps[] = {
      {"0.2.9", false, "es",
       "BrivonClips|Hay una versión nueva (0.2.9). Pulsa «Actualizar» en la app cuando quieras."},
      {"0.2.9", false, "es", nullptr},
      {"0.2.9", true, "en",
       "BrivonClips|Version 0.2.9 is available. Press «Update» in the app when you want."},
      {"0.2.9", false, "en", nullptr},
      {"0.3.0", false, "fr",
       "BrivonClips|Hay una versión nueva (0.3.0). Pulsa «Actualizar» en la app cuando quieras."},
      {"0.2.8", false, "es", nullptr},  // nothing newer, and no update-none for an automatic check
      {"0.3.0", false, "es", nullptr},  // still the version last announced
  };
  // The steps depend on each other: each one's expected notification follows from the
  // announcements made in the steps before it.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.offered) + (s.manual ? " manual " : " automatic ") + s.language);
    publish(s.offered);
    events_.set_language(s.language);
    events_.clear();
    updater->check_for_update(s.manual);
    std::vector<std::string> notes;
    // The substring from offset 7 drops the "notify " prefix.
    for (auto& r : events_.all())
      if (r.starts_with("notify ")) notes.push_back(r.substr(7));
    EXPECT_EQ(notes, s.notification ? std::vector<std::string>{s.notification} : std::vector<std::string>{});
    // When a notification is sent it is the check's last event; otherwise the last event is the
    // closing update-changed.
    EXPECT_EQ(events_.kinds().back(), s.notification ? "notify" : "update-changed");
  }
}

TEST_F(Checks, TheEnvironmentEndpointFailsOrReplacesTheConfiguredOne) {
  publish("0.2.9");
  // Port 1 on the loopback address, so a check can only succeed through an endpoint taken from the
  // environment.
  config_.endpoints = {"https://127.0.0.1:1/releases/latest.json"};  // nothing listens there
  auto updater = make();
  struct Case {
    std::string url;
    const char* error;  // nullptr: the check succeeds
  } cases[] = {
      {"releases/latest.json", "relative URL without a base"},
      {"http://127.0.0.1/releases/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {host_.url("/releases/latest.json"), nullptr},
      {"https://", "empty host"},
  };
  // One updater throughout, so the error and the available version carry over from case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    env_.set("BRIVON_UPDATE_URL", c.url);
    events_.clear();
    updater->check_for_update(true);
    auto st = updater->status();
    if (c.error) {
      // A rejected endpoint ends the check with just the opening and closing records, with no
      // request made.
      EXPECT_EQ(events_.kinds(), (std::vector<std::string>{"update-changed", "update-changed"}));
      EXPECT_EQ(st.error, c.error);
    } else {
      EXPECT_EQ(st.error, std::nullopt);
      EXPECT_EQ(st.available, "0.2.9");
    }
    EXPECT_FALSE(st.checking);
    // last_check is set even when the check fails.
    EXPECT_TRUE(st.last_check);
  }
  // The error stays until the next check starts: that check's first event has none.
  env_.set("BRIVON_UPDATE_URL", host_.url("/releases/latest.json"));
  events_.clear();
  updater->check_for_update(false);
  EXPECT_NE(events_.all().front().find(R"("checking":true,"available":"0.2.9")"), std::string::npos);
  EXPECT_NE(events_.all().front().find(R"("error":null)"), std::string::npos);
  // One request from the successful case and one from this last check.
  EXPECT_EQ(manifest_requests(), 2u);  // the failed ones never reached the host
}

TEST_F(Checks, AFailedCheckKeepsTheUpdateFoundBefore) {
  publish("0.2.9", "Arreglos");
  auto updater = make();
  updater->check_for_update(false);
  ASSERT_EQ(updater->status().available, "0.2.9");
  const auto first = updater->status().last_check;

  // From here on the manifest answers 503.
  env_.set("BRIVON_UPDATE_URL", host_.url("/releases/latest.json?status=503"));
  updater->check_for_update(false);
  auto st = updater->status();
  EXPECT_EQ(st.available, "0.2.9");
  EXPECT_EQ(st.notes, "Arreglos");
  EXPECT_EQ(st.error, "Could not fetch a valid release JSON from the remote");
  EXPECT_TRUE(st.last_check);
  // The pending update is still there: an install gets past "nothing to install".
  auto install = updater->install_pending_update();
  // The install fails because the program lies outside any prefix, which shows that it got past
  // the "no update" refusal.
  ASSERT_FALSE(install.ok());
  EXPECT_TRUE(install.error().starts_with("BrivonClips is not installed in a prefix")) << install.error();
}

TEST_F(Checks, ASecondCheckWhileOneRunsReturnsWithoutAnyEvent) {
  publish("0.2.8");
  // The delayed answer keeps the first check in flight while the others are tried.
  env_.set("BRIVON_UPDATE_URL", host_.url("/releases/latest.json?delay=3000"));
  auto updater = make();
  std::thread first([&] { updater->check_for_update(true); });
  // The first event is the opening checking:true record, so the first check is now running.
  ASSERT_TRUE(fixtures::wait_until([&] { return !events_.all().empty(); }, 30s));
  // Both a manual and an automatic call must return at once, without reporting anything.
  updater->check_for_update(true);
  updater->check_for_update(false);
  EXPECT_EQ(events_.all().size(), 1u);
  first.join();
  // Start, checking, done, and then update-none, because the first check was manual and 0.2.8 is
  // not newer.
  EXPECT_EQ(events_.kinds(),
            (std::vector<std::string>{"update-changed", "update-changed", "update-changed", "update-none"}));
  EXPECT_EQ(manifest_requests(), 1u);

  // A download or an install under way refuses a check the same way.
  for (int which = 0; which < 2; which++) {
    // Progress 0 stands for a download under way and installing for an install, and each one
    // blocks a check.
    updater->edit_status([which](updater::UpdateStatus& s) {
      if (which == 0) s.progress = 0;
      if (which == 1) s.installing = true;
    });
    events_.clear();
    updater->check_for_update(true);
    EXPECT_TRUE(events_.all().empty()) << which;
    // Both are reset so that the next iteration tests one condition at a time.
    updater->edit_status([](updater::UpdateStatus& s) { s.progress.reset(), s.installing = false; });
  }
  // Still only the first check's request.
  EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(Checks, TheScheduleWaitsChecksAndSleepsAgainUntilTheUpdaterEnds) {
  publish("0.2.8");
  auto updater = make();
  const auto started = std::chrono::steady_clock::now();
  // Elapsed time must reach at least 3 s (checked below) before the second request: the 1 s wait
  // before the first check, then the 2 s sleep after it ends.
  updater->start_schedule(1s, 2s);
  // The status can be read right after the schedule starts, while the schedule is still waiting.
  EXPECT_EQ(updater->status().current, "0.2.8");
  ASSERT_TRUE(fixtures::wait_until([&] { return manifest_requests() >= 2; }, 60s));
  // Two checks, the second at least a period after the first ended (lower bounds only).
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  for (auto& kind : events_.kinds()) EXPECT_EQ(kind, "update-changed");  // automatic: no update-none

  // A schedule asleep for a day ends with its owner.
  auto sleeper = make();
  // Only one interval is given; here the schedule sleeps for a day.
  sleeper->start_schedule(std::chrono::seconds(86400));
  const auto before_end = std::chrono::steady_clock::now();
  // Destroying each updater must wake and end its sleeping schedule; the 30 s bound is far shorter
  // than the day it sleeps.
  sleeper.reset();
  updater.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before_end, 30s);
}

TEST_F(Checks, AutomaticInstallStartsRightAfterACheckFindsAnUpdateOnlyWhenExactlyOne) {
  publish("0.2.9");
  struct Case {
    const char* value;  // nullptr: unset
    bool installs;
  } cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {" 1", false}, {"1 ", false}, {"true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The variable is set again for each case, before the updater for that case is built.
    env_.set("BRIVON_UPDATE_AUTOINSTALL", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    auto updater = make();
    events_.clear();
    updater->check_for_update(false);
    auto reports = events_.all();
    // Three update-changed reports and a notify for an automatic check that finds 0.2.9.
    std::vector<std::string> expected = {"update-changed", "update-changed", "update-changed", "notify"};
    // The install adds two reports: progress 0, then the prefix error.
    if (c.installs) expected.insert(expected.end(), {"update-changed", "update-changed"});
    EXPECT_EQ(events_.kinds(), expected);
    if (c.installs) {
      // The download starts (progress 0) and ends at once: this program is not installed.
      EXPECT_NE(reports[4].find(R"("progress":0,)"), std::string::npos) << reports[4];
      EXPECT_NE(
          reports[5].find(R"("progress":null,"installing":false,"error":"BrivonClips is not installed)"),
          std::string::npos)
          << reports[5];
    }
  }
}

}  // namespace
