/*
 * Tests the process-wide diag log: the record format, mirrored byte for byte on stderr; private
 * permissions; size-based rotation into a single older generation; redaction of the home folder
 * and user name; whole lines from concurrent writers; and falling back to stderr alone when the
 * file can't be used. The in-process tests share the one log made by shared_log_dir() and mostly
 * empty it before reading. Tests that need another folder call init_log inside an EXPECT_EXIT
 * child, so the parent's log state is left alone.
 */
#include "diag/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixtures::read_file;

using fixtures::EnvGuard;

// The log state is set once per process; every test of this file shares one folder.
const std::string& shared_log_dir() {
  // A function-local static runs its initialiser once, so whichever test first asks for the folder
  // also initialises the log.
  static const std::string dir = [] {
    std::string d = fixtures::make_temp_dir("diag-log") + "/local/logs";  // missing folders get created
    diag::init_log(d);
    return d;
  }();
  return dir;
}

std::string current_log() { return shared_log_dir() + "/brivonclips.log"; }
std::string old_log() { return shared_log_dir() + "/brivonclips.1.log"; }

// One stamped record; regex_match on a whole file succeeds only when the file holds exactly one
// such line, and group 1 is the message.
const std::regex kRecord(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

TEST(Log, RecordFormatInFileAndOnStderr) {
  // Emptying first leaves only this test's records, so the file can be compared with captured
  // stderr.
  fs::resize_file(current_log(), 0);
  testing::internal::CaptureStderr();
  diag::log_line("[app] hola");
  // The embedded newline stays: the continuation line gets no stamp of its own, as the regex below
  // expects.
  diag::log_line("[ERROR GRAVE] dos\nlíneas");
  std::string err = testing::internal::GetCapturedStderr();

  std::string file = read_file(current_log());
  EXPECT_EQ(err, file);
  std::regex two(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[app\] hola\n)"
                 R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ERROR GRAVE\] dos\nlíneas\n)");
  EXPECT_TRUE(std::regex_match(file, two)) << file;
  EXPECT_EQ(file.find('\r'), std::string::npos);
  EXPECT_EQ(diag::log_dir(), shared_log_dir());
}

