// Test helper: starts `sleep 1000` through the launcher from a short-lived thread (the
// parent-death signal must not follow that thread), prints the child's pid, then waits for
// the test to kill it.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "platform/subprocess.h"

int main() {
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
