/*
 * Tests platform::spawn, run_collect and the Child handle they return. Start failures carry the
 * system's errno text, and exit statuses render as text. Each pipe can be taken once, and no
 * descriptor or pipe end leaks into a child. A child's life is tied to its parent, its owner and
 * run_collect's timeout. Some tests run SPAWN_HELPER as a separate program, so that its parent can
 * be killed with SIGKILL or a child can list its own descriptors. SpawnOptions are built with
 * designated initialisers, so each case names only what it changes.
 */
#include "platform/subprocess.h"

// Designated initialisers leave the other options at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "fixtures.h"
#include "platform/linux/child_fds.h"
#include "platform/unique_fd.h"

using namespace std::chrono_literals;
using platform::SpawnOptions;

namespace {

// Loops until Pipe::read returns zero or less, so it returns only once no writer holds the pipe
// open.
std::string read_all(platform::Pipe& p) {
  std::string out;
  char buf[4096];
  long n;
  while ((n = p.read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Subprocess, ChildDiesWithTheProgramKilledBySigkill) {
  std::string dir = fixtures::make_temp_dir("spawn-helper");
  std::string out_file = dir + "/out.txt";
  // The helper spawns sleep and prints its pid, and start_background sends that output into
  // out_file.
  pid_t helper = fixtures::start_background({SPAWN_HELPER}, {}, out_file);
  ASSERT_GT(helper, 0);
  pid_t sleeper = 0;
  // Polls the file until a positive pid has been written, because the helper may be slow to start.
  ASSERT_TRUE(fixtures::wait_until(
      [&] {
        std::ifstream in(out_file);
        return bool(in >> sleeper) && sleeper > 0;
      },
      30s));
  ASSERT_TRUE(fixtures::process_alive(sleeper));

  // SIGKILL gives the helper no chance to clean up. The sleeper can then only end through the
  // parent-death signal set when it was spawned.
  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int status = 0;
  // The helper is reaped first, and then the orphaned sleeper is polled for up to 20 s.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  bool gone = fixtures::wait_until([&] { return !fixtures::process_alive(sleeper); }, 20s);
  // If the test fails, the sleeper is killed by hand so it does not outlast the test run.
  if (!gone) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(gone) << "sleep " << sleeper << " survived its parent";
}

TEST(Subprocess, StartFailuresGiveTheSystemText) {
  // A bare name is looked up on PATH; a path goes to exec and its error comes back.
  for (const char* program : {"no-such-program-brivon", "/nonexistent/bin/tool"}) {
    // A bare name fails in the PATH lookup and an absolute path fails in exec. Both give ENOENT in
    // the same text form.
    auto r = platform::spawn({.argv = {program}});
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)") << program;
  }
  // A missing working folder fails the start, even though /bin/true exists.
  auto r = platform::spawn({.argv = {"/bin/true"}, .cwd = std::string("/nonexistent-dir")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // run_collect passes a start failure on as its own error.
  auto collected = platform::run_collect({.argv = {"no-such-program-brivon"}});
  EXPECT_FALSE(collected.ok());
}

TEST(Subprocess, ExitStatusTexts) {
  auto exited = platform::run_collect({.argv = {"sh", "-c", "exit 3"}});
  ASSERT_TRUE(exited.ok());
  EXPECT_EQ(exited->status.text(), "exit code: 3");
  EXPECT_FALSE(exited->status.success());

  auto killed = platform::spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(killed.ok());
  // While sleep 30 runs, neither try_wait nor a 100 ms wait_for sees an exit, and both give back
  // no status.
  EXPECT_FALSE((*killed)->try_wait().has_value());
  EXPECT_FALSE((*killed)->wait_for(100ms).has_value());
  (*killed)->kill();
  auto status = (*killed)->wait();
  // A death by signal renders as "signal: N (NAME)", with code left to the signal field.
  EXPECT_EQ(status.text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(status.signal, SIGKILL);
  // After the reap, kill and wait stay harmless.
  (*killed)->kill();
  // After wait has reaped the child, try_wait keeps returning the stored status instead of
  // failing.
  EXPECT_EQ((*killed)->try_wait()->text(), "signal: 9 (SIGKILL)");
}

TEST(Subprocess, PipesEnvironmentAndFolder) {
  std::string dir = fixtures::make_temp_dir("spawn-cwd");
  // The shell echoes its stdin, then the variable between bars, then its folder. A single read
  // checks the stdin pipe, extra_env and cwd together.
  auto child = platform::spawn({.argv = {"sh", "-c", "cat; printf '|%s|' \"$BRIVON_X\"; pwd"},
                                .pipe_stdin = true,
                                .pipe_stdout = true,
                                .cwd = dir,
                                .extra_env = {{"BRIVON_X", "valor"}}});
  ASSERT_TRUE(child.ok()) << child.error();
  auto in = (*child)->take_stdin();
  auto out = (*child)->take_stdout();
  ASSERT_TRUE(in && out);
  // Each pipe is handed out once. stderr was never piped, so take_stderr gives null.
  EXPECT_EQ((*child)->take_stdin(), nullptr);
  EXPECT_EQ((*child)->take_stderr(), nullptr);
  ASSERT_TRUE(in->write_all("hola\n", 5));
  // Closing stdin ends cat's input. Without it, cat never finishes and read_all below blocks.
  in->close();
  EXPECT_EQ(read_all(*out), "hola\n|valor|" + dir + "\n");
  EXPECT_TRUE((*child)->wait().success());
}

TEST(Subprocess, WritingToADeadChildFailsInsteadOfKillingUs) {
  auto child = platform::spawn({.argv = {"true"}, .pipe_stdin = true});
  ASSERT_TRUE(child.ok());
  auto in = (*child)->take_stdin();
  (*child)->wait();
  // true exits without reading, so this 64 KiB write has no reader. The test passes only if
  // write_all returns false and the test process is still alive afterwards.
  std::string block(1 << 16, 'x');
  EXPECT_FALSE(in->write_all(block.data(), block.size()));
}

TEST(Subprocess, PipeEndsDoNotLeakIntoOtherChildren) {
  // A later child must not inherit the first child's pipe: the reader would wait for ever.
  auto first = platform::spawn({.argv = {"sh", "-c", "echo listo"}, .pipe_stdout = true});
  ASSERT_TRUE(first.ok());
  auto out = (*first)->take_stdout();
  // This child is spawned while the first child's pipe is still open in this process.
  auto second = platform::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(second.ok());
  auto reader = std::async(std::launch::async, [&] { return read_all(*out); });
  // The 30 s bound turns a leaked pipe end into a failed test instead of a hang.
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "listo\n");
  (*second)->kill();
}

TEST(Subprocess, ChildStartsWithOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC on purpose, as libraries do: a file and both ends of a pipe.
  platform::UniqueFd file(::open("/dev/null", O_RDONLY));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  platform::UniqueFd read_end(ends[0]), write_end(ends[1]);
  ASSERT_TRUE(file);

  // The helper lists /proc/self/fd without the descriptor opendir used, so only 0, 1 and 2 should
  // show.
  auto listed = platform::run_collect({.argv = {SPAWN_HELPER, "--list-fds"}}, 60s);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->out, "0\n1\n2\n") << listed->err;
  EXPECT_TRUE(listed->status.success());
}

TEST(Subprocess, DescriptorListingClosesAllButTheKeptOne) {
  // The path taken on kernels without close_range, checked on its own in a forked child.
  platform::UniqueFd keep(::open("/dev/null", O_RDONLY));
  platform::UniqueFd a(::open("/dev/null", O_RDONLY)), b(::open("/dev/null", O_WRONLY));
  ASSERT_TRUE(keep && a && b);
  // The check runs in a forked child so that closing descriptors cannot touch the test process.
  // The result comes back as bit flags in the exit code.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = platform::child::close_listed_descriptors(keep.get()) ? 0 : 1;
    if (::fcntl(keep.get(), F_GETFD) < 0) code |= 2;
    // Probes every descriptor up to 4096. F_GETFD fails on a closed one.
    for (int fd = 3; fd < 4096; ++fd)
      if (fd != keep.get() && ::fcntl(fd, F_GETFD) >= 0) code |= 4;
    for (int fd = 0; fd < 3; ++fd)
      if (::fcntl(fd, F_GETFD) < 0) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: listing failed, 2: the kept one closed, 4: another left open, 8: a standard one closed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Subprocess, RunCollectReadsBothStreamsToTheEnd) {
  // More than a pipe buffer on both streams: reading one after the other would deadlock.
  auto r = platform::run_collect(
      {.argv = {"sh", "-c",
                "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 4"}},
      60s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, std::string(300000, 'o'));
  EXPECT_EQ(r->err, std::string(300000, 'e'));
  // The exit code 4 is reported even though both streams were read to their ends first.
  EXPECT_EQ(r->status.code, 4);
}

TEST(Subprocess, RunCollectKillsTheProcessGroupAtTheTimeout) {
  // The shell's own child holds the pipes too; the group kill ends both.
  auto start = std::chrono::steady_clock::now();
  // Long enough for a starved shell to tell both pids before the kill.
  auto r = platform::run_collect(
      {.argv = {"sh", "-c", "echo $$; sleep 60 & echo $!; wait"}, .own_process_group = true}, 2s);
  ASSERT_TRUE(r.ok()) << r.error();
  // Passing well under sleep's 60 s shows that the 2 s timeout ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A timed-out run is still ok(). The kill shows in status.signal.
  EXPECT_EQ(r->status.signal, SIGKILL);
  std::istringstream ids(r->out);
  pid_t shell = 0, grandchild = 0;
  // $$ is the shell's pid and $! is the background sleep's pid, printed in that order.
  ids >> shell >> grandchild;
  ASSERT_GT(grandchild, 0) << r->out;
  // Polled, because the group kill may take a moment to end the grandchild.
  EXPECT_TRUE(fixtures::wait_until([&] { return !fixtures::process_alive(grandchild); }, 10s));
}

TEST(Subprocess, DestructorEndsARunningChild) {
  pid_t pid = 0;
  {
    auto child = platform::spawn({.argv = {"sleep", "60"}});
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
  }
  // Checked straight after the scope with no polling, so the destructor must have ended the
  // process before it returned.
  EXPECT_FALSE(fixtures::process_alive(pid));
}

TEST(Subprocess, ConcurrentWaitAndKill) {
  auto child = platform::spawn({.argv = {"sleep", "60"}});
  ASSERT_TRUE(child.ok());
  // wait blocks in another thread while this thread calls kill on the same Child.
  auto waiter = std::async(std::launch::async, [&] { return (*child)->wait(); });
  // Gives the waiter time to enter wait before the kill.
  std::this_thread::sleep_for(50ms);
  (*child)->kill();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  // The blocked waiter is woken and gets the SIGKILL status.
  EXPECT_EQ(waiter.get().signal, SIGKILL);
}

}  // namespace
