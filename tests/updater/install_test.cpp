// Downloading and installing a found update, against a release host over TLS: the progress
// steps, every way a package is refused (recording untouched), a failed install (recording
// back), and a good package whose installer is started detached with exactly the verified
// bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/release_host.h"
#include "fixtures.h"
#include "updater/package.h"
#include "updater/recording_events.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::RecordingEvents;

// ProgressSteps::add reports the floored percentage only when it has risen at least 3 points since
// the last report. In the uneven case the running totals 29, 30, 330, 340, 360 and 1000 of 1000
// give 2, 3, 33, 34, 36 and 100 percent, and only 3, 33, 36 and 100 are reported. With a total of
// 0 nothing is reported.
TEST(ProgressSteps, ReportsEveryRiseOfThreePointsAndNothingWithoutALength) {
  struct Case {
    const char* name;
    uint64_t total;
    std::vector<uint64_t> chunks;
    std::vector<int> reports;
  } cases[] = {
      {"1 % chunks", 100, std::vector<uint64_t>(100, 1), {}},
      {"2 % chunks", 100, std::vector<uint64_t>(50, 2), {}},
      {"one chunk", 5000, {5000}, {100}},
      {"no length", 0, {10, 10, 10}, {}},
      {"uneven", 1000, {29, 1, 300, 10, 20, 640}, {3, 33, 36, 100}},
  };
  // With 1 % chunks the reports are 3, 6, …, 99; the final 100 is only 1 point above 99, so it is
  // not reported.
  for (int p = 3; p <= 99; p += 3) cases[0].reports.push_back(p);
  // With 2 % chunks, 2 is too small, 4 is reported, 6 is not, and so on, giving every multiple of
  // 4 up to 100.
  for (int p = 4; p <= 100; p += 4) cases[1].reports.push_back(p);
  for (const auto& c : cases) {
    // A new one for each case, because it remembers the last value it reported.
    updater::ProgressSteps steps;
    std::vector<int> got;
    for (auto n : c.chunks)
      if (auto p = steps.add(n, c.total)) got.push_back(*p);
    EXPECT_EQ(got, c.reports) << c.name;
  }
}

