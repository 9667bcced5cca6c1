#pragma once
// The clips folder as the page's library sees it (the 30 newest clips, with stale cache
// files removed), and the hourly deletion of clips older than the setting keep_days.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clip_entry.h"

namespace app {
class App;
}

namespace engine {

inline constexpr size_t kListedClips = 30;

// The newest clips of the engine's clips folder, newest first, each enriched; deletes the
// thumbnails and duration notes of every clip not among them. Blocking (runs FFmpeg for
// clips without a cached thumbnail): call it on a pool thread.
std::vector<ClipEntry> list_clips_scan(app::App& app);
// The reply of list_clips: a JSON array of entries.
std::string clip_list_json(const std::vector<ClipEntry>& entries);

// Listed: the part after the last "." is exactly "mp4" and that "." is not the first character.
bool is_listed_clip_name(const std::string& file_name);
// Subject to retention: begins with "BrivonClip_" and ends with ".mp4", case included.
bool is_own_clip_name(const std::string& file_name);

// One retention pass: with keep_days > 0, deletes our own clips last written more than
// keep_days × 86400 s before `now`. Touches nothing else.
void clip_retention_pass(app::App& app,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The retention thread: a pass at once, then one every hour. The owner stops and joins it;
// the thread holds the application only weakly (during a pass) and ends when it is gone.
class ClipRetentionThread {
 public:
  explicit ClipRetentionThread(std::weak_ptr<app::App> app,
                               std::chrono::milliseconds period = std::chrono::hours(1));
  ~ClipRetentionThread();
  ClipRetentionThread(const ClipRetentionThread&) = delete;
  ClipRetentionThread& operator=(const ClipRetentionThread&) = delete;
  // Number of passes run so far.
  unsigned passes() const;

 private:
  // Shared with the thread, which may outlive this object by a moment (see the destructor).
  struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;    // under lock
    unsigned passes = 0;  // under lock
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace engine
