/*
 * Tests write_file_atomic and write_file_atomic_through_link on real files: exact modes under any
 * umask, whole replacement with no temporary left over, and planted links and fifos replaced
 * rather than followed. Links to a regular file have their target replaced while the link is kept,
 * links to anything else are refused untouched, and a failed write keeps the old file and reports
 * the system error text. names_in and mode_of let each test compare folder listings and permission
 * bits exactly.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixtures::read_file;
using fixtures::write_file;

// Sorted so listings compare as plain vectors; any stray temporary name makes them unequal.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat reports a link itself rather than its target, and 07777 keeps setuid, setgid and sticky
// bits so stray ones fail the comparison.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicFile, ExactModeWhateverTheUmask) {
  std::string dir = fixtures::make_temp_dir("atomic-mode");
  struct Case {
    mode_t umask;
    unsigned mode;
  } cases[] = {{077, 0600}, {077, 0644}, {022, 0600}, {022, 0640}, {0, 0600}};
  for (const auto& c : cases) {
    // Named from decimal values, e.g. umask 077 and mode 0644 give f63-420.
    std::string path = dir + "/f" + std::to_string(c.umask) + "-" + std::to_string(c.mode);
    // The umask is put back right after the call, before any ASSERT can leave the test early with
    // it changed.
    mode_t old = ::umask(c.umask);
    auto written = platform::write_file_atomic(path, "hola", c.mode);
    ::umask(old);
    ASSERT_TRUE(written.ok()) << written.error();
    // Under umask 077 a plain create would turn 0644 into 0600, so an exact 0644 shows the mode is
    // set regardless of the umask.
    EXPECT_EQ(mode_of(path), c.mode) << path;
    EXPECT_EQ(read_file(path), "hola");
  }
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
  std::string dir = fixtures::make_temp_dir("atomic-replace");
  std::string path = dir + "/settings.json";
  write_file(path, std::string(100000, 'v'));
  ::chmod(path.c_str(), 0644);
  // Without a mode argument the result is 0600 even though the old file was 0644, and the shorter
  // content leaves no tail of the 100000 bytes.
  ASSERT_TRUE(platform::write_file_atomic(path, "nuevo").ok());
  EXPECT_EQ(read_file(path), "nuevo");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});

  // Empty content is a file too.
  ASSERT_TRUE(platform::write_file_atomic(path, "").ok());
  EXPECT_EQ(read_file(path), "");
}

TEST(AtomicFile, APlantedLinkOrFifoIsReplacedNotFollowed) {
  std::string dir = fixtures::make_temp_dir("atomic-planted");
  write_file(dir + "/elsewhere", "ajeno");
  fs::create_symlink(dir + "/elsewhere", dir + "/settings.json");
  fs::create_symlink("/dev/zero", dir + "/uploads.json");
  ASSERT_EQ(::mkfifo((dir + "/account.json").c_str(), 0600), 0);
  // Each planted entry must become a regular file holding its own name at 0600; symlink_status
  // checks the entry itself, not a target.
  for (const char* name : {"settings.json", "uploads.json", "account.json"}) {
    ASSERT_TRUE(platform::write_file_atomic(dir + "/" + name, name).ok()) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/" + name))) << name;
    EXPECT_EQ(read_file(dir + "/" + name), name);
    EXPECT_EQ(mode_of(dir + "/" + name), 0600u) << name;
  }
  EXPECT_EQ(read_file(dir + "/elsewhere"), "ajeno");  // the link's target is untouched
}

// A file linked into place from a dotfiles folder (absolutely, relatively as GNU Stow links, or
// through a second link): the target is replaced whole, private, in its own folder, and every
// link stays as it was.
TEST(AtomicFile, ThroughALinkTheTargetIsReplacedAndTheLinkStays) {
  const std::string dir = fixtures::make_temp_dir("atomic-through");
  const std::string dotfiles = dir + "/dotfiles", config = dir + "/config";
  fs::create_directories(dotfiles);
  fs::create_directories(config);
  struct Case {
    const char* name;
    std::string link_text;  // what the link at config/<name> says
  } cases[] = {
      {"absolute", dotfiles + "/absolute"},
      {"relative", "../dotfiles/relative"},
      {"through-a-link", "absolute-hop"},
  };
  // The third case hops twice: config/through-a-link says absolute-hop, which points on to
  // dotfiles/through-a-link.
  fs::create_symlink(dotfiles + "/through-a-link", config + "/absolute-hop");
  for (const auto& c : cases) {
    const std::string target = dotfiles + "/" + c.name, link = config + "/" + c.name;
    write_file(target, std::string(5000, 'v'));
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_symlink(c.link_text, link);
    auto written = platform::write_file_atomic_through_link(link, c.name);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error();
    // Link text is compared verbatim, so a relative link rewritten as absolute would fail.
    EXPECT_EQ(fs::read_symlink(link), c.link_text) << c.name;
    EXPECT_EQ(read_file(target), c.name);
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
  }
  EXPECT_EQ(fs::read_symlink(config + "/absolute-hop"), dotfiles + "/through-a-link");
  // No temporary file left in either folder.
  EXPECT_EQ(names_in(dotfiles), (std::vector<std::string>{"absolute", "relative", "through-a-link"}));
  EXPECT_EQ(names_in(config),
            (std::vector<std::string>{"absolute", "absolute-hop", "relative", "through-a-link"}));

  // Without a link it is the plain atomic write.
  ASSERT_TRUE(platform::write_file_atomic_through_link(config + "/plain", "x").ok());
  EXPECT_EQ(read_file(config + "/plain"), "x");
  EXPECT_EQ(mode_of(config + "/plain"), 0600u);
}

// A link to anything but a regular file is never written through, nor replaced.
TEST(AtomicFile, ALinkToNoRegularFileIsRefusedAndLeftAlone) {
  const std::string dir = fixtures::make_temp_dir("atomic-through-refused");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir + "/folder");
  const std::string to_other = "es un enlace simbólico a algo que no es un archivo normal";
  struct Case {
    const char* name;
    std::string target, error;
  } cases[] = {
      {"link-fifo", dir + "/fifo", to_other},
      {"link-zero", "/dev/zero", to_other},
      {"link-folder", "folder", to_other},
      {"link-missing", "missing", "es un enlace simbólico a algo que no existe"},
      {"link-missing-folder", "gone/settings.json", "es un enlace simbólico a algo que no existe"},
  };
  // Targets are written as given, so folder, missing and gone/settings.json resolve relative to
  // dir.
  for (const auto& c : cases) fs::create_symlink(c.target, dir + "/" + c.name);
  for (const auto& c : cases) {
    auto written = platform::write_file_atomic_through_link(dir + "/" + c.name, "nuevo");
    ASSERT_FALSE(written.ok()) << c.name;
    // Only two texts occur: one for a target that exists but is not a regular file, one for a
    // dangling link, including one whose folder is gone.
    EXPECT_EQ(written.error(), c.error) << c.name;
    EXPECT_EQ(fs::read_symlink(dir + "/" + c.name), c.target) << c.name;
  }
  EXPECT_TRUE(fs::is_fifo(dir + "/fifo"));
  EXPECT_TRUE(fs::is_empty(dir + "/folder"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"fifo", "folder", "link-fifo", "link-folder",
                                                     "link-missing", "link-missing-folder", "link-zero"}));
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFile) {
  // A write cut short, as on a full disk: the file-size limit stops it after 4 KiB.
  std::string dir = fixtures::make_temp_dir("atomic-full");
  std::string path = dir + "/account.json";
  write_file(path, "anterior");
  rlimit old_limit{};
  // RLIMIT_FSIZE is lowered to 4096 bytes and SIGXFSZ ignored, so the 1 MiB write fails with EFBIG
  // instead of the signal ending the process; both are restored before any assertion.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = platform::write_file_atomic(path, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(path), "anterior");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"account.json"});
}

TEST(AtomicFile, UnwritableTargetsGiveTheSystemText) {
  std::string dir = fixtures::make_temp_dir("atomic-errors");
  fs::create_directory(dir + "/folder");
  write_file(dir + "/file", "x");
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir + "/folder", "Is a directory (os error 21)"},
      {dir + "/missing/settings.json", "No such file or directory (os error 2)"},
      {dir + "/file/settings.json", "Not a directory (os error 20)"},
  };
  // Each path fails at a different step: opening a folder, a missing parent, and a regular file
  // used as a parent; errors read as strerror text with the errno.
  for (const auto& c : cases) {
    auto written = platform::write_file_atomic(c.path, "y");
    ASSERT_FALSE(written.ok()) << c.path;
    EXPECT_EQ(written.error(), c.error) << c.path;
  }
  // Nothing new may appear in dir or inside the folder, and the existing file keeps its content.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"file", "folder"}));
  EXPECT_TRUE(fs::is_empty(dir + "/folder"));
  EXPECT_EQ(read_file(dir + "/file"), "x");
}

}  // namespace
