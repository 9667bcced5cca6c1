#include "app/clip_save.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/process_id.h"

namespace app {

std::string request_id(char prefix, int64_t nanos_since_1970, uint32_t pid) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "%04x", pid & 0xffffu);
  char nanos[24];
  std::snprintf(nanos, sizeof nanos, "%llx",
                static_cast<unsigned long long>(nanos_since_1970 < 0 ? 0 : nanos_since_1970));
  return std::string(1, prefix) + "-" + nanos + tail;
}

std::string make_request_id(char prefix) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return request_id(prefix, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                    platform::current_process_id());
}

void save_clip(std::shared_ptr<App> app) { (void)app; }

void spawn_save_clip(std::shared_ptr<App> app) {
  std::thread([app = std::move(app)]() mutable { save_clip(std::move(app)); }).detach();
}

}  // namespace app
