// One instance per user: the launch hand-off between real processes, and the peer checks.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fixtures.h"

namespace {

using fixtures::read_file;

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LaunchMessage, RoundTripAndMalformedBodies) {
  std::vector<std::string> args = {"/usr/bin/brivonclips", "--minimized", "", "ñandú con espacios"};
  std::string wire = shell::encode_launch("/home/u/vídeos", args);
  uint32_t len = 0;
  std::memcpy(&len, wire.data(), 4);
  ASSERT_EQ(len, wire.size() - 4);
  std::string cwd;
  std::vector<std::string> got;
  ASSERT_TRUE(shell::decode_launch(wire.substr(4), cwd, got));
  EXPECT_EQ(cwd, "/home/u/vídeos");
  EXPECT_EQ(got, args);
  for (const std::string& bad : {std::string(), std::string("no terminator"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(shell::decode_launch(bad, cwd, got)) << bad.size();
  }
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two tests let user "nobody" reach the lock and socket, whatever folder the build lives in.
    dir_ = fixtures::make_system_temp_dir("single-instance");
    out_ = dir_ + "/out.txt";
  }
  void TearDown() override {
    for (pid_t p : started_) fixtures::stop_process(p);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pid_t start_primary() {
    pid_t pid = fixtures::start_background({PROBE, dir_, out_, "first"});
    started_.push_back(pid);
    EXPECT_TRUE(
        fixtures::wait_until([&] { return read_file(out_).find("primary") != std::string::npos; }, 20s));
    return pid;
  }
  std::string dir_, out_;
  std::vector<pid_t> started_;
};

TEST_F(SingleInstance, SecondLaunchForwardsItsArgumentsAndExits) {
  start_primary();
  auto second = fixtures::run({PROBE, dir_, dir_ + "/second.txt", "--minimized", "x y"}, {}, 30s);
  // Exit 0 is the acknowledged hand-over: a launch that waited in vain for the acknowledgement
  // ends as unreachable (exit 4), however fast or slow the machine.
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_FALSE(std::ifstream(dir_ + "/second.txt").good());  // it did no work of its own

  ASSERT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() == 2; }, 30s));
  auto launch = nlohmann::json::parse(lines_of(out_)[1]);
  EXPECT_EQ(launch["args"], nlohmann::json({PROBE, dir_, dir_ + "/second.txt", "--minimized", "x y"}));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(launch["cwd"], cwd);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/brivonclips.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/brivonclips.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstance, ConcurrentLaunchesMakeOnePrimaryAndAllForward) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    pids.push_back(
        fixtures::start_background({PROBE, dir_, out_, std::string("n").append(std::to_string(i))}));
  }
  started_ = pids;
  // Four forward and exit 0; one stays as the primary and records the four launches.
  ASSERT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() == 5; }, 30s)) << read_file(out_);
  auto lines = lines_of(out_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "primary"), 1);
  // The forwarded launches end once acknowledged; the primary keeps serving.
  std::vector<pid_t> running = pids;
  auto reap = [&] {
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    return running.size() <= 1;
  };
  EXPECT_TRUE(fixtures::wait_until(reap, 20s));
  EXPECT_EQ(running.size(), 1u);
  started_ = running;
}

TEST_F(SingleInstance, AKilledPrimaryLeavesNothingInTheWay) {
  pid_t first = start_primary();
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  started_.clear();
  std::remove(out_.c_str());
  start_primary();  // the stale socket is replaced, the lock was released by the kernel
  EXPECT_EQ(fixtures::run({PROBE, dir_, out_, "again"}, {}, 30s).status, 0);
  EXPECT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() == 2; }, 30s));
}

// A same-user client that connects and then sends one byte every 1.5 s, again and again
// (reconnecting whenever the primary drops it), until stopped.
class Trickler {
 public:
  explicit Trickler(const std::string& socket_path)
      : thread_([this, socket_path] {
          while (!stop_) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, socket_path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
              connections_++;
              // A long message announced, then one byte at a time.
              std::string msg = shell::encode_launch("/", {std::string(200, 't')});
              for (size_t i = 0; i < msg.size() && !stop_; ++i) {
                if (::send(fd, &msg[i], 1, MSG_NOSIGNAL) != 1) break;
                for (int t = 0; t < 30 && !stop_; ++t) std::this_thread::sleep_for(50ms);
              }
            }
            ::close(fd);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  int connections() const { return connections_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(SingleInstance, ATricklingClientDelaysNoRealLaunch) {
  start_primary();
  Trickler trickler(dir_ + "/brivonclips.sock");
  ASSERT_TRUE(fixtures::wait_until([&] { return trickler.connections() > 0; }, 30s));
  // Twice, so that one launch meets the trickler in mid-message whatever the timing.
  for (const char* tag : {"uno", "dos"}) {
    auto second = fixtures::run({PROBE, dir_, dir_ + "/unused", tag}, {}, 60s);
    EXPECT_EQ(second.status, 0) << tag << ": " << second.err;
  }
  ASSERT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() == 3; }, 30s)) << read_file(out_);
  EXPECT_EQ(read_file(out_).find("ttt"), std::string::npos) << "a trickled message was taken";
  // The trickler is dropped at its deadline and comes back: the primary keeps serving.
  EXPECT_TRUE(fixtures::wait_until([&] { return trickler.connections() >= 2; }, 20s));
}