class Installs : public ::testing::Test {
 protected:
  // key_ and other_key_ are built from host_.dir(), which works because host_ is declared before
  // them.
  Installs() : host_("update-installs"), key_(host_.dir() + "/key"), other_key_(host_.dir() + "/other") {
    env_.set("BRIVON_UPDATE_URL", std::nullopt);
    env_.set("BRIVON_UPDATE_AUTOINSTALL", std::nullopt);
    prefix_ = host_.dir() + "/prefix";
    // The installer writes here, and the tests wait for the file to appear.
    record_ = host_.dir() + "/installer-ran";
    config_.endpoints = {host_.url("/releases/latest.json")};
    config_.pubkey = key_.pubkey();
    config_.work_dir = host_.dir() + "/work";
    // Under prefix_/lib/…, so the install prefix derived from it is prefix_, as in the last test.
    config_.program = prefix_ + "/lib/brivonclips/brivonclips";
  }
  // A package whose installer writes what it was given and what it is into record_, padded to
  // about `size` bytes that do not compress.
  std::string make_package(const std::string& name, size_t size, bool with_installer = true) {
    const std::string parent = host_.dir() + "/" + name + ".d";
    // The archive has one top-level folder named after the release, holding the installer and the
    // padding.
    const std::string top = parent + "/brivonclips-0.2.9-linux-x86_64";
    fs::create_directories(top);
    if (with_installer) {
      // Fields 4 and 6 of /proc/self/stat are the parent pid and the session id. The script writes
      // to a .tmp file and then renames it, so a reader never sees a partial record.
      fixtures::write_file(top + "/install",
                           "#!/bin/sh\n"
                           "set -- \"$@\"\n"
                           "{ echo \"args: $*\"; echo \"ppid: $(cut -d' ' -f4 /proc/$$/stat)\";\n"
                           "  echo \"sid: $(cut -d' ' -f6 /proc/$$/stat)\"; echo \"cwd: $(pwd)\";\n"
                           "  echo \"stdin: $(readlink /proc/$$/fd/0)\"; } > '" +
                               record_ + ".tmp' && mv '" + record_ + ".tmp' '" + record_ + "'\n");
      // Must be executable, or starting the installer would fail.
      fs::permissions(top + "/install", fs::perms(0755));
    }
    std::string pad;
    // A 32-bit xorshift sequence from a fixed seed, so every run builds the same padding. Each
    // step keeps only the low byte.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; i++) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      pad += static_cast<char>(x);
    }
    fixtures::write_file(top + "/payload", pad);
    // Returns the archive's bytes, which are later compared with what the updater stored.
    return testing_support::make_tar_gz(parent, "brivonclips-0.2.9-linux-x86_64", host_.root() + "/" + name);
  }
  // Offers 0.2.9 at `query` of the package `name`, with the signature `sig` (a file's text).
  void offer(const std::string& name, const std::string& sig, const std::string& query = "") {
    // The offer is always 0.2.9 with empty notes. The query goes only on the package URL, so host
    // options such as chunk, pause or nolength affect the download and not the manifest.
    host_.put("/releases/latest.json",
              testing_support::manifest("0.2.9", "", host_.url("/" + name + query), sig));
  }
  std::string sign(const std::string& name, const std::string& version = "0.2.9", bool legacy = false) {
    // legacy selects the older signature form, which the legacy test below shows is also accepted.
    return key_.sign(host_.root() + "/" + name, testing_support::trusted_comment(version), legacy);
  }
  // Runs an automatic check, which must find 0.2.9, then clears the events so that a test sees
  // only what the install reports.
  std::unique_ptr<updater::Updater> checked_updater() {
    auto u = std::make_unique<updater::Updater>("0.2.8", config_, events_);
    u->check_for_update(false);
    EXPECT_EQ(u->status().available, "0.2.9");
    events_.clear();
    return u;
  }
  // The progress values of the update-changed reports so far (-1: null).
  std::vector<int> progress_values() {
    std::vector<int> out;
    for (auto& r : events_.all()) {
      // Reports without a progress field, such as stop-recording, are skipped.
      auto at = r.find("\"progress\":");
      if (at == std::string::npos) continue;
      // Reads from after "progress": (11 characters) up to the next comma, so "progress":42, gives
      // "42".
      std::string v = r.substr(at + 11, r.find(',', at) - at - 11);
      out.push_back(v == "null" ? -1 : std::stoi(v));
    }
    return out;
  }
  std::vector<fs::path> stages() {
    std::vector<fs::path> out;
    std::error_code ec;
    // A work directory that does not exist yet ends the loop through ec instead of throwing, and
    // gives an empty list.
    for (auto it = fs::directory_iterator(config_.work_dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().starts_with("install-")) out.push_back(it->path());
    return out;
  }

  testing_support::ReleaseHost host_;
  testing_support::SigningKey key_, other_key_;
  fixtures::EnvGuard env_;
  updater::Config config_;
  RecordingEvents events_;
  std::string prefix_, record_;
};

