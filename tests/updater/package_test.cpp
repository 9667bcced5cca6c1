// The release archive that scripts/package makes, installed by its own installer into a fresh
// prefix: the program runs from there with the source tree out of reach, and updates itself
// from a signed release served over TLS. Private desktop sessions; real program, FFmpeg and
// WebKitGTK.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/desktop_session.h"
#include "common/release_host.h"
#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::read_file;
using json = nlohmann::json;

constexpr const char* kTop = "brivonclips-0.2.8-linux-x86_64";

// The archive of this build folder, as scripts/package makes it.
std::string make_archive(const std::string& dir) {
  auto r = fixtures::run({fixtures::source_dir() + "/scripts/package", "--build-dir", fixtures::binary_dir(),
                          "--output", dir, "--no-build"},
                         {}, 300s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string archive = dir + "/" + kTop + ".tar.gz";
  EXPECT_TRUE(fs::is_regular_file(archive)) << r.out;
  return archive;
}

fixtures::CmdResult unpack_and_install(const std::string& archive, const std::string& into,
                                       const std::string& prefix) {
  fs::create_directories(into);
  auto untar = fixtures::run({"tar", "-xzf", archive, "-C", into});
  EXPECT_EQ(untar.status, 0) << untar.err;
  return fixtures::run({into + "/" + kTop + "/install", "--prefix", prefix});
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Ends a program that is not our child (the installer started it) and waits until it is gone.
void end_program(pid_t pid) {
  kill(pid, SIGTERM);
  if (!fixtures::wait_until([&] { return !fixtures::process_alive(pid); }, 30s)) kill(pid, SIGKILL);
}

TEST(Package, InstallsIntoAFreshPrefixAndRunsThereWithTheSourceTreeOutOfReach) {
  testing_support::DesktopSession session("package-run");
  ASSERT_TRUE(session.ready()) << read_file(session.helper_log());
  const std::string archive = make_archive(session.dir() + "/dist");
  const std::string prefix = session.dir() + "/prefix";
  auto installed = unpack_and_install(archive, session.dir() + "/unpacked", prefix);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // The layout of the prefix.
  EXPECT_EQ(fs::read_symlink(prefix + "/bin/brivonclips"), "../lib/brivonclips/brivonclips");
  EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/brivonclips/brivonclips"));
  EXPECT_NE(read_file(prefix + "/share/applications/com.brivonbot.clips.desktop")
                .find("\nExec=\"" + prefix + "/bin/brivonclips\"\n"),
            std::string::npos);
  for (const char* size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::is_regular_file(prefix + "/share/icons/hicolor/" + size + "/apps/brivonclips.png"))
        << size;
  EXPECT_FALSE(fs::exists(prefix + "/install"));

  // The program sees neither the source tree nor the build folder below it; only the test's own
  // folders (sessions, prefix) stay where they were.
  if (fixtures::run({"unshare", "-m", "true"}).status != 0)
    GTEST_SKIP() << "no mount namespace for this user";
  const std::string hide =
      "set -e; mount --bind \"$2\" /mnt; mount -t tmpfs -o mode=0755 none \"$1\"; mkdir -p \"$2\"; "
      "mount --bind /mnt \"$2\"; shift 2; exec \"$@\"";
  const std::string test_dirs = fs::path(session.dir()).parent_path().string();
  std::vector<std::string> env = session.env();
  pid_t pid =
      fixtures::start_background({"unshare", "-m", "--propagation", "private", "sh", "-c", hide, "hide",
                                  fixtures::source_dir(), test_dirs, prefix + "/bin/brivonclips"},
                                 env, session.dir() + "/program.log");
  const std::string monitor = session.dir() + "/monitor.raw";
  pid_t parec = fixtures::start_background({"parec", "-d", "s.monitor", "--format=s16le", "--rate=22050",
                                            "--channels=1", "--raw", "--latency-msec=10"},
                                           env, monitor);
  auto diagnostics = [&] {
    return read_file(session.dir() + "/program.log") + read_file(session.log_path());
  };

  // The page loads, and the tray shows its picture from a readable PNG.
  EXPECT_TRUE(fixtures::wait_until(
      [&] { return read_file(session.log_path()).find("[ui] página cargada") != std::string::npos; }, 90s))
      << diagnostics();
  json item;
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        auto s = json::parse(read_file(session.sni_state()), nullptr, false);
        if (s.is_discarded() || !s.contains("items")) return false;
        for (auto& i : s["items"])
          if (!i.contains("error") && i.value("Title", "") == "BrivonClips \u00b7 Grabando") item = i;
        return !item.is_null();
      },
      120s))
      << diagnostics();
  const std::string picture =
      item["IconThemePath"].get<std::string>() + "/" + item["IconName"].get<std::string>() + ".png";
  EXPECT_EQ(read_file(picture).substr(0, 8), "\x89PNG\r\n\x1a\n") << picture;
  EXPECT_FALSE(picture.starts_with(fixtures::source_dir() + "/icons/")) << picture;

  // The pause shortcut plays the save sound through the session's sound server.
  auto peak = [&] {
    std::ifstream in(monitor, std::ios::binary);
    int best = 0;
    int16_t s;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) best = std::max(best, std::abs(int(s)));
    return best;
  };
  ASSERT_EQ(fixtures::run({"xdotool", "key", "ctrl+alt+p"}).status, 0);
  EXPECT_TRUE(fixtures::wait_until([&] { return peak() > 1000; }, 30s)) << "peak " << peak() << "\n"
                                                                        << diagnostics();

  fixtures::stop_process(parec);
  kill(pid, SIGTERM);
  auto status = fixtures::wait_exit(pid, 60s);
  ASSERT_TRUE(status) << diagnostics();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(Package, ASignedReleaseIsDownloadedAndInstalledByTheInstallerThatOutlivesTheProgram) {
  // The program trusts the test's release key only through a test hook.
  if (!fixtures::test_hooks_built()) GTEST_SKIP() << fixtures::kNoTestHooks;
  testing_support::DesktopSession session("package-update");
  ASSERT_TRUE(session.ready()) << read_file(session.helper_log());
  testing_support::ReleaseHost host("package-host");
  testing_support::SigningKey key(host.dir() + "/key");
  const std::string archive = make_archive(session.dir() + "/dist");
  const std::string prefix = session.dir() + "/prefix";
  auto installed = unpack_and_install(archive, session.dir() + "/unpacked", prefix);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  // Release 0.2.9: this build's archive, renamed, with a marker file.
  const std::string next = session.dir() + "/next";
  fs::create_directories(next);
  ASSERT_EQ(fixtures::run({"tar", "-xzf", archive, "-C", next}).status, 0);
  const std::string top = "brivonclips-0.2.9-linux-x86_64";
  fs::rename(next + "/" + kTop, next + "/" + top);
  fixtures::write_file(next + "/" + top + "/lib/brivonclips/release-0.2.9", "0.2.9\n");
  const std::string package = host.root() + "/" + top + ".tar.gz";
  testing_support::make_tar_gz(next, top, package);
  const std::string sig = key.sign(package, testing_support::trusted_comment("0.2.9"));
  host.put("/releases/latest.json",
           testing_support::manifest("0.2.9", "Arreglos", host.url("/" + top + ".tar.gz"), sig));

  std::vector<std::string> env =
      session.env({"BRIVON_UPDATE_URL=" + host.url("/releases/latest.json"), "BRIVON_UPDATE_AUTOINSTALL=1",
                   "BRIVON_TEST_UPDATE_PUBKEY=" + key.pubkey(), "BRIVON_TEST_UPDATE_DELAY=1",
                   "SSL_CERT_FILE=" + host.ca_file()});
  const std::string launcher = prefix + "/bin/brivonclips";
  pid_t old_pid = fixtures::start_background({launcher, "--minimized"}, env, session.dir() + "/program.log");
  auto diagnostics = [&] {
    std::string out = read_file(session.dir() + "/program.log") + read_file(session.log_path());
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(session.data_dir() + "/updates", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "install.log") out += "--- install.log\n" + read_file(it->path().string());
    return out;
  };

  // Once the package is fetched the host offers nothing newer, so the started release (the same
  // program, reading the same address) finds nothing to install.
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        for (auto& r : host.requests())
          if (r.find(top + ".tar.gz") != std::string::npos) return true;
        return false;
      },
      120s))
      << diagnostics();
  host.put("/releases/latest.json", testing_support::manifest("0.2.8", "", host.url("/none"), sig));

  // The program stops recording, starts the installer and ends normally.
  auto status = fixtures::wait_exit(old_pid, 120s);
  ASSERT_TRUE(status) << diagnostics();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << diagnostics();

  // The installer, which waits for the program to end, puts the release in place...
  ASSERT_TRUE(
      fixtures::wait_until([&] { return fs::exists(prefix + "/lib/brivonclips/release-0.2.9"); }, 120s))
      << diagnostics();
  // ... and starts it (passive mode); it starts like any start.
  auto programs = [&] {
    std::vector<pid_t> out;
    for (pid_t p : fixtures::find_processes(launcher))
      if (fixtures::proc_cmdline(p).rfind(launcher, 0) == 0) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(fixtures::wait_until([&] { return !programs().empty(); }, 60s)) << diagnostics();
  EXPECT_NE(programs().front(), old_pid);
  EXPECT_TRUE(
      fixtures::wait_until([&] { return count(read_file(session.log_path()), " arranca") >= 2; }, 90s))
      << diagnostics();
  for (pid_t p : programs()) end_program(p);

  // A second run of the installer over the installed release changes nothing and leaves nothing.
  const std::string again = next + "/" + top + "/install";
  auto rerun = fixtures::run({again, "--prefix", prefix});
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_TRUE(fs::exists(prefix + "/lib/brivonclips/release-0.2.9"));
  std::vector<std::string> in_lib;
  for (auto& entry : fs::directory_iterator(prefix + "/lib"))
    in_lib.push_back(entry.path().filename().string());
  EXPECT_EQ(in_lib, std::vector<std::string>{"brivonclips"});
  EXPECT_EQ(fs::canonical(launcher), fs::canonical(prefix + "/lib/brivonclips/brivonclips"));
}

}  // namespace
