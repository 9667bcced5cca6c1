#pragma once
// Desktop notifications. `show` only queues: the platform call (a synchronous D-Bus round trip on
// Linux) runs on the notifier's own worker thread, so callers may hold their locks. A failure to
// show is logged and never fatal.
#include <memory>
#include <string>

namespace shell {

class Notifier {
 public:
  virtual ~Notifier() = default;  // shows what is still queued, then stops its worker
  // Title and body are plain text: markup characters are shown as they are.
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// The desktop's notifier (libnotify on Linux), registered under `app_name`.
std::unique_ptr<Notifier> make_notifier(const std::string& app_name);

}  // namespace shell