TEST_F(Installs, AGoodPackageReportsItsProgressAndGoesVerifiedToADetachedInstaller) {
  const std::string published = make_package("good.tar.gz", 300000);
  // 300000 bytes in 3000-byte chunks is about 100 chunks of roughly 1 % each, so many separate
  // steps get reported.
  offer("good.tar.gz", sign("good.tar.gz"), "?chunk=3000&pause=1");
  auto updater = checked_updater();

  auto installed = updater->install_pending_update();
  ASSERT_TRUE(installed.ok()) << installed.error();

  // progress 0, rising values at least 3 apart (at most 33 of them), then null while installing.
  auto values = progress_values();
  // At least progress 0, one rise and the final null.
  ASSERT_GE(values.size(), 3u);
  EXPECT_EQ(values.front(), 0);
  EXPECT_EQ(values.back(), -1);
  // 35 is 0, plus at most 33 rises of 3 points, plus the final null.
  EXPECT_LE(values.size(), 35u);
  // Skips the final null (-1), which is checked separately.
  for (size_t i = 1; i + 1 < values.size(); i++) {
    EXPECT_GE(values[i], values[i - 1] + 3) << i;
    EXPECT_LE(values[i], 100);
  }
  EXPECT_GT(values.size(), 10u) << "a 300 kB package in 3 kB chunks reports many steps";
  auto kinds = events_.kinds();
  // The install ends by stopping recording and then asking the program to quit.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
            (std::vector<std::string>{"stop-recording", "quit"}));
  auto st = updater->status();
  // The status stays installing, with no progress and no error, while the program waits to be
  // replaced.
  EXPECT_TRUE(st.installing);
  EXPECT_FALSE(st.progress);
  EXPECT_FALSE(st.error);

  // The installer ran on its own: its own session, not our child, stdin closed.
  ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(record_); }, 30s));
  const std::string record = fixtures::read_file(record_);
  // The installer gets the prefix, this process's pid to wait for, and --passive.
  EXPECT_NE(
      record.find("args: --prefix " + prefix_ + " --wait-pid " + std::to_string(getpid()) + " --passive\n"),
      std::string::npos)
      << record;
  // Neither its parent nor its session is this process's own, so it does not depend on the
  // updater's process.
  EXPECT_EQ(record.find("ppid: " + std::to_string(getpid()) + "\n"), std::string::npos) << record;
  EXPECT_EQ(record.find("sid: " + std::to_string(getsid(0)) + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("cwd: /\n"), std::string::npos) << record;
  EXPECT_NE(record.find("stdin: /dev/null\n"), std::string::npos) << record;

  // Exactly the published bytes, in a folder and a file only we can read.
  auto folders = stages();
  ASSERT_EQ(folders.size(), 1u);
  struct stat st_dir {
  }, st_file{};
  ASSERT_EQ(::stat(config_.work_dir.c_str(), &st_dir), 0);
  // The work directory, the stage folder and the stored package each allow access to the owner
  // only.
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folders[0].c_str(), &st_dir), 0);
  EXPECT_EQ(st_dir.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folders[0] / "package.tar.gz").c_str(), &st_file), 0);
  EXPECT_EQ(st_file.st_mode & 0777, 0600u);
  // The stored package holds exactly the bytes the host published.
  EXPECT_EQ(fixtures::read_file((folders[0] / "package.tar.gz").string()), published);

  // What the install leaves goes at the next program's first check, never while this one runs.
  EXPECT_TRUE(folders[0].filename().string().starts_with("install-" + std::to_string(getpid()) + "-"));
  // Folders named for the given pid are kept, so the running program never removes its own stage.
  updater::remove_leftover_installs(config_.work_dir, getpid());
  EXPECT_EQ(stages(), folders);
  // Given another pid, the stage counts as a leftover and is removed.
  updater::remove_leftover_installs(config_.work_dir, getpid() + 1);
  EXPECT_TRUE(stages().empty());
}

TEST_F(Installs, AReleasePublishedWithOurScriptIsFoundAndInstalled) {
  const std::string name = "brivonclips-0.2.9-linux-x86_64.tar.gz";
  const std::string published = make_package(name, 20000);
  fixtures::write_file(host_.dir() + "/notes.txt", "Arreglos «varios»\n");
  // Publishes with the release script, signed with the test key's secret file, so the manifest
  // comes from the real publishing path.
  auto r =
      fixtures::run({fixtures::source_dir() + "/tools/release/publish_release", host_.root() + "/" + name,
                     host_.url("/"), "--notes", host_.dir() + "/notes.txt", "--key", key_.secret_file()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The script puts the manifest at the host's root, not under /releases.
  config_.endpoints = {host_.url("/latest.json")};
  auto updater = checked_updater();
  // The notes arrive as written in the file, without the trailing newline.
  EXPECT_EQ(updater->status().notes, "Arreglos «varios»");
  auto installed = updater->install_pending_update();
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(record_); }, 30s));
}