// The log folder and file are the user's alone, whatever the umask.
TEST(Log, FolderAndFileArePrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(shared_log_dir().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, dropping the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(current_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, RotationBoundary) {
  // The older generation is filled beforehand so the test can see whether rotation replaced it.
  std::ofstream(old_log()) << "generación anterior";

  // Exactly 1,048,576 bytes: the next line is appended.
  fs::resize_file(current_log(), 1'048'576);
  diag::log_line("uno");
  EXPECT_EQ(read_file(old_log()), "generación anterior");
  std::string grown = read_file(current_log());
  EXPECT_GT(grown.size(), 1'048'576u);
  // Searching from offset 1,048,576 proves the record was written after the zero padding that
  // resize_file added.
  EXPECT_NE(grown.find(" uno\n", 1'048'576), std::string::npos);

  // 1,048,577 bytes: the next line starts a fresh file and the old one replaces the older
  // generation.
  fs::resize_file(current_log(), 1'048'577);
  std::string before = read_file(current_log());
  diag::log_line("dos");
  // The whole previous file became the older generation: rotation happens before the write, once
  // the size is strictly over 1,048,576.
  EXPECT_EQ(read_file(old_log()), before);
  std::smatch m;
  std::string fresh = read_file(current_log());
  ASSERT_TRUE(std::regex_match(fresh, m, kRecord)) << fresh.substr(0, 200);
  EXPECT_EQ(m[1], "dos");
}

TEST(Log, RedactsHomeAndUserName) {
  EnvGuard env;
  struct Case {
    std::optional<std::string> home, user, logname;
    std::string in, out;
  } cases[] = {
      {"/home/Ana", "Ana", {}, "guardado /home/Ana/Videos/x.mp4", "guardado ~/Videos/x.mp4"},
      {"/home/Ana", "Ana", {}, "ANA, ana y Ana", "ANA, ana y <usuario>"},
      {"/home/Al", "Al", {}, "Al en /home/Al/x", "Al en ~/x"},  // two bytes: no user name replacement
      {"/home/dev", "dev", {}, "devices", "<usuario>ices"},
      {"", "nadie", {}, "/home/nadie/a", "/home/<usuario>/a"},  // empty home replaces nothing
      {std::nullopt, std::nullopt, "Beatriz", "hola Beatriz", "hola <usuario>"},
      {"/", "root", {}, "/etc/x de root", "/etc/x de <usuario>"},  // a home of "/" is not replaced
  };
  // Per the table, the name is replaced case-sensitively and even inside words ("devices"), but
  // not when it is two bytes; LOGNAME supplies it when USER is absent.
  for (const auto& c : cases) {
    env.set("HOME", c.home);
    env.set("USER", c.user);
    env.set("LOGNAME", c.logname);
    EXPECT_EQ(diag::redact_user_paths(c.in), c.out) << c.in;
  }

  env.set("HOME", "/home/Ana");
  env.set("USER", "Ana");
  fs::resize_file(current_log(), 0);
  testing::internal::CaptureStderr();
  // log_line redacts by itself, and it does so for stderr as well as for the file.
  diag::log_line("[clip] /home/Ana/Videos/BrivonClips/a.mp4 de Ana");
  std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  std::string file = read_file(current_log());
  ASSERT_TRUE(std::regex_match(file, m, kRecord));
  EXPECT_EQ(m[1], "[clip] ~/Videos/BrivonClips/a.mp4 de <usuario>");
  EXPECT_EQ(err, file);
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  fs::resize_file(current_log(), 0);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // 1,600 lines of about 337 bytes each make roughly 539,000 bytes, below the 1 MiB rotation
  // bound, so every line stays in one file.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        diag::push_ffmpeg_line("hilo " + std::to_string(t) + " " + std::string(300, 'x'));
    });
  for (auto& th : threads) th.join();
  // Stderr is captured only to keep 1,600 lines out of the test output.
  testing::internal::GetCapturedStderr();
  std::istringstream in(read_file(current_log()));
  std::string line;
  int count = 0;
  std::regex one(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[ffmpeg\] hilo \d x{300})");
  while (std::getline(in, line)) {
    ++count;
    // ASSERT stops at the first torn or merged line instead of reporting hundreds.
    ASSERT_TRUE(std::regex_match(line, one)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(Log, UnopenableLogFolderLeavesStderrOnly) {
  std::string blocker = fixtures::make_temp_dir("diag-blocked") + "/file";
  std::ofstream(blocker) << "x";
  // The log folder would have to be below a regular file: it can be neither made nor opened.
  EXPECT_EXIT(
      {
        diag::init_log(blocker + "/logs");
        diag::log_line("[app] solo en stderr");
        std::_Exit(diag::log_dir() == blocker + "/logs" ? 0 : 1);
      },
      testing::ExitedWithCode(0), R"(\[app\] solo en stderr)");
}

TEST(Log, SymlinkInPlaceOfTheLogIsNotFollowed) {
  std::string dir = fixtures::make_temp_dir("diag-link");
  std::string victim = dir + "/victim.txt";
  std::ofstream(victim) << "intacto";
  fs::create_symlink(victim, dir + "/brivonclips.log");
  EXPECT_EXIT(
      {
        diag::init_log(dir);
        diag::log_line("[app] no va al enlace");
        std::_Exit(diag::log_dir() == dir ? 0 : 1);
      },
      testing::ExitedWithCode(0), R"(\[app\] no va al enlace)");
  // The target is untouched and the link is still there: the log neither wrote through the link
  // nor replaced it.
  EXPECT_EQ(read_file(victim), "intacto");
  EXPECT_TRUE(fs::is_symlink(dir + "/brivonclips.log"));
}

// A FIFO in place of the log: the start neither waits for a reader nor feeds one.
TEST(Log, FifoInPlaceOfTheLogIsNotWrittenTo) {
  std::string dir = fixtures::make_temp_dir("diag-fifo");
  const std::string fifo = dir + "/brivonclips.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool with_reader : {false, true}) {
    // O_NONBLOCK lets the read end open without a writer; in the second round a writer could open
    // the FIFO at once, so the test checks that the log still declines to use it.
    int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    EXPECT_EXIT(
        {
          diag::init_log(dir);
          diag::log_line("[app] no va a la FIFO");
          std::_Exit(diag::log_dir() == dir ? 0 : 1);
        },
        testing::ExitedWithCode(0), R"(\[app\] no va a la FIFO)");
    if (reader >= 0) {
      char c;
      // A result of 0 means no data and no writer left open on the FIFO.
      EXPECT_EQ(::read(reader, &c, 1), 0);  // nothing was written into it
      ::close(reader);
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