TEST_F(SingleInstance, ALaunchBesideAStoppedInstanceEndsWithoutBecomingOne) {
  pid_t first = start_primary();
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  auto second = fixtures::run({PROBE, dir_, out_, "second"}, {}, 60s);
  ::kill(first, SIGCONT);
  EXPECT_EQ(second.status, 4) << second.err;  // ended as "unreachable", not as a primary
  EXPECT_NE(second.err.find("no responde"), std::string::npos) << second.err;
  // After SIGCONT the first instance is still the only one, and it serves again.
  EXPECT_EQ(fixtures::run({PROBE, dir_, out_, "third"}, {}, 60s).status, 0);
  ASSERT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() >= 2; }, 30s));
  auto lines = lines_of(out_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "primary"), 1) << read_file(out_);
}

TEST_F(SingleInstance, ALaunchBesideAnEndingInstanceWaitsAndTakesOver) {
  // This test process is the instance; it has begun to end.
  auto claim = shell::claim_single_instance({"first"}, dir_);
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_EQ(claim->role, shell::InstanceRole::primary);
  claim->primary->ending();

  const std::string err = dir_ + "/second.err";
  pid_t second = fixtures::start_background({PROBE, dir_, out_, "second"}, {}, err);
  started_.push_back(second);
  ASSERT_TRUE(
      fixtures::wait_until([&] { return read_file(err).find("se está cerrando") != std::string::npos; }, 20s))
      << read_file(err);
  bool handed = false;
  claim->primary->accept_one([&](const std::vector<std::string>&, const std::string&) { handed = true; });
  EXPECT_FALSE(handed) << "an ending instance takes no launch";
  EXPECT_FALSE(fixtures::wait_exit(second, 0ms)) << read_file(err);

  // The end: the lock comes free and the waiting launch becomes the instance.
  claim->primary.reset();
  ASSERT_TRUE(fixtures::wait_until([&] { return read_file(out_).find("primary") != std::string::npos; }, 20s))
      << read_file(err);
  EXPECT_EQ(fixtures::run({PROBE, dir_, dir_ + "/third.txt", "third"}, {}, 30s).status, 0);
  ASSERT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() == 2; }, 10s));
}

// Runs fn in a child process under the uid of "nobody"; returns its exit code.
template <class F>
int as_nobody(F fn) {
  passwd* pw = ::getpwnam("nobody");
  if (!pw) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(SingleInstance, ALaunchFromAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start_primary();
  // Even with the folder and socket opened up, the peer's uid is checked.
  ::chmod(dir_.c_str(), 0755);
  ::chmod((dir_ + "/brivonclips.sock").c_str(), 0666);
  const std::string sock = dir_ + "/brivonclips.sock";
  int rc = as_nobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 10;
    // The primary may already have hung up: a failed send is a refusal too.
    std::string msg = shell::encode_launch("/", {"intruder"});
    (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char ack = 0;
    return ::read(fd, &ack, 1) == 1 ? 12 : 0;  // closed without an acknowledgement
  });
  EXPECT_EQ(rc, 0);
  // A launch of our own still works afterwards, and the intruder's never arrived.
  EXPECT_EQ(fixtures::run({PROBE, dir_, out_, "mine"}, {}, 30s).status, 0);
  ASSERT_TRUE(fixtures::wait_until([&] { return lines_of(out_).size() == 2; }, 30s));
  EXPECT_EQ(read_file(out_).find("intruder"), std::string::npos);
}

TEST_F(SingleInstance, AnInstanceOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Another user's process holds our (opened-up) lock and listens on the socket path: our
  // launch must not hand it the arguments and must not claim it was forwarded.
  const std::string lock = dir_ + "/brivonclips.lock";
  const std::string sock = dir_ + "/brivonclips.sock";
  { std::ofstream(lock).put('\n'); }
  ::chmod(lock.c_str(), 0666);
  ::chmod(dir_.c_str(), 0777);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    passwd* pw = ::getpwnam("nobody");
    if (!pw || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(90);
    int lfd = ::open(lock.c_str(), O_RDWR);
    if (lfd < 0 || ::flock(lfd, LOCK_EX) != 0) ::_exit(91);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ::umask(0);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(92);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(s, nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof buf);
    char verdict = n > 0 ? 'X' : 'K';  // X: it received arguments
    (void)!::write(done[1], &verdict, 1);
    ::_exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ::close(ready[1]);
  ::close(done[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the other user's stand-in could not start";
  auto claim = shell::claim_single_instance({"brivonclips", "secret-arg"}, dir_);
  ASSERT_TRUE(claim.ok()) << claim.error();
  // Its lock still says an instance runs: this launch is not one, and it was not forwarded.
  EXPECT_EQ(claim->role, shell::InstanceRole::unreachable);
  EXPECT_FALSE(claim->primary);
  char verdict = 0;
  ASSERT_EQ(::read(done[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'K');
  ::close(ready[0]);
  ::close(done[0]);
}

}  // namespace