TEST_F(Installs, WithoutALengthProgressStaysAtZeroAndALegacySignatureDoesToo) {
  make_package("nolength.tar.gz", 100000);
  // The host sends no content length, so no percentage can be worked out; the signature is in the
  // legacy form.
  offer("nolength.tar.gz", sign("nolength.tar.gz", "0.2.9", true), "?nolength=1&chunk=5000");
  auto updater = checked_updater();
  auto installed = updater->install_pending_update();
  ASSERT_TRUE(installed.ok()) << installed.error();
  // Only the opening 0 and the closing null.
  EXPECT_EQ(progress_values(), (std::vector<int>{0, -1}));
  ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(record_); }, 30s));
}

TEST_F(Installs, ARefusedPackageLeavesRecordingAloneAndCanBeTriedAgain) {
  make_package("pkg.tar.gz", 20000);
  const std::string good_sig = sign("pkg.tar.gz");
  const std::string bytes = fixtures::read_file(host_.root() + "/pkg.tar.gz");
  std::string flipped = bytes;
  // Flips one bit of the middle byte, so the size is unchanged but the signature no longer
  // matches.
  flipped[flipped.size() / 2] ^= 0x20;
  host_.put("/flipped.tar.gz", flipped);
  std::string edited_comment = good_sig;
  // 14 is the length of "\tversion:0.2.9" (tab, "version:", "0.2.9"), so only the version in the
  // trusted comment changes after signing.
  edited_comment.replace(edited_comment.find("\tversion:0.2.9"), 14, "\tversion:0.3.0");
  // A copy outside the host root, so the other key signs the same bytes.
  fixtures::write_file(host_.dir() + "/copy.tar.gz", bytes);

  struct Case {
    const char* name;
    std::string package;
    std::string sig;
    const char* error_start;
  } cases[] = {
      {"a flipped byte", "flipped.tar.gz", good_sig, "The package does not match its signature"},
      {"another key", "pkg.tar.gz",
       other_key_.sign(host_.dir() + "/copy.tar.gz", testing_support::trusted_comment("0.2.9")),
       "The package was signed with key "},
      {"a trusted comment changed after signing", "pkg.tar.gz", edited_comment,
       "The signature's trusted comment does not match its global signature"},
      {"an older release signed for what it is", "pkg.tar.gz", sign("pkg.tar.gz", "0.2.7"),
       "The package is signed as version 0.2.7, not as the offered 0.2.9"},
      {"a signature naming no version", "pkg.tar.gz",
       key_.sign(host_.root() + "/pkg.tar.gz", "timestamp:1767225600\tfile:pkg.tar.gz"),
       "The package signature names no version"},
      {"a missing package", "missing.tar.gz", good_sig, "Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case publishes its own offer and runs a fresh check.
    offer(c.package, c.sig);
    auto updater = checked_updater();
    auto installed = updater->install_pending_update();
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    // Refused before any transfer or after it: progress from 0 to null, and recording untouched.
    auto values = progress_values();
    // Even a package refused before any transfer starts with progress 0.
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), -1);
    // Nothing touches recording: every event is a status report.
    for (auto& kind : events_.kinds()) EXPECT_EQ(kind, "update-changed");
    auto st = updater->status();
    EXPECT_EQ(st.error, installed.error());
    EXPECT_FALSE(st.installing);
    EXPECT_FALSE(st.progress);
    EXPECT_TRUE(stages().empty());
    // The update stays pending: a second attempt runs the same way.
    events_.clear();
    // The update is still pending, and a second attempt fails with the same error.
    EXPECT_EQ(updater->install_pending_update().error(), installed.error());
  }
  // No refused package ever reached its installer.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(Installs, NothingFoundMeansNothingToInstallAndASecondInstallWaitsForNothing) {
  auto none = std::make_unique<updater::Updater>("0.2.8", config_, events_);
  // With no check made there is nothing pending: the call refuses at once and reports nothing.
  EXPECT_EQ(none->install_pending_update().error(), "No hay ninguna actualización disponible");
  EXPECT_TRUE(events_.all().empty());

  make_package("slow.tar.gz", 60000);
  // About 30 chunks with a pause after each, so the second call arrives during the download.
  offer("slow.tar.gz", sign("slow.tar.gz"), "?chunk=2000&pause=100");  // about 3 s: the second call comes meanwhile
  auto updater = checked_updater();
  common::Status first;
  std::thread downloading([&] { first = updater->install_pending_update(); });
  ASSERT_TRUE(fixtures::wait_until([&] { return !events_.all().empty(); }, 30s));
  const size_t before = events_.all().size();
  // The second call returns success at once instead of starting another download.
  auto second = updater->install_pending_update();
  EXPECT_TRUE(second.ok());
  // 33 is the most progress rises one download can report.
  EXPECT_LE(events_.all().size(), before + 33);  // only the first one's progress
  downloading.join();
  EXPECT_TRUE(first.ok()) << first.error();
  size_t quits = 0;
  for (auto& k : events_.kinds()) quits += k == "quit";
  // Only one install reached the quit.
  EXPECT_EQ(quits, 1u);
  ASSERT_TRUE(fixtures::wait_until([&] { return fs::exists(record_); }, 30s));
}

