// Test helper.
//   spawn_helper: starts `sleep 1000` through the launcher from a short-lived thread (the
//     parent-death signal must not follow that thread), prints the child's pid, then waits for
//     the test to kill it.
//   spawn_helper --list-fds: prints the descriptors it was started with, one per line.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/subprocess.h"

namespace {

int list_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(dir)) std::printf("%d\n", fd);
  }
  ::closedir(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--list-fds") == 0) return list_fds();

  std::unique_ptr<platform::Child> child;
  std::thread starter([&] {
    platform::SpawnOptions options;
    options.argv = {"sleep", "1000"};
    auto spawned = platform::spawn(options);
    if (spawned) child = std::move(spawned.value());
  });
  starter.join();
  if (!child) return 1;
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) pause();
}