TEST_F(Installs, AFailedInstallStartsRecordingAgainOnlyWhenItWasRecording) {
  // Correctly signed, but not something the updater can install.
  make_package("no-installer.tar.gz", 1000, false);
  // These bytes are signed correctly but are not a gzip tar.
  host_.put("/not-an-archive.tar.gz", "just bytes");
  struct Case {
    const char* package;
    bool recording;
    const char* error_start;
  } cases[] = {
      {"no-installer.tar.gz", true, "The package has no installer"},
      {"not-an-archive.tar.gz", true, "The package could not be unpacked"},
      {"no-installer.tar.gz", false, "The package has no installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.package) + (c.recording ? " recording" : " paused"));
    offer(c.package, sign(c.package));
    auto updater = checked_updater();
    // Sets whether recording was on before the install begins.
    events_.set_recording(c.recording);
    auto installed = updater->install_pending_update();
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with(c.error_start)) << installed.error();
    // ... installing, recording stopped, not installing with the error, recording back if it ran.
    auto reports = events_.all();
    auto kinds = events_.kinds();
    // Index of the stop; the installing report comes before it and the error report right after
    // it.
    auto stop = std::find(kinds.begin(), kinds.end(), "stop-recording") - kinds.begin();
    ASSERT_GE(stop, 2);
    // The report just before the stop shows the install phase, with no progress and no error.
    EXPECT_NE(reports[stop - 1].find(R"("progress":null,"installing":true,"error":null)"), std::string::npos);
    ASSERT_GT(reports.size(), size_t(stop) + 1);
    // The report right after the stop carries the install's error.
    EXPECT_NE(reports[stop + 1].find(R"("progress":null,"installing":false,"error":")" + installed.error()),
              std::string::npos)
        << reports[stop + 1];
    std::vector<std::string> after(kinds.begin() + stop + 1, kinds.end());
    std::vector<std::string> expected = {"update-changed"};
    // Recording is resumed only when it was on before the install.
    if (c.recording) expected.push_back("resume-recording");
    EXPECT_EQ(after, expected);
    auto st = updater->status();
    EXPECT_FALSE(st.installing);
    EXPECT_EQ(st.error, installed.error());
    EXPECT_TRUE(stages().empty());
  }
}

TEST_F(Installs, AProgramOutsideAPrefixIsNotUpdatedAndNothingIsFetched) {
  make_package("pkg.tar.gz", 1000);
  offer("pkg.tar.gz", sign("pkg.tar.gz"));
  // No lib/… folder leads up to a prefix here, so the install is refused before any download.
  config_.program = host_.dir() + "/build/src/app/brivonclips";
  auto updater = checked_updater();
  auto installed = updater->install_pending_update();
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(installed.error().starts_with("BrivonClips is not installed in a prefix")) << installed.error();
  // No request for the package was made.
  for (auto& r : host_.requests()) EXPECT_EQ(r.find("pkg.tar.gz"), std::string::npos) << r;
  // The prefix is the path with its last three parts removed.
  EXPECT_EQ(updater::install_prefix("/home/u/.local/lib/brivonclips/brivonclips").value(), "/home/u/.local");
  // A relative path yields no prefix.
  EXPECT_FALSE(updater::install_prefix("lib/brivonclips/brivonclips").ok());
}

}  // namespace
